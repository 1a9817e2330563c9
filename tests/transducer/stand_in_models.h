#pragma once
// Shared by the transducer tests: where the generated stand-in models are, and loading
// one of them.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/test_home.h"
#include "transducer/nemotron.h"

namespace murro::test {

namespace fs = std::filesystem;

inline fs::path model_dir(const std::string& kind) {
    return fs::path(MURRO_BINARY_DIR) / "transducer-models" / kind;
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
