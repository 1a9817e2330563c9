#pragma once
// One process per login: the first launch owns "<identifier>.SingleInstance" on the
// D-Bus session bus and serves "ExecuteCallback"(argv, cwd) on its own thread, so a
// later launch is answered even while the main loop is busy. A later launch hands its
// arguments and working directory over and ends.
//
// Given a lock file, the instance that runs also holds a lock on it, so that launches
// without a usable session bus still find it: such a launch ends when the lock is taken
// (it has no way to hand its arguments over), and runs holding the lock otherwise.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace murro::shell {

// Called on the service thread with the later launch's arguments (program path first)
// and working directory.
using SecondInstanceCallback = std::function<void(std::vector<std::string> argv, std::string cwd)>;

enum class InstanceRole {
    primary,          // this process owns the name (or, without a bus, the lock)
    handed_over,      // another process owns it and has been given our arguments
    already_running,  // another process holds the lock (it, or this one, has no bus)
};

class SingleInstance {
  public:
    // Registers the object, then asks for the name. Fails only when the name is taken
    // and the owner cannot be reached.
    static Result<std::unique_ptr<SingleInstance>> acquire(
        const std::string& identifier, const std::vector<std::string>& argv,
        SecondInstanceCallback callback, InstanceRole& role,
        const std::optional<std::filesystem::path>& lock_file = std::nullopt);
    ~SingleInstance();

    struct Impl;

  private:
    explicit SingleInstance(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Arguments as D-Bus strings: text that is not valid UTF-8 is repaired, not refused.
std::vector<std::string> bus_safe_args(const std::vector<std::string>& argv);

}  // namespace murro::shell
