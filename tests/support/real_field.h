#pragma once
// The text of a real field under headless sway (see test_in_field in e2e_lib.sh): the
// field writes its whole text to the file in MURRO_FIELD_FILE on every change.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "support/files.h"

namespace murro::test {

inline std::string read_field() {
    return read_file(std::getenv("MURRO_FIELD_FILE"));
}

// Waits (bounded, generously) until the field holds the text; returns what it holds.
inline std::string wait_for_field(const std::string& want) {
    std::string got;
    for (int i = 0; i < 600; ++i) {
        got = read_field();
        if (got == want) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return got;
}

}  // namespace murro::test
