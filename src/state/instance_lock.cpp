#include "state/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace murro {
namespace {

constexpr const char* kLockName = "murro.lock";

// A directory where nobody but this user can put or swap a file.
bool private_dir_of_this_user(const fs::path& dir) {
    struct stat st {};
    return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 022) == 0;
}

}  // namespace

std::optional<fs::path> instance_lock_path(const DirEnv& env,
                                           const std::optional<std::string>& runtime_dir) {
    // One we cannot write to (a read-only mount) would leave every launch without the
    // lock; all of them take the configuration directory's instead.
    if (runtime_dir && !runtime_dir->empty() && (*runtime_dir)[0] == '/' &&
        private_dir_of_this_user(*runtime_dir) && ::access(runtime_dir->c_str(), W_OK) == 0)
        return fs::path(*runtime_dir) / kLockName;
    if (auto dir = config_dir(env)) return *dir / kLockName;
    return std::nullopt;
}

std::optional<fs::path> instance_lock_path() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    return instance_lock_path(DirEnv::from_process(),
                              runtime ? std::optional<std::string>(runtime) : std::nullopt);
}

InstanceLock::InstanceLock(Outcome outcome, int fd, std::string error)
    : outcome_(outcome), fd_(fd), error_(std::move(error)) {}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : outcome_(other.outcome_),
      fd_(std::exchange(other.fd_, -1)),
      error_(std::move(other.error_)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        outcome_ = other.outcome_;
        fd_ = std::exchange(other.fd_, -1);
        error_ = std::move(other.error_);
    }
    return *this;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

InstanceLock InstanceLock::try_acquire(const fs::path& path) {
    auto failed = [&](int err) {
        return InstanceLock(Outcome::failed, -1,
                            fmt::format("cannot lock {}: {}", path.string(), std::strerror(err)));
    };
    if (path.has_parent_path() && !create_dirs(path.parent_path())) return failed(errno);
    // Close-on-exec: a child (the microphone probe, a typing tool) that outlived us would
    // otherwise keep the lock. Non-blocking, so a FIFO planted at the name cannot hold
    // the open up; never through a link.
    const int fd = ::open(path.c_str(),
                          O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) return failed(errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        return failed(err);
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return failed(EPERM);
    }
    if ((st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return InstanceLock(Outcome::busy, -1, {});
        return failed(err);
    }
    return InstanceLock(Outcome::held, fd, {});
}

}  // namespace murro
