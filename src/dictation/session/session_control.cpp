/*
 * Starts and stops dictation sessions for the main thread, and runs each session's end handling on
 * that session's own thread. The shared Core holds the mutex, the current running flag, the thread
 * handle, a count of live session threads and a condition variable. start_dictation runs the
 * checks, shows the indicator, makes a fresh running flag and session number, and hands a
 * SessionStart to session_thread_main on a new thread. cancel_dictation bumps the counter and
 * clears the flag, so a finishing thread whose number no longer matches leaves the newer state
 * alone. wait_for_sessions sleeps until each thread has done its final decrement.
 */
#include "dictation/session/session_control.h"

#include <cstdio>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "dictation/audio/probe.h"
#include "host/main_loop.h"
#include "host/window_ops.h"
#include "models/catalogue.h"
#include "state/log.h"
#include "state/settings.h"

namespace murro {

namespace {

// "listening" goes out only while the session still runs. The check, the indicator
// style and the event run as one task on the main loop under the state's lock, so a
// stop either comes after them (and its "idle" after "listening") or before the check
// (and nothing is announced).
std::function<void()> listening_announcer(std::shared_ptr<SessionControl::Core> core,
                                          std::shared_ptr<std::atomic<bool>> running,
                                          host::App* app) {
    return [core = std::move(core), running = std::move(running), app] {
        auto announce = [core, running, app] {
            std::lock_guard lock(core->mu);
            if (!running->load()) return;
            host::apply_indicator_style(*app);
            emit_dictation(*app, dictation_state_event("listening"));
        };
        // When the post to the main loop is refused, the check and the announcement run here on
        // the calling thread, still under the lock.
        if (!host::post_to_main(announce)) announce();
    };
}

void report_session_failure(host::App& app, const Error& error) {
    write_log_line(fmt::format("session failed: {}", error.message));
    emit_dictation(app, dictation_error_payload("session", error.message));
}

// The end of the current session as the user sees it; runs under the state's lock.
void announce_idle(host::App& app) {
    session_live().store(false);
    host::hide_indicator(app);
    emit_dictation(app, dictation_state_event("idle"));
}

}  // namespace

std::atomic<uint64_t>& session_counter() {
    static std::atomic<uint64_t> counter{0};
    return counter;
}

SessionControl::SessionControl(DictationHooks hooks)
    : core_(std::make_shared<Core>()), hooks_(std::move(hooks)) {}

void SessionControl::set_text_service(TextService* service) {
    std::lock_guard lock(core_->mu);
    hooks_.env.text_service = service;
}

void SessionControl::set_whisper_side(WhisperSide* whisper) {
    std::lock_guard lock(core_->mu);
    hooks_.env.whisper = whisper;
}

SessionControl& session_control() {
    static auto* state = new SessionControl();
    return *state;
}

void session_thread_main(std::shared_ptr<SessionControl::Core> core, DictationHooks hooks,
                         SessionStart start) {
    Status result;
    try {
        // A non-null hooks.run stands in for the real session engine.
        result = hooks.run ? hooks.run(start) : run_session(start);
    } catch (const std::exception& e) {
        result = fail(fmt::format("the session stopped on an internal error: {}", e.what()));
    } catch (...) {
        result = fail("the session stopped on an internal error");
    }
    // A separate try, so a throwing end handler still reaches the decrement below; otherwise
    // wait_for_sessions would always run to its limit.
    try {
        if (!result) report_session_failure(*start.app, result.error());
        start.running->store(false);
        // Compared and acted on under the lock: a newer session started meanwhile keeps
        // its session_live, its indicator and its state.
        std::lock_guard lock(core->mu);
        // Example: session 3 runs with the counter at 3, a cancel raises it to 4, and thread 3
        // ends: 4 differs from 3, so nothing is announced, because the cancel already sent "idle".
        if (session_counter().load() == start.number) announce_idle(*start.app);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "murro: session end handling failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "murro: session end handling failed\n");
    }
    {
        std::lock_guard lock(core->mu);
        // The decrement is made under mu, so a waiter cannot check the count and then miss the
        // notification before it sleeps.
        core->live_threads.fetch_sub(1);
    }
    core->finished.notify_all();
}

void start_dictation(SessionControl& state, host::App& app) {
    auto core = state.core();
    const DictationHooks& hooks = state.hooks();
    std::lock_guard lock(core->mu);
    // One recording session at a time; a second start while one runs does nothing.
    if (core->running->load()) return;
    if (core->ending) {
        write_log_line("start: murro is ending — no new dictation");
        return;
    }

    // Settings are read on every start, so a restart picks up any changed speak language.
    const std::string speak_language = load_settings().speak_language;

    const bool installed = hooks.models_installed ? hooks.models_installed() : models_installed();
    if (!installed) {
        emit_dictation(app, dictation_error_payload("model", kModelMissingText));
        return;
    }
    const Status mic = hooks.probe_microphone ? hooks.probe_microphone() : probe_microphone();
    if (!mic) {
        write_log_line(fmt::format("start: microphone unavailable — {}", mic.error().message));
        emit_dictation(app, dictation_error_payload("mic", mic.error().message));
        return;
    }

    emit_dictation(app, dictation_state_event("starting"));
    if (app.has_window(host::kIndicator)) {
        app.set_size(host::kIndicator, host::kIndicatorStartingSize);
        host::place_indicator(app);
        app.show(host::kIndicator);
        app.set_ignore_pointer(host::kIndicator, true);
    }

    // Each session gets its own flag, so a cleared flag held by a cancelled thread stays cleared
    // even after a new start.
    auto running = std::make_shared<std::atomic<bool>>(true);
    core->running = running;
    // The number is the counter after the increment: a counter at 4 gives session 5.
    const uint64_t number = session_counter().fetch_add(1) + 1;

    SessionStart start;
    start.app = &app;
    start.running = running;
    start.speak_language = speak_language;
    start.number = number;
    start.announce_listening = listening_announcer(core, running, &app);
    start.env = hooks.env;

    std::function<void()> body = [core, hooks, start = std::move(start)]() mutable {
        session_thread_main(std::move(core), std::move(hooks), std::move(start));
    };
    // Counted before the thread exists, so a thread that finishes at once cannot bring the count
    // below zero.
    core->live_threads.fetch_add(1);
    auto thread =
        hooks.start_thread ? hooks.start_thread(std::move(body)) : start_thread(std::move(body));
    if (!thread) {
        // Like any other set-up failure: the session ends before it began.
        core->live_threads.fetch_sub(1);
        running->store(false);
        report_session_failure(
            app, Error{fmt::format("cannot start the session thread: {}", thread.error().message)});
        announce_idle(app);
        return;
    }
    // Moving into a joinable std::thread would call std::terminate, so the previous session's
    // handle is detached first.
    if (core->thread && core->thread->joinable()) core->thread->detach();
    core->thread = std::move(*thread);
    session_live().store(true);
}

void cancel_dictation(SessionControl& state, host::App& app) {
    auto core = state.core();
    {
        std::lock_guard lock(core->mu);
        // The bump supersedes the running thread's number, so its end handling skips
        // announce_idle.
        session_counter().fetch_add(1);
        core->running->store(false);
        if (core->thread) {
            if (core->thread->joinable()) core->thread->detach();
            core->thread.reset();
        }
    }
    // This runs outside the lock, and "idle" is sent even when nothing was recording.
    host::hide_indicator(app);
    emit_dictation(app, dictation_state_event("idle"));
}

void toggle_dictation(SessionControl& state, host::App& app) {
    if (is_recording(state)) {
        cancel_dictation(state, app);
    } else {
        start_dictation(state, app);
    }
}

void restart_dictation_if_recording(SessionControl& state, host::App& app) {
    if (!is_recording(state)) return;
    cancel_dictation(state, app);
    // The lock is released between the stop and the start, so another caller may act in between.
    start_dictation(state, app);
}

bool is_recording(SessionControl& state) {
    auto core = state.core();
    std::lock_guard lock(core->mu);
    return core->running->load();
}

void end_dictations(SessionControl& state, host::App& app) {
    {
        auto core = state.core();
        std::lock_guard lock(core->mu);
        core->ending = true;
    }
    // ending is set first, so no start that slips in afterwards can begin a session.
    if (is_recording(state)) cancel_dictation(state, app);
}

bool wait_for_sessions(SessionControl& state, std::chrono::milliseconds limit) {
    auto core = state.core();
    std::unique_lock lock(core->mu);
    // True when no session threads are left; false when the limit passes first.
    return core->finished.wait_for(lock, limit, [&] { return core->live_threads.load() == 0; });
}

}  // namespace murro
