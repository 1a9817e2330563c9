#pragma once
// Scratch directories, whole files and murro's log, in tests.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace murro::test {

// A fresh directory under the system's temporary directory, removed with its contents
// when the object goes.
class TempDir {
  public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "murro-test-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) {
            std::perror("mkdtemp");
            std::abort();
        }
        path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// The file's bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Writes the bytes, making the parent directories first.
inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
    if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

inline void write_bytes(const std::filesystem::path& p, const void* data, size_t size) {
    std::ofstream(p, std::ios::binary)
        .write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// The log's messages, one per line, without their "[HH:MM:SS] " prefixes.
inline std::vector<std::string> log_messages(const std::filesystem::path& log) {
    std::vector<std::string> out;
    std::ifstream in(log, std::ios::binary);
    for (std::string line; std::getline(in, line);)
        out.push_back(line.size() > 11 ? line.substr(11) : line);
    return out;
}

}  // namespace murro::test
