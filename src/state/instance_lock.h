#pragma once
// One running instance per user, also where no session bus can be reached: the running
// instance holds an exclusive advisory lock (flock) on a small file of its own, and a
// later launch that cannot take it knows another one runs. The lock goes with the
// process, however it ends; children never inherit it.
#include <filesystem>
#include <optional>
#include <string>

#include "state/dirs.h"

namespace murro {

// Where the lock file lives: the runtime directory ($XDG_RUNTIME_DIR) when it is an
// absolute path to a directory of this user that nobody else may write to and this
// process can; otherwise the configuration directory. None without either.
std::optional<fs::path> instance_lock_path(const DirEnv& env,
                                           const std::optional<std::string>& runtime_dir);
std::optional<fs::path> instance_lock_path();

class InstanceLock {
  public:
    enum class Outcome {
        held,    // this process holds the lock until it ends or the object goes
        busy,    // another process holds it
        failed,  // no lock could be taken (error() says why)
    };

    // Opens the file, creating it owner-only and never through a link, and takes the
    // lock without waiting. Refuses a file that is not a regular file of this user.
    static InstanceLock try_acquire(const fs::path& path);

    InstanceLock(InstanceLock&& other) noexcept;
    InstanceLock& operator=(InstanceLock&& other) noexcept;
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;
    ~InstanceLock();

    Outcome outcome() const { return outcome_; }
    const std::string& error() const { return error_; }

  private:
    InstanceLock(Outcome outcome, int fd, std::string error);

    Outcome outcome_;
    int fd_;
    std::string error_;
};

}  // namespace murro
