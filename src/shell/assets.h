#pragma once
// The page assets compiled into the executable by tools/embed: one blob (placed with
// .incbin) and a sorted index of URL paths. Text files are stored Brotli-compressed and
// decompressed when served; already-compressed media (MP3 clips) are stored as they are.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace murro::shell {

struct AssetEntry {
    const char* path;      // URL path, beginning with "/"
    uint64_t offset;       // into the blob
    uint64_t stored_size;  // bytes in the blob
    uint64_t size;         // bytes once decoded
    bool brotli;           // stored compressed
};

struct AssetTable {
    const unsigned char* blob = nullptr;
    const AssetEntry* entries = nullptr;  // sorted by path (byte order)
    size_t count = 0;

    const AssetEntry* find(std::string_view path) const;
};

// The decoded bytes of one entry; fails when a stored entry does not decode to its size.
Result<std::string> asset_bytes(const AssetTable& table, const AssetEntry& entry);

// Content type by the file's extension (case-insensitive); unknown types are served as
// application/octet-stream.
std::string_view content_type_for(std::string_view path);

}  // namespace murro::shell
