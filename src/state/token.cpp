#include "state/token.h"

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "common/files.h"
#include "common/utf8.h"
#include "state/dirs.h"
#include "state/log.h"

namespace murro {
namespace fs = std::filesystem;

namespace {

// Held across a whole load, store or delete (both files).
std::mutex& token_files_mutex() {
    static std::mutex mu;
    return mu;
}

// A token is a few dozen bytes; past this a file is not one.
constexpr size_t kMaxTokenFileBytes = 64 * 1024;

std::mutex& token_write_mutex() {
    static std::mutex mu;
    return mu;
}

Error os_error(std::string_view what, const fs::path& p, int err) {
    return Error{fmt::format("{} {}: {}", what, p.string(), std::strerror(err))};
}

}  // namespace

std::optional<fs::path> token_path() {
    auto dir = app_config_dir();
    if (!dir) return std::nullopt;
    return *dir / "token";
}

std::optional<fs::path> token_backup_path() {
    auto dir = app_data_dir();
    if (!dir) return std::nullopt;
    return *dir / "token.bak";
}

std::optional<std::string> read_token_file(const std::optional<fs::path>& path) {
    if (!path) return std::nullopt;
    // Whatever stands at the path, the read ends: a FIFO does not block the open, a
    // directory or device is not read, and an oversize file is not a token.
    const auto bytes = read_regular_file(*path, kMaxTokenFileBytes);
    if (!bytes || !valid_utf8(*bytes)) return std::nullopt;
    std::string trimmed = trim_unicode(*bytes);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<std::string> load_token() {
    // Loading may restore the primary file from the backup: a sign-out in between would
    // see its deletion undone, so load, store and delete take turns.
    std::lock_guard lock(token_files_mutex());
    if (auto t = read_token_file(token_path())) return t;
    auto backup = read_token_file(token_backup_path());
    if (!backup) return std::nullopt;
    write_log_line("token: primary missing — restored from backup");
    if (auto primary = token_path()) (void)write_file_atomic(*primary, *backup);
    return backup;
}

Status write_file_atomic(const fs::path& path, std::string_view bytes) {
    std::lock_guard lock(token_write_mutex());
    const fs::path parent = path.parent_path();
    if (!parent.empty() && !create_dirs(parent))
        return std::unexpected(os_error("cannot create", parent, errno));

    // A fixed temporary name, removed first when left over: a stale one (perhaps with a
    // wider mode, perhaps a symlink planted elsewhere) never receives the key.
    ReplaceOptions options;
    options.mode = 0600;
    options.exact_mode = true;  // whatever the umask
    options.temp_name = fs::path(path.filename()).replace_extension("tmp").string();
    if (auto st = replace_file(path, bytes, options); !st)
        return std::unexpected(Error{st.error().message()});
    return {};
}

Status store_token(std::string_view key) {
    std::lock_guard lock(token_files_mutex());
    if (auto primary = token_path()) {
        if (auto st = write_file_atomic(*primary, key); !st) return st;
    }
    if (auto backup = token_backup_path()) (void)write_file_atomic(*backup, key);
    return {};
}

void delete_token() {
    std::lock_guard lock(token_files_mutex());
    std::error_code ec;
    if (auto p = token_path()) fs::remove(*p, ec);
    if (auto p = token_backup_path()) fs::remove(*p, ec);
}

}  // namespace murro
