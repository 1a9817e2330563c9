#pragma once
// The life of a dictation as seen from outside the session thread: start (with its two
// pre-flight checks), stop, toggle, whether one is recording, and the end handling that
// runs on the session thread when the session engine returns.
//
//   SessionControl& state = session_control();   // the one the program manages
//   toggle_dictation(state, app);                 // main thread (commands, hotkey)
//
// Threads: start, stop and is_recording serialise on the state's mutex. start holds it
// across the model check and the microphone probe (up to 6 s); stop only while it
// clears the flag and lets go of the thread, and never waits for the session thread.
// Events and window operations are fire-and-forget posts to the main loop.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/error.h"
#include "common/thread.h"
#include "dictation/session/session.h"
#include "host/application.h"
#include "host/dictation_event.h"

namespace murro {

// The session counter: a start and a stop each increment it; a session thread whose
// number no longer equals it has been superseded.
std::atomic<uint64_t>& session_counter();

inline constexpr std::string_view kModelMissingText = "Speech model isn't downloaded yet.";

// What a start consults and runs, with the real parts as defaults (tests replace them).
struct DictationHooks {
    std::function<bool()> models_installed;    // null: the model store's answer
    std::function<Status()> probe_microphone;  // null: the child-process probe
    std::function<Status(SessionStart&)> run;  // null: run_session
    // null: a new system thread. The system may refuse one; tests refuse on purpose.
    std::function<Result<std::thread>(std::function<void()>)> start_thread;
    SessionEnv env;  // handed to every session
};

class SessionControl {
  public:
    explicit SessionControl(DictationHooks hooks = {});
    SessionControl(const SessionControl&) = delete;
    SessionControl& operator=(const SessionControl&) = delete;

    // The parts a session thread shares with the state; they outlive both.
    struct Core {
        std::mutex mu;
        std::shared_ptr<std::atomic<bool>> running = std::make_shared<std::atomic<bool>>(false);
        std::optional<std::thread> thread;
        // Session threads that have not finished their end handling yet (started ones
        // included); lets a caller wait for every session to be done.
        std::atomic<int> live_threads{0};
        // Told (under mu) whenever a session thread has finished.
        std::condition_variable finished;
        // Set (under mu) once the program is ending: no session starts any more.
        bool ending = false;
    };

    const std::shared_ptr<Core>& core() const { return core_; }
    const DictationHooks& hooks() const { return hooks_; }

    // The text services the next sessions hand their batches to (the program installs
    // them at start-up; they must outlive every session). Serialised with start.
    void set_text_service(TextService* service);
    // The whisper.cpp side of the next sessions (the Hebrew path, translation mode); it
    // must outlive every session. Serialised with start.
    void set_whisper_side(WhisperSide* whisper);

  private:
    std::shared_ptr<Core> core_;
    DictationHooks hooks_;
};

// The program's state, made on first use and never destroyed (a detached session thread
// may still use it at exit).
SessionControl& session_control();

// Starts a session unless one is recording. Failures go out only as "error" events
// ("model", "mic", and "session" when no session thread can be had) and log lines.
void start_dictation(SessionControl& state, host::App& app);
// Stops the current session (its thread finishes by itself: it still types the tail,
// writes the WAV file and flushes); hides the indicator and emits "idle" either way.
void cancel_dictation(SessionControl& state, host::App& app);
void toggle_dictation(SessionControl& state, host::App& app);
// A recording session is stopped and a new one started, which reads the settings afresh;
// nothing happens while none records.
void restart_dictation_if_recording(SessionControl& state, host::App& app);
bool is_recording(SessionControl& state);
// The program is ending: a recording session is stopped as cancel_dictation does, and
// every later start is refused with a log line, so a hotkey pressed while the last
// session finishes cannot begin one that the exit would cut off.
void end_dictations(SessionControl& state, host::App& app);

// Waits until every session thread has finished (its tail typed, its WAV file written,
// its flush done) or `limit` has passed; true when none is left.
bool wait_for_sessions(SessionControl& state, std::chrono::milliseconds limit);

// The body of a session thread: the session engine, then the end handling (which also
// runs, with a "session" error, when the engine throws).
void session_thread_main(std::shared_ptr<SessionControl::Core> core, DictationHooks hooks,
                         SessionStart start);

}  // namespace murro
