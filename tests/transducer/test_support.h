#pragma once
// Shared by the transducer tests: where the generated stand-in models are, a private
// configuration directory for the log, and scratch model directories.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "transducer/nemotron.h"

namespace murro::test {

namespace fs = std::filesystem;

inline fs::path model_dir(const std::string& kind) {
    return fs::path(MURRO_BINARY_DIR) / "transducer-models" / kind;
}

// A fresh directory under the build tree, removed when the object goes.
struct ScratchDir {
    fs::path path;
    explicit ScratchDir(const std::string& name) {
        path = fs::path(MURRO_BINARY_DIR) / "transducer-scratch" /
               (name + "-" + std::to_string(::getpid()));
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~ScratchDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// Points the log at a private configuration directory; returns the log file's path.
inline fs::path private_log(const ScratchDir& dir) {
    ::setenv("XDG_CONFIG_HOME", (dir.path / "config").c_str(), 1);
    return dir.path / "config" / "murro" / "murro.log";
}

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline std::shared_ptr<const TransducerModel> load_or_die(const std::string& kind) {
    auto m = load_transducer_model(model_dir(kind));
    if (!m) {
        fprintf(stderr, "loading %s: %s\n", kind.c_str(), fmt_asr_error(m.error()).c_str());
        std::abort();
    }
    return *m;
}

}  // namespace murro::test
