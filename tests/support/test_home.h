#pragma once
// A private HOME for tests that touch the configuration and data directories: the
// default locations under a fresh temporary directory, removed when the object goes.
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/files.h"

namespace murro::test {

class TestHome {
  public:
    TestHome() {
        ::setenv("HOME", root().c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_DATA_HOME");
    }

    const std::filesystem::path& root() const { return dir_.path(); }
    std::filesystem::path path(const std::string& name) const { return root() / name; }
    std::filesystem::path config() const { return root() / ".config/murro"; }
    std::filesystem::path data() const { return root() / ".local/share/murro"; }
    std::filesystem::path log_file() const { return config() / "murro.log"; }
    std::string log() const { return read_file(log_file()); }
    std::vector<std::string> log_messages() const { return test::log_messages(log_file()); }

  private:
    TempDir dir_;
};

}  // namespace murro::test
