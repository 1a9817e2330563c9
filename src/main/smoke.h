#pragma once
// The smoke test behind --smoke-dictate: a timed dictation started by the program
// itself, then a clean exit, with log lines a test can read.
#include <chrono>
#include <functional>

#include "common/error.h"
#include "host/application.h"

namespace murro {

struct SmokeTimings {
    std::chrono::milliseconds before_start{8000};   // let start-up and the preload settle
    std::chrono::milliseconds flush_window{20000};  // let the stopped session finish
};

// Body of the smoke-test thread: starts a dictation, records for MURRO_SMOKE_SECS
// seconds (15 by default), stops it, reports the tour resource and asks the
// application to exit with code 0.
void smoke_test(host::App& app, SmokeTimings timings = {});

// Starts smoke_test on a detached thread; an error when no thread can be started.
Status start_smoke_test(host::App& app);

}  // namespace murro
