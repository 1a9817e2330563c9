/*
 * Serves assets from a table of entries sorted by path, returning each entry's bytes from the
 * shared blob at its offset, decompressed when stored with Brotli, and names a MIME type from a
 * path's extension. find needs entries in ascending byte-wise path order.
 */
#include "shell/assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

namespace murro::shell {

const AssetEntry* AssetTable::find(std::string_view path) const {
    const AssetEntry* end = entries + count;
    // A binary search for the first entry not less than path. Equality is then checked, because
    // lower_bound also stops at a larger path.
    const AssetEntry* it = std::lower_bound(
        entries, end, path,
        [](const AssetEntry& e, std::string_view p) { return std::string_view(e.path) < p; });
    if (it == end || std::string_view(it->path) != path) return nullptr;
    return it;
}

Result<std::string> asset_bytes(const AssetTable& table, const AssetEntry& entry) {
    const auto* data = table.blob + entry.offset;
    if (!entry.brotli) return std::string(reinterpret_cast<const char*>(data), entry.stored_size);
    std::string out(entry.size, '\0');
    size_t decoded = out.size();
    // One byte of slack lets a stream that is longer than recorded show up as an error.
    out.push_back('\0');
    decoded = out.size();
    // decoded holds the buffer capacity (size + 1) going in and the decoded length coming out. For
    // a size of 1000, a stream decoding to 1001 bytes fails the length check below, and a longer
    // one fails in the decoder.
    const auto rc = BrotliDecoderDecompress(entry.stored_size, data, &decoded,
                                            reinterpret_cast<uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || decoded != entry.size)
        return fail(fmt::format("asset {} is damaged", entry.path));
    // Drops the slack byte, leaving exactly entry.size bytes.
    out.resize(decoded);
    return out;
}

std::string_view content_type_for(std::string_view path) {
    const auto slash = path.rfind('/');
    const auto dot = path.rfind('.');
    // A dot that appears only in a directory, as in "a.b/file", gives the default type.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash))
        return "application/octet-stream";
    std::string ext(path.substr(dot + 1));
    // Matching ignores case, so "INDEX.HTML" is text/html.
    for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
        {"html", "text/html"},      {"htm", "text/html"},   {"js", "text/javascript"},
        {"mjs", "text/javascript"}, {"css", "text/css"},    {"json", "application/json"},
        {"mp3", "audio/mpeg"},      {"png", "image/png"},   {"svg", "image/svg+xml"},
        {"ico", "image/x-icon"},    {"webp", "image/webp"}, {"woff2", "font/woff2"},
        {"woff", "font/woff"},      {"txt", "text/plain"},  {"wasm", "application/wasm"},
    };
    // A linear scan, and an unknown extension falls through to the default.
    for (const auto& [e, type] : kTypes)
        if (e == ext) return type;
    return "application/octet-stream";
}

}  // namespace murro::shell
