/*
 * Points HOME at a fresh directory under /tmp and unsets XDG_CONFIG_HOME and XDG_DATA_HOME, so
 * config() and data() name the default locations beneath it. The destructor removes the whole
 * tree. read_file and write_file move raw bytes, and write_file creates any missing parent
 * directories first.
 */
#pragma once
// A private HOME for tests that touch the configuration and data directories.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace murro::test {

class TestHome {
  public:
    TestHome() {
        char tmpl[] = "/tmp/murro-test-XXXXXX";
        // mkdtemp fills in the XXXXXX in place, so tmpl must be a writable array.
        root_ = ::mkdtemp(tmpl);
        ::setenv("HOME", root_.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_DATA_HOME");
    }
    ~TestHome() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path config() const { return root_ / ".config/murro"; }
    std::filesystem::path data() const { return root_ / ".local/share/murro"; }

  private:
    std::filesystem::path root_;
};

inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

}  // namespace murro::test
