// Session control over a stand-in session engine: the events and window operations a
// start, a stop and the end of a session give, in the order the main loop carries them
// out, and what an old session's end must leave alone.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dictation/session/session_control.h"
#include "dictation/typing/typing.h"
#include "support/recording_app.h"
#include "support/test_home.h"

namespace murro {
namespace {

using namespace std::chrono_literals;
using test::RecordingApp;
using test::TestMainLoop;

// A session engine the test steers: it announces "listening" when allowed, then runs
// until stopped or told to end, and ends with the outcome the test chose.
struct FakeEngine {
    std::mutex mu;
    std::condition_variable cv;
    bool hold_announce = false;  // wait for allow_announce() before announcing
    bool announce_allowed = false;
    bool end_now = false;
    bool throws = false;
    Status outcome;
    int started = 0;
    int finished = 0;

    int hold_return_of = 0;  // the nth session waits for release() before it returns
    bool released = false;

    Status run(SessionStart& start) {
        int me = 0;
        {
            std::unique_lock lock(mu);
            me = ++started;
            cv.notify_all();
            cv.wait(lock, [&] { return !hold_announce || announce_allowed; });
        }
        start.announce_listening();
        std::unique_lock lock(mu);
        // A stop only clears the flag, as for the real engine, which polls it.
        while (!cv.wait_for(lock, 5ms, [&] { return end_now || !start.running->load(); })) {
        }
        // The stopped session still finishes its work for a moment.
        if (me == hold_return_of) cv.wait(lock, [&] { return released; });
        ++finished;
        cv.notify_all();
        if (throws) throw std::runtime_error("boom");
        return outcome;
    }
    void poke() {
        std::lock_guard lock(mu);
        cv.notify_all();
    }
    void allow_announce() {
        std::lock_guard lock(mu);
        announce_allowed = true;
        cv.notify_all();
    }
    void release() {
        std::lock_guard lock(mu);
        released = true;
        cv.notify_all();
    }
    void end_by_itself() {
        std::lock_guard lock(mu);
        end_now = true;
        cv.notify_all();
    }
    bool wait_started(int n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 10s, [&] { return started >= n; });
    }
    bool wait_finished(int n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 10s, [&] { return finished >= n; });
    }
};

class DictationControl : public ::testing::Test {
  protected:
    DictationControl() : state_(hooks()) {}

    DictationHooks hooks() {
        DictationHooks h;
        h.models_installed = [this] { return models_.load(); };
        h.probe_microphone = [this]() -> Status {
            if (mic_error_.empty()) return {};
            return fail(mic_error_);
        };
        h.run = [this](SessionStart& s) {
            Status st = engine_.run(s);
            // The real engine's thread is still alive a moment after it returns.
            return st;
        };
        return h;
    }

    // Waits for the session threads to finish their end handling and the main loop to
    // carry out what they posted.
    // Waits until only `running` session threads are left (the others have finished
    // their end handling), for "listening" when a session runs, and for the main loop.
    void settle(int running = 0) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (state_.core()->live_threads.load() != running &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        loop_.sync();
    }
    void wait_for_listening(RecordingApp& app) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        for (;;) {
            loop_.sync();
            const auto states = app.dictation_states();
            if (!states.empty() && states.back() == "listening") return;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no listening";
            std::this_thread::sleep_for(5ms);
        }
    }
    ~DictationControl() override {
        cancel_dictation(state_, app_);
        engine_.end_by_itself();
        engine_.release();
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (state_.core()->live_threads.load() > 0 &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        loop_.sync();
    }
    std::string log_text() const { return home_.log(); }

    test::TestHome home_;
    TestMainLoop loop_;
    RecordingApp app_;
    std::atomic<bool> models_{true};
    std::string mic_error_;
    FakeEngine engine_;
    SessionControl state_;
};

TEST(DictationEvent, KeysInOrderAndNoNulls) {
    EXPECT_EQ(dictation_event_json(dictation_state_event("starting")), R"({"state":"starting"})");
    EXPECT_EQ(dictation_event_json(dictation_error_payload("model", kModelMissingText)),
              R"({"state":"error","message":"Speech model isn't downloaded yet.","code":"model"})");
    DictationEvent tidied = dictation_state_event("tidied");
    tidied.tone = "friendly";
    EXPECT_EQ(dictation_event_json(tidied), R"({"state":"tidied","tone":"friendly"})");
    EXPECT_EQ(dictation_event_json(dictation_error_payload("mic", "a \"quoted\"\nline")),
              R"({"state":"error","message":"a \"quoted\"\nline","code":"mic"})");
}

TEST_F(DictationControl, StartThenStop) {
    const uint64_t before = session_counter().load();
    start_dictation(state_, app_);
    ASSERT_TRUE(engine_.wait_started(1));
    EXPECT_TRUE(is_recording(state_));
    EXPECT_TRUE(session_live().load());
    EXPECT_EQ(session_counter().load(), before + 1);
    wait_for_listening(app_);
    settle(1);
    const std::vector<std::string> expected_start = {
        R"(emit dictation {"state":"starting"})",
        "size 160x40 indicator",
        "position 922,950 indicator",
        "show indicator",
        "ignore_pointer indicator",
        R"(emit indicator-style "bar")",
        "size 76x40 indicator",
        "position 922,950 indicator",
        "show indicator",
        R"(emit dictation {"state":"listening"})",
    };
    EXPECT_EQ(app_.log(), expected_start);

    app_.clear();
    toggle_dictation(state_, app_);  // recording: stops
    EXPECT_FALSE(is_recording(state_));
    ASSERT_TRUE(engine_.wait_finished(1));
    settle();
    EXPECT_EQ(app_.log(),
              (std::vector<std::string>{"hide indicator", R"(emit dictation {"state":"idle"})"}));
    EXPECT_EQ(session_counter().load(), before + 2);
    // The stopped session's own end leaves session_live set: its thread may still type.
    EXPECT_TRUE(session_live().load());
}

TEST_F(DictationControl, StartWhileRecordingChangesNothing) {
    start_dictation(state_, app_);
    ASSERT_TRUE(engine_.wait_started(1));
    wait_for_listening(app_);
    app_.clear();
    const uint64_t counter = session_counter().load();
    start_dictation(state_, app_);
    settle(1);
    EXPECT_TRUE(app_.log().empty());
    EXPECT_EQ(session_counter().load(), counter);
    EXPECT_EQ(engine_.started, 1);
    cancel_dictation(state_, app_);
    ASSERT_TRUE(engine_.wait_finished(1));
}

// Once the program is ending, the recording session is stopped and no later start
// (a hotkey pressed during the exit's wait) begins a session the exit would cut off.
TEST_F(DictationControl, NothingStartsOnceTheProgramIsEnding) {
    start_dictation(state_, app_);
    ASSERT_TRUE(engine_.wait_started(1));
    wait_for_listening(app_);
    end_dictations(state_, app_);
    EXPECT_FALSE(is_recording(state_));
    ASSERT_TRUE(engine_.wait_finished(1));
    settle();
    app_.clear();
    toggle_dictation(state_, app_);
    start_dictation(state_, app_);
    settle();
    EXPECT_FALSE(is_recording(state_));
    EXPECT_EQ(engine_.started, 1);
    EXPECT_TRUE(app_.log().empty());
    EXPECT_NE(log_text().find("start: murro is ending — no new dictation\n"), std::string::npos)
        << log_text();
}

TEST_F(DictationControl, PreflightFailures) {
    models_ = false;
    start_dictation(state_, app_);
    settle();
    EXPECT_EQ(
        app_.dictation_payloads(),
        (std::vector<std::string>{
            R"({"state":"error","message":"Speech model isn't downloaded yet.","code":"model"})"}));
    EXPECT_EQ(log_text(), "");  // no log line for a missing model

    app_.clear();
    models_ = true;
    mic_error_ = "the audio system did not answer; check your sound setup";
    start_dictation(state_, app_);
    settle();
    EXPECT_EQ(
        app_.log(),
        (std::vector<std::string>{
            R"(emit dictation {"state":"error","message":"the audio system did not answer; check your sound setup","code":"mic"})"}));
    EXPECT_NE(log_text().find("start: microphone unavailable — the audio system did not answer; "
                              "check your sound setup\n"),
              std::string::npos);
    EXPECT_FALSE(is_recording(state_));
    EXPECT_EQ(engine_.started, 0);
}

TEST_F(DictationControl, NoThreadForTheSessionEndsAsASessionError) {
    // The system refuses the session a thread (out of threads or address space): the
    // program goes on, the user hears why, and the next start works.
    std::atomic<bool> refuse{true};
    DictationHooks h = hooks();
    h.start_thread = [&refuse](std::function<void()> body) -> Result<std::thread> {
        if (refuse.load()) return fail("Resource temporarily unavailable");
        return start_thread(std::move(body));
    };
    SessionControl state(h);
    start_dictation(state, app_);
    loop_.sync();
    EXPECT_EQ(
        app_.dictation_payloads(),
        (std::vector<std::string>{
            R"({"state":"starting"})",
            R"({"state":"error","message":"cannot start the session thread: Resource temporarily unavailable","code":"session"})",
            R"({"state":"idle"})"}));
    EXPECT_EQ(app_.log().back(), R"(emit dictation {"state":"idle"})");
    EXPECT_EQ(app_.log()[app_.log().size() - 2], "hide indicator");
    EXPECT_NE(log_text().find("session failed: cannot start the session thread: Resource "
                              "temporarily unavailable\n"),
              std::string::npos);
    EXPECT_FALSE(is_recording(state));
    EXPECT_FALSE(session_live().load());
    EXPECT_TRUE(wait_for_sessions(state, 0ms));

    refuse = false;
    app_.clear();
    start_dictation(state, app_);
    ASSERT_TRUE(engine_.wait_started(1));
    EXPECT_TRUE(is_recording(state));
    cancel_dictation(state, app_);
    EXPECT_TRUE(wait_for_sessions(state, 20s));
}

TEST_F(DictationControl, StopWhileIdleStillCountsHidesAndSaysIdle) {
    const uint64_t counter = session_counter().load();
    cancel_dictation(state_, app_);
    settle();
    EXPECT_EQ(session_counter().load(), counter + 1);
    EXPECT_EQ(app_.log(),
              (std::vector<std::string>{"hide indicator", R"(emit dictation {"state":"idle"})"}));
}

TEST_F(DictationControl, ASessionThatEndsByItself) {
    struct Case {
        const char* name;
        bool throws;
        const char* error;  // nullptr: success
        std::vector<std::string> states;
        const char* log_line;
    };
    const Case cases[] = {
        {"stop command", false, nullptr, {"starting", "listening", "idle"}, nullptr},
        {"engine error",
         false,
         "speech model not loaded",
         {"starting", "listening", "error", "idle"},
         "session failed: speech model not loaded\n"},
        {"exception",
         true,
         nullptr,
         {"starting", "listening", "error", "idle"},
         "session failed: the session stopped on an internal error: boom\n"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        app_.clear();
        {
            std::lock_guard lock(engine_.mu);
            engine_.end_now = false;
            engine_.throws = c.throws;
            engine_.outcome = c.error ? Status(fail(c.error)) : Status();
        }
        start_dictation(state_, app_);
        ASSERT_TRUE(engine_.wait_started(++n));
        wait_for_listening(app_);
        engine_.end_by_itself();
        ASSERT_TRUE(engine_.wait_finished(n));
        settle();
        EXPECT_EQ(app_.dictation_states(), c.states);
        EXPECT_FALSE(app_.indicator_shown());
        EXPECT_FALSE(session_live().load());
        EXPECT_FALSE(is_recording(state_));  // the old thread handle is still held
        if (c.log_line) {
            EXPECT_NE(log_text().find(c.log_line), std::string::npos);
        }
        if (c.error) {
            EXPECT_EQ(app_.dictation_payloads()[2], std::string(R"({"state":"error","message":")") +
                                                        c.error + R"(","code":"session"})");
        }
    }
}

TEST_F(DictationControl, AStopDuringSetUpIsNeverFollowedByListening) {
    engine_.hold_announce = true;
    start_dictation(state_, app_);
    ASSERT_TRUE(engine_.wait_started(1));
    cancel_dictation(state_, app_);
    engine_.allow_announce();
    ASSERT_TRUE(engine_.wait_finished(1));
    settle();
    EXPECT_EQ(app_.dictation_states(), (std::vector<std::string>{"starting", "idle"}));
    EXPECT_FALSE(app_.indicator_shown());
}

TEST_F(DictationControl, AnOldSessionsEndLeavesTheNewSessionAlone) {
    // Session A is stopped, B starts while A still finishes; A then fails.
    engine_.outcome = fail("late failure");
    engine_.hold_return_of = 1;
    start_dictation(state_, app_);
    ASSERT_TRUE(engine_.wait_started(1));
    cancel_dictation(state_, app_);
    start_dictation(state_, app_);
    ASSERT_TRUE(engine_.wait_started(2));
    wait_for_listening(app_);
    engine_.release();  // A ends now, while B records
    ASSERT_TRUE(engine_.wait_finished(1));
    settle(1);
    EXPECT_TRUE(session_live().load());
    EXPECT_TRUE(app_.indicator_shown());
    const auto states = app_.dictation_states();
    // A's error is still reported; no "idle" follows B's start.
    const auto b = std::find(states.rbegin(), states.rend(), "starting").base();
    EXPECT_EQ(std::vector<std::string>(b, states.end()),
              (std::vector<std::string>{"listening", "error"}))
        << ::testing::PrintToString(states);
    EXPECT_NE(log_text().find("session failed: late failure\n"), std::string::npos);
    cancel_dictation(state_, app_);
    ASSERT_TRUE(engine_.wait_finished(2));
}

TEST_F(DictationControl, RestartGivesIdleThenStarting) {
    start_dictation(state_, app_);
    ASSERT_TRUE(engine_.wait_started(1));
    wait_for_listening(app_);
    app_.clear();
    // What set_settings does after a save.
    restart_dictation_if_recording(state_, app_);
    ASSERT_TRUE(engine_.wait_started(2));
    settle(1);
    wait_for_listening(app_);
    EXPECT_EQ(app_.dictation_states(), (std::vector<std::string>{"idle", "starting", "listening"}));
    cancel_dictation(state_, app_);
    ASSERT_TRUE(engine_.wait_finished(2));
}

TEST_F(DictationControl, WithoutAnIndicatorWindowAStartStillSucceeds) {
    RecordingApp bare({"overlay"});
    start_dictation(state_, bare);
    ASSERT_TRUE(engine_.wait_started(1));
    wait_for_listening(bare);
    EXPECT_EQ(bare.dictation_states(), (std::vector<std::string>{"starting", "listening"}));
    cancel_dictation(state_, bare);
    ASSERT_TRUE(engine_.wait_finished(1));
    settle();
}

}  // namespace
}  // namespace murro
