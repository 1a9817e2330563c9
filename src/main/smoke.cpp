/*
 * Runs an unattended dictation start, wait, cancel cycle on a background thread, logging each
 * stage, then asks the application to exit with code 0. start_smoke_test launches smoke_test
 * detached and returns at once. smoke_test acts on the same dictation_state() the rest of the
 * program uses.
 */
#include "main/smoke.h"

#include <sys/stat.h>

#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "common/thread.h"
#include "dictation/dictation_state.h"
#include "main/entry.h"
#include "main/openers.h"
#include "state/log.h"

namespace murro {

void smoke_test(host::App& app, SmokeTimings timings) {
    std::this_thread::sleep_for(timings.before_start);
    write_log_line("smoke: starting dictation");
    start_dictation(dictation_state(), app);

    // An unset, non-UTF-8 or non-numeric MURRO_SMOKE_SECS gives 15 s; a value too large for a
    // clock duration is capped by smoke_recording_time.
    const uint64_t secs = smoke_seconds(std::getenv("MURRO_SMOKE_SECS"));
    std::this_thread::sleep_for(smoke_recording_time(secs));
    write_log_line(
        fmt::format("smoke: alive after {}s, running={}", secs, is_recording(dictation_state())));

    // The dictation is cancelled rather than finished, then the flush window is waited out before
    // the next log line.
    cancel_dictation(dictation_state(), app);
    std::this_thread::sleep_for(timings.flush_window);
    write_log_line("smoke: stopped, flush window over");

    // Logs whether the resource directory resolves and the English hotkey clip exists; the outcome
    // is only logged, and the exit below happens either way.
    auto clip = resolve_tour_clip("en", "tr_hotkey");
    if (clip) {
        struct stat st {};
        write_log_line(fmt::format("smoke: tour resource {} exists={}", clip->string(),
                                   ::stat(clip->c_str(), &st) == 0));
    } else {
        write_log_line(fmt::format("smoke: tour resolve failed: {}", clip.error().message));
    }
    app.request_exit(0);
}

Status start_smoke_test(host::App& app) {
    // app is captured by reference and must outlive the thread; an escaping std::exception is
    // printed to stderr instead of leaving the thread.
    const Status started = start_detached_thread([&app] {
        try {
            smoke_test(app);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "murro: smoke test failed: %s\n", e.what());
        }
    });
    if (!started)
        return fail(fmt::format("cannot start the smoke-test thread: {}", started.error().message));
    return {};
}

}  // namespace murro
