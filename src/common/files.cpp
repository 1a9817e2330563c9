#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace murro {
namespace fs = std::filesystem;

namespace {

// File systems that cannot sync (some FUSE and virtual ones) say so with these; the
// data is then as safe as that file system makes it.
bool sync_unsupported(int err) {
    return err == EINVAL || err == EROFS || err == ENOTSUP;
}

int sync_directory(const fs::path& dir) {
    const int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = 0;
    if (::fsync(fd) != 0 && !sync_unsupported(errno)) err = errno;
    ::close(fd);
    return err;
}

std::unexpected<FileError> file_error(std::string what, const fs::path& path, int err) {
    return std::unexpected(FileError{std::move(what), path, err});
}

}  // namespace

int write_all(int fd, std::string_view bytes) noexcept {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return 0;
}

std::string FileError::message() const {
    return fmt::format("{} {}: {}", what, path.string(), std::strerror(err));
}

FileStatus rename_durably(const fs::path& from, const fs::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) return file_error("cannot rename", from, errno);
    if (const int err = sync_directory(to.parent_path()); err != 0)
        return file_error("cannot sync", to.parent_path(), err);
    return {};
}

FileStatus replace_file(const fs::path& path, std::string_view bytes,
                        const ReplaceOptions& options) {
    const fs::path dir = path.parent_path();
    fs::path tmp;
    if (options.temp_name.empty()) {
        static std::atomic<unsigned> counter{0};
        tmp = dir / fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(),
                                counter.fetch_add(1, std::memory_order_relaxed));
    } else {
        tmp = dir / options.temp_name;
        // A leftover (perhaps with a wider mode, perhaps a symlink planted elsewhere)
        // must never receive the bytes: remove it and insist on a fresh file below.
        if (::unlink(tmp.c_str()) != 0 && errno != ENOENT)
            return file_error("cannot remove", tmp, errno);
    }
    const int fd =
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
    if (fd < 0) return file_error("cannot create", tmp, errno);
    int err = 0;
    std::string what = "cannot write";
    if (options.exact_mode && ::fchmod(fd, options.mode) != 0) err = errno;
    if (!err) err = write_all(fd, bytes);
    if (!err && ::fsync(fd) != 0 && !sync_unsupported(errno)) err = errno;
    if (::close(fd) != 0 && !err && errno != EINTR) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        return file_error(std::move(what), tmp, err);
    }
    if (auto st = rename_durably(tmp, path); !st) {
        ::unlink(tmp.c_str());
        return st;
    }
    return {};
}

}  // namespace murro
