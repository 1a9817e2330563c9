#include "transducer/tokenizer.h"

#include "common/utf8.h"

#include <optional>

namespace murro {

namespace {

constexpr uint64_t kPieceTag = 10;  // field 1, length-delimited

// Advances off past a field of the given wire type whose tag was just read. Returns
// false when the walk must end at this field (groups and unknown wire types), and an
// error for a malformed varint. Lengths are compared with what remains, so a hostile
// length can never wrap the offset around.
AsrResult<bool> skip_field(std::span<const uint8_t> bytes, size_t& off, uint64_t wire) {
    const size_t remaining = bytes.size() - off;
    switch (wire) {
        case 0: {
            auto v = take_varint(bytes.subspan(off));
            if (!v) return asr_fail(v.error());
            off += v->second;
            return true;
        }
        case 1:
            off += remaining < 8 ? remaining : 8;
            return true;
        case 2: {
            auto len = take_varint(bytes.subspan(off));
            if (!len) return asr_fail(len.error());
            off += len->second;
            const size_t left = bytes.size() - off;
            off += len->first > left ? left : static_cast<size_t>(len->first);
            return true;
        }
        case 5:
            off += remaining < 4 ? remaining : 4;
            return true;
        default:
            return false;
    }
}

// One piece message; none when it is malformed and must be dropped.
std::optional<std::string> read_piece(std::span<const uint8_t> piece) {
    std::string text;
    size_t off = 0;
    while (off < piece.size()) {
        auto tag = take_varint(piece.subspan(off));
        if (!tag) return std::nullopt;
        off += tag->second;
        if (tag->first == kPieceTag) {
            auto len = take_varint(piece.subspan(off));
            if (!len) return std::nullopt;
            off += len->second;
            if (len->first > piece.size() - off) break;
            const auto n = static_cast<size_t>(len->first);
            text =
                repair_utf8(std::string_view(reinterpret_cast<const char*>(piece.data() + off), n));
            off += n;
            continue;
        }
        auto more = skip_field(piece, off, tag->first & 7);
        if (!more) return std::nullopt;
        if (!*more) break;
    }
    return text;
}

}  // namespace

AsrResult<std::pair<uint64_t, size_t>> take_varint(std::span<const uint8_t> bytes) {
    uint64_t value = 0;
    const size_t limit = bytes.size() < 10 ? bytes.size() : 10;
    for (size_t i = 0; i < limit; ++i) {
        value |= static_cast<uint64_t>(bytes[i] & 0x7f) << (7 * i);
        if (bytes[i] < 0x80) return std::pair{value, i + 1};
    }
    return asr_fail(AsrError::tokenizer("Invalid varint"));
}

AsrResult<std::vector<std::string>> read_vocabulary(std::span<const uint8_t> bytes) {
    std::vector<std::string> pieces;
    size_t off = 0;
    while (off < bytes.size()) {
        auto tag = take_varint(bytes.subspan(off));
        if (!tag) return asr_fail(tag.error());
        off += tag->second;
        if (tag->first == kPieceTag) {
            auto len = take_varint(bytes.subspan(off));
            if (!len) return asr_fail(len.error());
            off += len->second;
            if (len->first > bytes.size() - off) break;  // cut off: keep what came before
            const auto n = static_cast<size_t>(len->first);
            if (auto text = read_piece(bytes.subspan(off, n))) pieces.push_back(std::move(*text));
            off += n;
            continue;
        }
        auto more = skip_field(bytes, off, tag->first & 7);
        if (!more) return asr_fail(more.error());
        if (!*more) break;
    }
    if (pieces.empty()) return asr_fail(AsrError::tokenizer("No tokens found in model"));
    return pieces;
}

bool is_language_tag_piece(std::string_view t) {
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
    if (t.size() == 4) return t[0] == '<' && lower(t[1]) && lower(t[2]) && t[3] == '>';
    if (t.size() == 7)
        return t[0] == '<' && lower(t[1]) && lower(t[2]) && t[3] == '-' && upper(t[4]) &&
               upper(t[5]) && t[6] == '>';
    return false;
}

}  // namespace murro
