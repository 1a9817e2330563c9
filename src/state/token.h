#pragma once
// The API key that sign-in obtains: "token" in the configuration directory and a copy
// "token.bak" in the data directory, both owner-only. The key is never logged.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace murro {

std::optional<std::filesystem::path> token_path();         // <config>/token
std::optional<std::filesystem::path> token_backup_path();  // <data>/token.bak

// Reads one token file: missing, unreadable or not UTF-8 gives none; the text is
// trimmed of Unicode white space and an empty result gives none.
std::optional<std::string> read_token_file(const std::optional<std::filesystem::path>& path);

// The stored key; falls back to token.bak and writes the key back to token.
std::optional<std::string> load_token();

// Writes the whole file through "<name>.tmp" in the same directory, created fresh
// with mode 0600, flushed to disk, then renamed into place. Writers in this process
// are serialised.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes);

// Sign-in's write: token, then token.bak (whose failure is ignored).
Status store_token(std::string_view key);

// Removes both token files, ignoring every failure.
void delete_token();

}  // namespace murro
