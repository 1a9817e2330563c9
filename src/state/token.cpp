#include "state/token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>

#include <fmt/format.h>

#include "common/files.h"
#include "common/utf8.h"
#include "state/dirs.h"
#include "state/log.h"

namespace murro {
namespace fs = std::filesystem;

namespace {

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
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !valid_utf8(bytes)) return std::nullopt;
    std::string trimmed = trim_unicode(bytes);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

std::optional<std::string> load_token() {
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
    if (auto primary = token_path()) {
        if (auto st = write_file_atomic(*primary, key); !st) return st;
    }
    if (auto backup = token_backup_path()) (void)write_file_atomic(*backup, key);
    return {};
}

void delete_token() {
    std::error_code ec;
    if (auto p = token_path()) fs::remove(*p, ec);
    if (auto p = token_backup_path()) fs::remove(*p, ec);
}

}  // namespace murro
