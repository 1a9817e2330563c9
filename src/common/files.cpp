/*
 * Implements the file helpers declared beside it on top of POSIX calls: a write loop, a bounded
 * read of regular files, and whole-file replacement. A replacement writes a temporary file, fsyncs
 * it, renames it over the target and fsyncs the directory. replace_file builds on write_all and
 * rename_durably, and names its own temporary files in the pattern that remove_stale_temp_files
 * later recognises and deletes once their writing process is gone. Errors are errno values,
 * wrapped in FileError with the failing step and path where a path matters.
 */
#include "common/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>

#include <fmt/format.h>

namespace murro {
namespace fs = std::filesystem;

namespace {

// File systems that cannot sync (some FUSE and virtual ones) say so with these; the
// data is then as safe as that file system makes it.
bool sync_unsupported(int err) {
    // Used for both the file fsync and the directory fsync, so a replace on such a file system
    // still completes.
    return err == EINVAL || err == EROFS || err == ENOTSUP;
}

// The directory is opened only to fsync it, which makes a rename inside it durable. An empty
// parent, as with a bare file name, means the current directory. The result is 0 or an errno, and
// an open failure counts as an error too.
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

// A short write just drops the bytes already written and loops, and EINTR retries the same range.
// A write of 0 bytes would loop forever, so it is reported as EIO.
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

std::expected<std::string, int> read_regular_file(const fs::path& path, size_t max_bytes) {
    // Looked at before opening, so a device never sees an open; checked again on the
    // descriptor in case the path changed in between.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(errno);
    if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    // O_NONBLOCK keeps the open from blocking if a FIFO is swapped in after the stat. O_NOCTTY
    // keeps a terminal from becoming the controlling terminal.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return std::unexpected(errno);
    std::string bytes;
    int err = 0;
    if (::fstat(fd, &st) != 0) {
        err = errno;
    } else if (!S_ISREG(st.st_mode)) {
        err = EINVAL;
    } else if (static_cast<uintmax_t>(st.st_size) > max_bytes) {
        // The file is refused before any byte is read. With max_bytes 100, a 150-byte file gives
        // EFBIG.
        err = EFBIG;
    } else {
        bytes.reserve(static_cast<size_t>(st.st_size));
    }
    while (!err) {
        char buf[16384];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) err = errno;
        // A read of 0 bytes is end of file and ends the loop without error.
        if (n <= 0) break;
        bytes.append(buf, static_cast<size_t>(n));
        // The file may have grown since fstat.
        if (bytes.size() > max_bytes) err = EFBIG;
    }
    ::close(fd);
    if (err) return std::unexpected(err);
    return bytes;
}

// Example with file_name "config": ".config.1234.7.tmp" has the prefix ".config." and the middle
// "1234.7", so its pid is 1234 and its n is 7. A directory that cannot be opened counts as 0
// removed, and an iteration error stops the scan.
int remove_stale_temp_files(const fs::path& dir, std::string_view file_name) {
    const std::string prefix = fmt::format(".{}.", file_name);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return 0;
    int removed = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        // ".<file_name>.<pid>.<n>.tmp", both numbers in decimal digits.
        if (!name.starts_with(prefix) || !name.ends_with(".tmp")) continue;
        const std::string_view middle =
            std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - 4);
        const size_t dot = middle.find('.');
        // The middle must be two non-empty runs of digits around the first dot. "12.3.4" fails,
        // because its n text "3.4" holds a dot.
        if (dot == std::string_view::npos || dot == 0 || dot + 1 == middle.size()) continue;
        const std::string_view pid_text = middle.substr(0, dot);
        const std::string_view n_text = middle.substr(dot + 1);
        auto all_digits = [](std::string_view t) {
            return t.find_first_not_of("0123456789") == std::string_view::npos;
        };
        if (!all_digits(pid_text) || !all_digits(n_text)) continue;
        pid_t pid = 0;
        const auto [end, perr] =
            std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
        // A pid that overflows pid_t fails from_chars. Pid 0 is excluded because kill(0, 0) would
        // probe this process group rather than one process.
        if (perr != std::errc{} || end != pid_text.data() + pid_text.size() || pid <= 0) continue;
        // A live writer (this process included) may be in the middle of its replace.
        if (::kill(pid, 0) == 0 || errno == EPERM) continue;
        if (::unlink(it->path().c_str()) == 0) ++removed;
    }
    return removed;
}

// A rename failure names from, and a sync failure names the directory of to.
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
        // The pid tells processes apart, and this process-wide counter tells apart successive
        // writes, threads included.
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
    // O_EXCL together with O_NOFOLLOW makes creation fail if anything, a symlink included, already
    // stands at tmp, so the bytes go only into a fresh file.
    const int fd =
        ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode);
    if (fd < 0) return file_error("cannot create", tmp, errno);
    int err = 0;
    std::string what = "cannot write";
    // fchmod on the descriptor sets the mode exactly, since the mode given to open is narrowed by
    // the umask. A failure of fchmod, fsync or close is also reported as "cannot write".
    if (options.exact_mode && ::fchmod(fd, options.mode) != 0) err = errno;
    if (!err) err = write_all(fd, bytes);
    if (!err && ::fsync(fd) != 0 && !sync_unsupported(errno)) err = errno;
    // EINTR from close is not counted as a failure.
    if (::close(fd) != 0 && !err && errno != EINTR) err = errno;
    if (err) {
        ::unlink(tmp.c_str());
        return file_error(std::move(what), tmp, err);
    }
    // When the rename step fails, the temporary file is removed as well.
    if (auto st = rename_durably(tmp, path); !st) {
        ::unlink(tmp.c_str());
        return st;
    }
    return {};
}

}  // namespace murro
