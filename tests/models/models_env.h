/*
 * Gives each test its own home directory and finds files inside it. ModelsHome points the
 * environment at its TempDir when it is constructed, so it should exist before code that reads
 * those variables. Its path helpers rebuild the same layout straight from dir_, so they never read
 * the environment. write_file and read_file move whole files byte for byte.
 */
#pragma once
// A private home for one test: HOME, XDG_CONFIG_HOME and XDG_DATA_HOME point into a
// fresh temporary directory, so settings.json, murro.log and models/ are the test's own.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "http_test_server.h"
#include "models/catalogue.h"
#include "state/settings.h"

namespace murro::test {

class ModelsHome {
  public:
    // The last argument of 1 overwrites any value inherited from the caller, so nothing resolves
    // outside dir_.
    ModelsHome() {
        ::setenv("HOME", dir_.path().c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (dir_.path() / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (dir_.path() / "data").c_str(), 1);
    }
    const fs::path& root() const { return dir_.path(); }
    // Matches XDG_DATA_HOME as set above, with a murro subdirectory appended.
    fs::path data() const { return dir_.path() / "data" / "murro"; }
    fs::path models() const { return data() / "models"; }
    fs::path nemotron() const { return models() / "nemotron-multi"; }
    fs::path log_file() const { return dir_.path() / "config" / "murro" / "murro.log"; }

    // Only the two language fields differ from a default Settings. The result of save_settings is
    // discarded, so the caller does not see a failed save.
    void settings(const std::string& speak, const std::string& translate_to) const {
        Settings s;
        s.speak_language = speak;
        s.translate_to = translate_to;
        (void)save_settings(s);
    }

    // The log's messages without their "[HH:MM:SS] " prefixes.
    std::vector<std::string> log_messages() const {
        std::vector<std::string> out;
        std::ifstream in(log_file());
        for (std::string line; std::getline(in, line);)
            out.push_back(line.size() > 11 ? line.substr(11) : line);
        return out;
    }

  private:
    TempDir dir_;
};

// Missing parent directories are created first, then the file is truncated and written without
// newline translation.
inline void write_file(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Reads the file to its end; a missing file gives an empty string because the stream fails at
// once.
inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace murro::test
