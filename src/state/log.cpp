#include "state/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/files.h"
#include "common/thread.h"
#include "state/dirs.h"

namespace murro {

std::string log_time_prefix(int64_t secs) {
    const int64_t r = secs < 0 ? 0 : secs % 86400;
    return fmt::format("[{:02}:{:02}:{:02}] ", r / 3600, (r % 3600) / 60, r % 60);
}

namespace {

// What stands at the log's name when it is not a file we can append to.
const char* not_a_log_file(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return nullptr;
    if (S_ISLNK(st.st_mode)) return "a symbolic link";
    if (S_ISREG(st.st_mode)) return nullptr;
    return "not a regular file";
}

// A log that stays empty must say why, or a user who linked it on purpose never learns
// that the link itself is the reason. Once per process: every line would repeat it.
void tell_log_refused(const fs::path& path, const char* what) {
    static std::atomic<bool> told{false};
    if (told.exchange(true)) return;
    std::fprintf(stderr,
                 "murro: %s is %s; log lines are not written to it (make it a regular "
                 "file to keep a log)\n",
                 path.c_str(), what);
}

}  // namespace

void write_log_line(std::string_view message) {
    const auto dir = app_config_dir();
    if (!dir) return;
    create_dirs(*dir);
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    std::string line = log_time_prefix(ts.tv_sec);
    line.append(message);
    line.push_back('\n');
    const auto path = *dir / "murro.log";
    // Never through a planted link, never held up by a FIFO; only a regular file takes
    // the line. It holds what the user dictated: owner-only, whatever the umask allows.
    const int fd = ::open(
        path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        if (const char* what = not_a_log_file(path)) tell_log_refused(path, what);
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        tell_log_refused(path, "not a regular file");
        return;
    }
    // A log made by an older version, or under a directory that was not ours, may be
    // readable by others: the next line makes it owner-only again.
    if ((st.st_mode & 077) != 0 && st.st_uid == ::geteuid()) (void)::fchmod(fd, st.st_mode & 0700);
    // One write call per line keeps lines from different threads whole; a signal in
    // the middle must not cut the rest of the line.
    (void)write_all(fd, line);
    ::close(fd);
}

void log_line_thread(std::string message) {
    // No thread to be had: the line is dropped rather than blocking a key loop.
    (void)start_detached_thread([m = std::move(message)] { write_log_line(m); });
}

void log_on_change(std::string_view message) {
    static std::mutex mu;
    static std::optional<std::string> last;
    std::lock_guard lock(mu);
    if (last && *last == message) return;
    last = std::string(message);
    write_log_line(message);
}

}  // namespace murro
