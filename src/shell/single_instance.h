#pragma once
// One process per login: the first launch owns "<identifier>.SingleInstance" on the
// D-Bus session bus and serves "ExecuteCallback"(argv, cwd) on its own thread, so a
// later launch is answered even while the main loop is busy. A later launch hands its
// arguments and working directory over and ends.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

namespace murro::shell {

// Called on the service thread with the later launch's arguments (program path first)
// and working directory.
using SecondInstanceCallback = std::function<void(std::vector<std::string> argv, std::string cwd)>;

enum class InstanceRole {
    primary,     // this process owns the name (or no session bus could be reached)
    handed_over  // another process owns it and has been given our arguments
};

class SingleInstance {
  public:
    // Registers the object, then asks for the name. Fails only when the name is taken
    // and the owner cannot be reached.
    static Result<std::unique_ptr<SingleInstance>> acquire(const std::string& identifier,
                                                           const std::vector<std::string>& argv,
                                                           SecondInstanceCallback callback,
                                                           InstanceRole& role);
    ~SingleInstance();

    struct Impl;

  private:
    explicit SingleInstance(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// Arguments as D-Bus strings: text that is not valid UTF-8 is repaired, not refused.
std::vector<std::string> bus_safe_args(const std::vector<std::string>& argv);

}  // namespace murro::shell
