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

    fs::path tmp = path;
    tmp.replace_extension("tmp");
    // A leftover temporary file (perhaps with a wider mode, perhaps a symlink planted
    // elsewhere) must never receive the key: remove it and insist on a fresh file.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(os_error("cannot remove", tmp, errno));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(os_error("cannot create", tmp, errno));
    // The umask can only narrow the mode; make sure it is exactly owner read/write.
    (void)::fchmod(fd, 0600);
    size_t off = 0;
    while (off < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return std::unexpected(os_error("cannot write", tmp, err));
        }
        off += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) return std::unexpected(os_error("cannot write", tmp, errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return std::unexpected(os_error("cannot rename", tmp, errno));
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
