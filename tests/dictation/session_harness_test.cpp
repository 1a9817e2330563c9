// Whole dictation sessions over the real session code: session control, real ALSA
// capture through the paced test plugin playing a generated recording, the real
// transducer on the "tones" stand-in (each recogniser chunk that is mostly one tone is
// one word: 500 Hz "hello", 1500 Hz "world", 3000 Hz "murro", and the words of voice
// commands on tones of their own), the typing backend over the recording keyboard and
// scripted typing programs, and the document a user would see. Hebrew sessions and
// translation mode run real whisper.cpp passes on crafted models.
#include <linux/input-event-codes.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dictation/session/session.h"
#include "dictation/session/session_control.h"
#include "dictation/session/session_wav.h"
#include "dictation/session/voice_commands.h"
#include "dictation/session/whisper_session.h"
#include "state/settings.h"
#include "state/token.h"
#include "support/alsa_home.h"
#include "support/recording_app.h"
#include "support/service_stand_in.h"
#include "support/tone_recording.h"
#include "support/typing_replayer.h"
#include "tidy/batch_service.h"
#include "transducer/nemotron.h"

namespace murro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RecordingApp;
using test::TestMainLoop;

using test::Recording;
using enum test::ToneWord;
static_assert(test::kToneChunk == kRecogniserChunk);

// A typing-program runner that can hold wtype back for a while (a slow application),
// telling the test when it does.
class SlowRunner final : public ProcessRunner {
  public:
    explicit SlowRunner(test::TypingJournal& journal) : inner_(journal) {
        inner_.set("wl-paste", test::prints(""));
    }
    std::expected<ProcessOutcome, StartFailure> run(const std::vector<std::string>& argv,
                                                    const RunOptions& options) override {
        std::function<void()> hook;
        {
            std::lock_guard lock(mu_);
            if (!argv.empty() && argv[0] == "wtype" && argv.back() == hold_text_) {
                hook = std::move(on_hold_);
                on_hold_ = nullptr;
            }
        }
        const int now = ++running_;
        int seen = most_at_once_.load();
        while (now > seen && !most_at_once_.compare_exchange_weak(seen, now)) {
        }
        if (hook) {
            hook();
            std::this_thread::sleep_for(hold_for_);
        }
        auto exit = inner_.run(argv, options);
        --running_;
        return exit;
    }
    // The most typing programs that ever ran at the same moment.
    int most_at_once() const { return most_at_once_.load(); }
    // The first wtype run typing `text` calls `hook`, then waits `d` before it types.
    void hold(std::string text, std::chrono::milliseconds d, std::function<void()> hook) {
        std::lock_guard lock(mu_);
        hold_text_ = std::move(text);
        hold_for_ = d;
        on_hold_ = std::move(hook);
    }

  private:
    test::ScriptedRunner inner_;
    std::mutex mu_;
    std::string hold_text_;
    std::chrono::milliseconds hold_for_{0};
    std::function<void()> on_hold_;
    std::atomic<int> running_{0};
    std::atomic<int> most_at_once_{0};
};

// Text services that take their time over a flush and answer with a fixed text.
class SlowTextService final : public TextService {
  public:
    void flush_blocking(const BatchOptions&, const PendingBatch&,
                        const std::function<void(std::string_view)>& apply) override {
        flushing = true;
        if (answer_when) {
            answer_when();
        } else {
            std::this_thread::sleep_for(3s);
        }
        apply("Hello.");
        flushing = false;
    }
    void start_background_batch(BatchOptions, PendingBatch,
                                std::function<bool(SegmentReplacement)>) override {}
    std::atomic<bool> flushing{false};
    std::function<void()> answer_when;  // waits for it instead of 3 s
};

class SessionHarness : public ::testing::Test {
  protected:
    SessionHarness() : runner_(journal_) {}

    void SetUp() override {
        settle_ = 0ms;
        DictationHooks hooks;
        hooks.models_installed = [] { return true; };
        hooks.probe_microphone = []() -> Status { return {}; };
        hooks.env.model_dir = fs::path(MURRO_BINARY_DIR) / "transducer-models" / "tones";
        // Loaded before the first session, as the program preloads it at start: a load
        // that outlasts a recording's lead-in (a busy machine, a sanitizer) would put the
        // whole recording into the start-up backlog.
        (void)transducer_model(*hooks.env.model_dir);
        hooks.env.text_service = &service_;
        hooks.env.typing = [this] {
            TypingDeps deps = test::recording_typing_deps(journal_, runner_, session_live());
            deps.timings.settle = settle_;
            return deps;
        };
        state_ = std::make_unique<SessionControl>(std::move(hooks));
    }

    ~SessionHarness() override {
        cancel_dictation(*state_, app_);
        wait_until([&] { return state_->core()->live_threads.load() == 0; }, 60s);
        loop_.sync();
    }

    // Plays the recording through the test plugin, in real time; after its end the
    // device fails (the capture ends) or delivers silence. `extra` holds more of the
    // plugin's fields.
    void play(const Recording& r, bool end_with_error, const std::string& extra = "") {
        const fs::path wav = home_.path("in.wav");
        test::write_wav(wav, test::as_bytes(r.samples()), 1, 16000, 16, 1);
        home_.use_plugin("file \"" + wav.string() +
                         "\" format \"S16_LE\" channels 1 rate 16000 pace true end \"" +
                         (end_with_error ? "error" : "silence") + "\" " + extra);
    }

    void start() { start_dictation(*state_, app_); }
    void stop() { cancel_dictation(*state_, app_); }

    static bool wait_until(const std::function<bool()>& done,
                           std::chrono::milliseconds limit = 30s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(10ms);
        }
        return true;
    }
    // Every session has finished (its WAV file written and its flush done).
    bool wait_sessions_done() {
        const bool ok = wait_until([&] { return state_->core()->live_threads.load() == 0; }, 60s);
        loop_.sync();
        return ok;
    }
    bool typed(const std::string& text) const {
        for (const auto& t : journal_.wtype_texts())
            if (t == text) return true;
        return false;
    }
    std::string document() const {
        test::SimulatedDocument doc;
        doc.replay(journal_);
        return doc.text();
    }
    std::string log() const { return home_.log(); }
    size_t count(const std::string& needle) const {
        const std::string l = log();
        size_t n = 0;
        for (size_t at = l.find(needle); at != std::string::npos; at = l.find(needle, at + 1)) ++n;
        return n;
    }
    // The last session's WAV file: its header agrees with its size; the sample count.
    size_t wav_samples() const {
        const std::string bytes = test::read_file(home_.root() / ".config/murro/last-session.wav");
        EXPECT_GE(bytes.size(), 44u);
        if (bytes.size() < 44) return 0;
        uint32_t data = 0;
        for (int i = 3; i >= 0; --i) data = (data << 8) | static_cast<unsigned char>(bytes[40 + i]);
        EXPECT_EQ(data + 44, bytes.size());
        return data / 2;
    }

    // Auto-tidy with a key: a first session types its first utterance and is stopped;
    // once its flush (3 s, then a rewrite of its text) is under way, `meanwhile` runs
    // and a second session starts.
    void restart_while_flushing(const Recording& r, const std::function<void()>& meanwhile = {}) {
        Settings settings;
        settings.auto_tidy = true;
        ASSERT_TRUE(save_settings(settings));
        ASSERT_TRUE(store_token("test-key"));
        play(r, false);
        start();
        ASSERT_TRUE(wait_until([&] { return typed(" "); }));
        stop();
        ASSERT_TRUE(wait_until([&] { return service_.flushing.load(); }));
        if (meanwhile) meanwhile();
        start();
    }

    // A stop while the session is still setting up (the keyboard takes its time) with
    // `extra` fields for the capture plugin.
    void stop_during_set_up(const std::string& extra) {
        settle_ = 1500ms;
        Recording r;
        r.silence(8000);
        r.utterance({hello});
        r.silence(16000 * 2);
        play(r, false, extra);
        start();
        std::this_thread::sleep_for(400ms);
        stop();
        ASSERT_TRUE(wait_sessions_done());
        // Never announced, the indicator gone; what it heard before the stop is still
        // typed, and its file holds no chunk, as the loop received none.
        EXPECT_EQ(app_.dictation_states(), (std::vector<std::string>{"starting", "idle"}));
        EXPECT_FALSE(app_.indicator_shown());
        EXPECT_EQ(document(), "hello ");
        EXPECT_EQ(wav_samples(), 0u);
    }

    test::AlsaHome home_;
    TestMainLoop loop_;
    RecordingApp app_;
    test::TypingJournal journal_;
    SlowRunner runner_;
    SlowTextService service_;
    std::chrono::milliseconds settle_{0};
    std::unique_ptr<SessionControl> state_;
};

TEST_F(SessionHarness, UtterancesThenTheEndOfTheAudio) {
    Recording r;
    r.silence(16000);
    r.utterance({hello, world});
    r.utterance({murro_word});
    r.silence(16000);
    play(r, true);
    start();
    ASSERT_TRUE(wait_sessions_done());
    EXPECT_EQ(document(), "hello world murro ");
    // Partial text grew word by word before each utterance was final.
    EXPECT_TRUE(typed("hello"));
    EXPECT_TRUE(typed(" world"));
    EXPECT_NE(log().find("cmd: word=velmora raw=hello world -> text=hello world cmd=none "
                         "caret_ok=true\n"),
              std::string::npos);
    EXPECT_EQ(count("cmd: word=velmora raw=murro -> text=murro cmd=none caret_ok=true\n"), 1u);
    EXPECT_EQ(count("stopped: segments=2 pending=2\n"), 1u) << log();
    EXPECT_EQ(count("debug wav: "), 1u);
    EXPECT_GT(wav_samples(), 0u);
    // The audio ended by itself: the session ends with "idle" and lets go of the caret.
    EXPECT_EQ(app_.dictation_states(), (std::vector<std::string>{"starting", "listening", "idle"}));
    EXPECT_FALSE(session_live().load());
    EXPECT_FALSE(app_.indicator_shown());
}

TEST_F(SessionHarness, StopBeforeSpeech) {
    Recording r;
    r.silence(16000 * 6);
    r.utterance({hello});
    play(r, false);
    start();
    ASSERT_TRUE(
        wait_until([&] { return count("debug wav") == 0 && app_.dictation_states().size() >= 2; }));
    std::this_thread::sleep_for(1s);
    stop();
    ASSERT_TRUE(wait_sessions_done());
    EXPECT_TRUE(journal_.wtype_texts().empty());
    EXPECT_EQ(document(), "");
    EXPECT_EQ(count("stopped: segments=0 pending=0\n"), 1u);
    // Every chunk the loop received is in the file, all of it quiet.
    const size_t n = wav_samples();
    EXPECT_GT(n, 0u);
    EXPECT_LT(n, 16000u * 6);
}

TEST_F(SessionHarness, StopInMidSentence) {
    Recording r;
    r.silence(16000);
    r.utterance({hello});
    // The speaker goes on: loud enough for the voice gate, nothing the recogniser
    // makes words of; the utterance stays open.
    r.tone(world, 16000 * 8, 0.25);
    play(r, false);
    start();
    ASSERT_TRUE(wait_until([&] { return typed("hello"); }));
    stop();
    ASSERT_TRUE(wait_sessions_done());
    EXPECT_EQ(document(), "hello ");
    EXPECT_EQ(count("cmd: word=velmora raw=hello -> text=hello cmd=none caret_ok=true\n"), 1u);
    EXPECT_EQ(app_.dictation_states(), (std::vector<std::string>{"starting", "listening", "idle"}));
}

TEST_F(SessionHarness, StopWhileQuietWithSpeechInTheQueuedTail) {
    Recording r;
    r.silence(16000);
    r.utterance({hello});
    // "world" starts while the session is still busy typing "hello": it is only in the
    // queue when the stop comes.
    r.utterance({world});
    r.silence(16000 * 4);
    play(r, false);
    // Typing the space after "hello" takes 3 s; the user stops meanwhile.
    runner_.hold(" ", 3000ms, [this] { stop(); });
    start();
    ASSERT_TRUE(wait_sessions_done());
    EXPECT_EQ(document(), "hello world ");
    EXPECT_EQ(count("cmd: word=velmora raw=world -> text=world cmd=none caret_ok=true\n"), 1u);
}

TEST_F(SessionHarness, AnUtteranceWithoutTextStaysOpen) {
    Recording r;
    r.silence(16000);
    // A sound the recogniser makes nothing of, 1.6 s of quiet, then a word: one
    // utterance, because an utterance without text does not end.
    r.utterance({hello}, 2);
    r.silence(16000 * 2);
    play(r, true);
    start();
    ASSERT_TRUE(wait_sessions_done());
    EXPECT_EQ(document(), "hello ");
    EXPECT_EQ(count("cmd: "), 1u);
}

TEST_F(SessionHarness, SpeechBeforeListeningIsKeptFromTheBacklog) {
    settle_ = 1500ms;  // the keyboard takes its time: the user is already speaking
    Recording r;
    r.silence(8000);
    r.utterance({hello});
    r.silence(16000 * 2);
    play(r, true);
    start();
    ASSERT_TRUE(wait_sessions_done());
    EXPECT_EQ(count("session: speech already in the startup backlog — keeping "), 1u) << log();
    EXPECT_EQ(document(), "hello ");
}

TEST_F(SessionHarness, AStopDuringSetUp) {
    stop_during_set_up("");
}

// The capture thread falls behind (a busy machine): what the device still held at the
// stop is heard all the same.
TEST_F(SessionHarness, AStopDuringSetUpWithACaptureThreadBehind) {
    stop_during_set_up("poll_delay_ms 120");
}

TEST_F(SessionHarness, SavedSettingsRestartTheSession) {
    ASSERT_TRUE(store_token("test-key"));
    Recording r;
    r.silence(16000);
    r.utterance({hello});
    r.silence(16000 * 6);
    play(r, false);
    start();
    ASSERT_TRUE(wait_until([&] { return typed(" "); }));
    // Saved while the first session records: only the new session tidies its text.
    Settings settings;
    settings.auto_tidy = true;
    ASSERT_TRUE(save_settings(settings));
    restart_dictation_if_recording(*state_, app_);
    ASSERT_TRUE(wait_until([&] { return journal_.wtype_texts().size() >= 4; }));
    stop();
    ASSERT_TRUE(wait_sessions_done());
    EXPECT_EQ(document(), "hello Hello. ");
    EXPECT_EQ(app_.dictation_states(), (std::vector<std::string>{"starting", "listening", "idle",
                                                                 "starting", "listening", "idle"}));
}

TEST_F(SessionHarness, ASecondSessionWaitsForTheFirstToFinishTyping) {
    Recording r;
    r.silence(16000);
    r.utterance({hello});
    r.silence(16000 * 6);
    // The new session hears "hello" while the old one is still flushing, and must not
    // type into the middle of its rewrite.
    ASSERT_NO_FATAL_FAILURE(restart_while_flushing(r));
    ASSERT_TRUE(wait_until([&] { return journal_.wtype_texts().size() >= 4; }, 30s));
    std::this_thread::sleep_for(1s);
    stop();
    ASSERT_TRUE(wait_sessions_done());
    // Each session's text was rewritten by its own flush, in place; typed into the middle
    // of the first rewrite, the second "hello" would have been selected and replaced.
    EXPECT_EQ(document(), "Hello. Hello. ");
}

TEST_F(SessionHarness, AFlushAnsweredAfterTheNewSessionTypedIsDropped) {
    // The new session stops waiting for its turn long before the old flush answers.
    DictationHooks hooks = state_->hooks();
    hooks.env.typing_turn_wait = 200ms;
    state_ = std::make_unique<SessionControl>(std::move(hooks));

    Recording r;
    r.silence(16000);
    r.utterance({hello});
    r.utterance({world});
    r.utterance({murro_word});
    r.silence(16000 * 6);
    // The old session's answer comes once the new session has typed all its words:
    // replacing by counting from the end would now hit them.
    service_.answer_when = [&] { wait_until([&] { return typed("murro"); }, 30s); };
    ASSERT_NO_FATAL_FAILURE(restart_while_flushing(r));
    ASSERT_TRUE(wait_until([&] { return typed("murro"); }, 30s));
    ASSERT_TRUE(wait_until([&] { return !service_.flushing.load(); }, 30s));
    stop();
    ASSERT_TRUE(wait_sessions_done());
    // The old answer is dropped; the new session's own flush rewrites its own words.
    EXPECT_EQ(document(), "hello Hello. ");
    EXPECT_EQ(count("replace: DROPPED — the text we typed is no longer tracked\n"), 1u);
    EXPECT_EQ(count("session: the previous session is still typing — typing anyway\n"), 1u);
    EXPECT_EQ(runner_.most_at_once(), 1);
}

// Sessions whose pending text goes to the web service: the real text services against
// the loopback HTTPS stand-in, which answers with scripted replies.
std::string chat(const std::string& text_json) {
    return R"({"data":{"messages":[{"text":)" + text_json + "}]}}";
}
std::string tidied(const std::string& clean, const std::string& tone) {
    return chat(nlohmann::json(nlohmann::json{{"clean", clean}, {"tone", tone}}.dump()).dump());
}
std::string plain(const std::string& text) {
    return chat(nlohmann::json(text).dump());
}

class ServiceSessions : public SessionHarness {
  protected:
    void SetUp() override {
        SessionHarness::SetUp();
        test::clear_proxy_env();
        site_ = stand_in_.site();
        BatchHooks hooks;
        hooks.emit = [this](std::string_view event, std::string payload) {
            {
                std::lock_guard lock(emitters_mu_);
                emitters_.push_back(std::this_thread::get_id());
            }
            app_.emit(event, std::move(payload));
        };
        hooks.recording = [this] { return is_recording(*state_); };
        hooks.site = &site_;
        hooks.flush_bound = 8s;
        text_service_ = std::make_unique<BatchTextService>(std::move(hooks));
        state_->set_text_service(text_service_.get());
    }
    ~ServiceSessions() override {
        // The sessions and their batches end before the service they use goes.
        cancel_dictation(*state_, app_);
        wait_until([&] { return state_->core()->live_threads.load() == 0; }, 60s);
        stand_in_.release_stalls();
    }

    static void use(bool auto_tidy, std::string translate_to, uint64_t batch_chars = 180) {
        Settings settings;
        settings.auto_tidy = auto_tidy;
        settings.translate_to = std::move(translate_to);
        settings.tidy_batch_chars = batch_chars;
        ASSERT_TRUE(save_settings(settings));
    }
    // One utterance ("hello world"), then the audio ends and so does the session.
    void play_one_utterance() {
        Recording r;
        r.silence(16000);
        r.utterance({hello, world});
        r.silence(16000);
        play(r, true);
    }
    std::vector<std::string> chat_bodies() const {
        std::vector<std::string> out;
        for (const auto& q : stand_in_.requests_to("/api/v1/chat/next")) out.push_back(q.body);
        return out;
    }
    void reset() {
        ASSERT_TRUE(wait_sessions_done());
        journal_.clear();
        app_.clear();
        std::filesystem::remove(home_.log_file());
    }

    std::mutex emitters_mu_;
    std::vector<std::thread::id> emitters_;  // the thread of every event the service sent
    test::ServiceStandIn stand_in_;
    ServiceSite site_;
    std::unique_ptr<BatchTextService> text_service_;
};

TEST_F(ServiceSessions, TheFlushAtTheEndOfASession) {
    using test::Reply;
    struct Case {
        std::string name;
        bool auto_tidy;
        std::string translate_to;
        bool signed_in;
        std::vector<Reply> replies;
        std::vector<std::string> states;  // between "listening" and the session's "idle"
        std::string document;
        std::string log_line;
    };
    const std::string raw = "hello world ";
    const std::vector<Case> cases = {
        {"tidy",
         true,
         "",
         true,
         {Reply::json(tidied("Hello, world.", "calm"))},
         {"tidying", "listening"},
         "Hello, world. ",
         ""},
        {"translate then tidy",
         true,
         " de ",
         true,
         {Reply::json(plain("Hallo Welt")), Reply::json(tidied("Hallo, Welt!", "warm"))},
         {"translating", "tidying", "listening"},
         "Hallo, Welt! ",
         ""},
        {"translate only",
         false,
         "de",
         true,
         {Reply::json(plain("Hallo Welt"))},
         {"translating", "listening"},
         "Hallo Welt ",
         ""},
        {"translation refused",
         true,
         "de",
         true,
         {Reply::json(plain("Error: quota exceeded"))},
         {"translating", "listening"},
         raw,
         "flush FAILED: translate flow returned an error reply: Error: quota exceeded\n"},
        {"tidy fails",
         true,
         "",
         true,
         {Reply::status_only(500)},
         {"tidying", "listening"},
         raw,
         "flush FAILED: "},
        {"tidy unusable",
         true,
         "",
         true,
         {Reply::json(plain("Sorry, I can't do that."))},
         {"tidying", "listening"},
         raw,
         ""},
        {"service stalls",
         true,
         "",
         true,
         {Reply::stalled()},
         {"tidying", "listening"},
         raw,
         "flush FAILED: "},
        {"not signed in", true, "", false, {}, {}, raw, "flush: skipped — not signed in\n"},
        {"nothing wanted", false, "   ", true, {}, {}, raw, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use(c.auto_tidy, c.translate_to);
        if (c.signed_in) {
            ASSERT_TRUE(store_token("test-key"));
        } else {
            delete_token();
        }
        stand_in_.script("/api/v1/chat/next", c.replies);
        const size_t before = stand_in_.requests().size();
        play_one_utterance();
        start();
        ASSERT_TRUE(wait_sessions_done());
        EXPECT_EQ(document(), c.document);
        std::vector<std::string> states = {"starting", "listening"};
        states.insert(states.end(), c.states.begin(), c.states.end());
        states.push_back("idle");
        EXPECT_EQ(app_.dictation_states(), states);
        // The case's log line once, or no flush line at all.
        EXPECT_EQ(count(c.log_line.empty() ? "flush" : c.log_line), c.log_line.empty() ? 0u : 1u)
            << log();
        const auto sent = stand_in_.requests();
        EXPECT_EQ(sent.size() - before, c.replies.size());
        for (size_t i = before; i < sent.size(); ++i) {
            EXPECT_EQ(sent[i].header("authorization"), "Bearer test-key");
            if (i == before) {
                EXPECT_NE(sent[i].body.find("hello world"), std::string::npos);
            }
        }
        EXPECT_EQ(log().find("test-key"), std::string::npos);
        stand_in_.release_stalls();
        reset();
    }
}

TEST_F(ServiceSessions, AutoTidyBatchesReplaceTheTypedTextWhileDictating) {
    // "hello world" is a batch of its own at once; "murro" stays below the size and is
    // flushed when the audio ends.
    use(true, "", 11);
    ASSERT_TRUE(store_token("test-key"));
    stand_in_.script("/api/v1/chat/next", {test::Reply::json(tidied("Hello, world.", "calm")),
                                           test::Reply::json(tidied("Murro!", "bold"))});
    Recording r;
    r.silence(16000);
    r.utterance({hello, world});
    r.silence(16000 * 3);
    r.utterance({murro_word});
    r.silence(16000);
    play(r, true);
    start();
    ASSERT_TRUE(wait_sessions_done());
    EXPECT_EQ(document(), "Hello, world. Murro! ");
    const auto payloads = app_.dictation_payloads();
    ASSERT_EQ(app_.dictation_states(),
              (std::vector<std::string>{"starting", "listening", "tidying", "tidied", "tidying",
                                        "listening", "idle"}));
    EXPECT_EQ(payloads[3], R"({"state":"tidied","tone":"calm"})");
    EXPECT_EQ(payloads[4], R"({"state":"tidying"})");
    EXPECT_EQ(payloads[5], R"({"state":"listening"})");
    const auto bodies = chat_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_NE(bodies[0].find(R"("userInput":"hello world\n\n)"), std::string::npos) << bodies[0];
    EXPECT_NE(bodies[1].find(R"("userInput":"murro\n\n)"), std::string::npos) << bodies[1];
    for (const auto& q : stand_in_.requests()) EXPECT_EQ(q.header("x-murro-lang"), "en");
}

TEST_F(ServiceSessions, ABatchThatEndsAfterAStopIsNotApplied) {
    use(true, "", 11);
    ASSERT_TRUE(store_token("test-key"));
    stand_in_.script("/api/v1/chat/next",
                     {test::Reply::json_after(3s, tidied("Hello, world.", "calm"))});
    Recording r;
    r.silence(16000);
    r.utterance({hello, world});
    r.silence(16000 * 8);
    play(r, false);
    start();
    ASSERT_TRUE(stand_in_.wait_for_requests(1, 30s));
    stop();
    ASSERT_TRUE(wait_sessions_done());
    // The stop's "idle", then the batch's own closing state once it is answered.
    ASSERT_TRUE(wait_until([&] { return app_.dictation_states().size() >= 5; }));
    loop_.sync();
    EXPECT_EQ(app_.dictation_states(),
              (std::vector<std::string>{"starting", "listening", "tidying", "idle", "idle"}));
    EXPECT_EQ(document(), "hello world ");
    EXPECT_EQ(stand_in_.requests().size(), 1u);
}

TEST_F(ServiceSessions, ASessionStartedDuringTheLastOnesFlush) {
    use(true, "");
    ASSERT_TRUE(store_token("test-key"));
    // The first session's flush takes 3 s; the second's is answered at once.
    stand_in_.script("/api/v1/chat/next", {test::Reply::json_after(3s, tidied("Hello.", "a")),
                                           test::Reply::json(tidied("Hi.", "b"))});
    Recording r;
    r.silence(16000);
    r.utterance({hello});
    r.silence(16000 * 6);
    play(r, false);
    start();
    ASSERT_TRUE(wait_until([&] { return typed(" "); }));
    stop();
    ASSERT_TRUE(stand_in_.wait_for_requests(1, 30s));
    start();
    // Both sessions have typed their words, and the first has rewritten its own.
    ASSERT_TRUE(wait_until([&] { return journal_.wtype_texts().size() >= 5; }, 30s));
    stop();
    ASSERT_TRUE(wait_sessions_done());
    EXPECT_EQ(document(), "Hello. Hi. ");
    // The old session's flush ended while the new one was recording: "listening".
    EXPECT_EQ(app_.dictation_states(),
              (std::vector<std::string>{"starting", "listening", "idle", "tidying", "starting",
                                        "listening", "listening", "idle", "tidying", "idle"}));
}

// The flush before "enter" runs in the loop turn that heard the command, on its thread:
// the text is replaced first, then Enter goes to the application.
TEST_F(ServiceSessions, TheFlushBeforeEnter) {
    Settings settings;
    settings.auto_tidy = true;
    ASSERT_TRUE(store_token("test-key"));
    stand_in_.script("/api/v1/chat/next", {test::Reply::json(tidied("Hello there.", "calm"))});
    session_live().store(true);
    auto [tx, rx] = make_channel<SegmentReplacement>();
    auto context =
        open_session_context(settings, std::move(tx), *text_service_,
                             test::recording_typing_deps(journal_, runner_, session_live()));
    ASSERT_TRUE(context) << context.error().message;
    apply_final_text(*context, "hello there velmora enter");
    // Nothing pending: Enter at once, with no request.
    apply_final_text(*context, "velmora enter");
    close_session_context(*context);
    session_live().store(false);
    EXPECT_EQ(document(), "Hello there. \n\n");
    EXPECT_EQ(stand_in_.requests().size(), 1u);
    loop_.sync();
    EXPECT_EQ(app_.dictation_states(), (std::vector<std::string>{"tidying", "idle"}));
    // The flush ran on the thread that asked for it (the session thread), not on a worker.
    std::lock_guard lock(emitters_mu_);
    EXPECT_EQ(emitters_, (std::vector<std::thread::id>(2, std::this_thread::get_id())));
}

// Voice commands and the lone full stop, spoken at the end of whole sessions: what the
// user sees afterwards, the keys pressed and the log lines the session wrote.
struct CommandRow {
    const char* name;
    const char* speak_language;
    std::vector<std::vector<test::ToneWord>> utterances;
    std::string document;
    std::vector<std::string> log_lines;  // each exactly once
    size_t enter_presses = 0;
    bool shift_enter = false;
    bool ends_by_voice = false;  // the "stop" command ends the session before the audio does
};

class VoiceCommandRows : public SessionHarness, public ::testing::WithParamInterface<CommandRow> {};

TEST_P(VoiceCommandRows, SpokenAtTheEndOfAnUtterance) {
    const CommandRow& row = GetParam();
    Settings settings;
    settings.speak_language = row.speak_language;
    ASSERT_TRUE(save_settings(settings));
    Recording r;
    r.silence(16000);
    for (const auto& words : row.utterances) r.utterance(words);
    r.silence(16000 * 2);
    // After the recording the device fails (the session ends by itself), unless the
    // session has to stop on its own word first: then it delivers quiet.
    play(r, !row.ends_by_voice);
    start();
    ASSERT_TRUE(wait_sessions_done());
    EXPECT_EQ(document(), row.document) << log();
    for (const auto& line : row.log_lines)
        EXPECT_EQ(count(line + "\n"), 1u) << line << "\n" << log();
    EXPECT_EQ(journal_.presses(KEY_ENTER), row.enter_presses);
    EXPECT_EQ(journal_.presses(KEY_LEFTSHIFT), row.shift_enter ? 1u : 0u);
    EXPECT_EQ(app_.dictation_states(), (std::vector<std::string>{"starting", "listening", "idle"}));
    EXPECT_FALSE(session_live().load());
}

const CommandRow kCommandRows[] = {
    {"Delete",
     "en",
     {{hello}, {world, velmora, delete_word}},
     "hello ",
     {"cmd: word=velmora raw=world velmora delete -> text=world cmd=delete caret_ok=true",
      "remove: backspacing 6 chars", "stopped: segments=1 pending=1"}},
    {"DeleteAll",
     "en",
     {{hello}, {world}, {velmora, delete_word, all}},
     "",
     {"cmd: word=velmora raw=velmora delete all -> text= cmd=deleteall caret_ok=true",
      "clear all: backspacing 12 chars (2 sentences + live line)",
      "stopped: segments=0 pending=0"}},
    {"Enter",
     "en",
     {{hello, velmora, send}},
     "hello \n",
     {"cmd: word=velmora raw=hello velmora send -> text=hello cmd=enter caret_ok=true",
      "stopped: segments=0 pending=1"},
     1},
    {"Newline",
     "en",
     {{hello, velmora, new_word, line}, {world}},
     "hello \nworld ",
     {"cmd: word=velmora raw=hello velmora new line -> text=hello cmd=newline caret_ok=true",
      "stopped: segments=1 pending=2"},
     1,
     true},
    // Spoken words after "stop" are not heard: the session has ended.
    {"Stop",
     "en",
     {{hello, velmora, stop_word}, {world}},
     "hello ",
     {"cmd: word=velmora raw=hello velmora stop -> text=hello cmd=stop caret_ok=true",
      "stopped: segments=1 pending=1"},
     0,
     false,
     true},
    // An utterance heard as "." ends like any other, with nothing left to type.
    {"FullStop",
     "en",
     {{full_stop}, {hello}},
     "hello ",
     {"cmd: word=velmora raw= -> text= cmd=none caret_ok=true",
      "cmd: word=velmora raw=hello -> text=hello cmd=none caret_ok=true",
      "stopped: segments=1 pending=1"}},
    {"GermanDeleteAll",
     "de",
     {{hello}, {velmora, alles, loeschen}},
     "",
     {"cmd: word=velmora raw=velmora alles löschen -> text= cmd=deleteall caret_ok=true",
      "clear all: backspacing 6 chars (1 sentences + live line)"}},
    // The German phrase means nothing to an English session: it is typed.
    {"GermanPhraseInEnglish",
     "en",
     {{velmora, alles, loeschen}},
     "velmora alles löschen ",
     {"cmd: word=velmora raw=velmora alles löschen -> text=velmora alles löschen cmd=none "
      "caret_ok=true"}},
};

INSTANTIATE_TEST_SUITE_P(Commands, VoiceCommandRows, ::testing::ValuesIn(kCommandRows),
                         [](const auto& row) { return std::string(row.param.name); });

// Hebrew sessions and translation mode on real whisper.cpp with crafted models, whose
// greedy output is a chosen text for any audio. The pass bodies are the real ones,
// wrapped so a test can hold a finished pass's answer back, give a pass another crafted
// model, or have it throw. A held answer makes the order of events the test's choice,
// however long whisper.cpp takes on a busy machine; so does a recording that waits for
// an interim answer before the utterance ends.
struct PassControl {
    std::mutex mu;
    std::condition_variable cv;
    // By the final pass's number in the test (0 = the first).
    std::map<int, fs::path> final_model;
    // Answered with this text at once, without a whisper.cpp run: a pass started at the
    // stop that must answer within the stop's bound on any machine.
    std::map<int, std::string> final_answer;
    std::set<int> final_hold;    // answered only once released
    std::set<int> final_throws;  // as whisper.cpp may on an allocation failure
    std::set<int> released;
    bool release_all = false;
    // By utterance number: interim passes answered only once the utterance has ended (its
    // final pass has started), too late for a draft.
    std::set<uint64_t> interim_late;
    std::set<uint64_t> interims_answered;
    int interims_started = 0;
    int finals_started = 0;
    int finals_running = 0;
    int most_finals_running = 0;
    int finals_holding = 0;
    int finals_done = 0;
    int translates = 0;
    int translate_finals = 0;
    std::atomic<int> bodies_running{0};

    void release(int n) {
        std::lock_guard lock(mu);
        released.insert(n);
        cv.notify_all();
    }
    void release_everything() {
        std::lock_guard lock(mu);
        release_all = true;
        cv.notify_all();
    }
};

WhisperPassBodies controlled_bodies(const std::shared_ptr<PassControl>& c) {
    WhisperPassBodies b = real_whisper_pass_bodies();
    b.interim = [c, real = b.interim](std::vector<float> audio, uint64_t utterance) {
        ++c->bodies_running;
        {
            std::lock_guard lock(c->mu);
            ++c->interims_started;
        }
        InterimResult r = real(std::move(audio), utterance);
        {
            std::unique_lock lock(c->mu);
            if (c->interim_late.contains(utterance)) {
                c->cv.wait(lock, [&] {
                    return c->release_all || c->finals_started > static_cast<int>(utterance);
                });
            }
            c->interims_answered.insert(utterance);
            c->cv.notify_all();
        }
        --c->bodies_running;
        return r;
    };
    b.final_pass = [c, real = b.final_pass](std::vector<float> audio,
                                            std::optional<uint64_t> target) {
        ++c->bodies_running;
        int n = 0;
        std::optional<fs::path> model;
        std::optional<std::string> answer;
        {
            std::lock_guard lock(c->mu);
            n = c->finals_started++;
            c->cv.notify_all();
            c->most_finals_running = std::max(c->most_finals_running, ++c->finals_running);
            if (auto it = c->final_model.find(n); it != c->final_model.end()) model = it->second;
            if (auto it = c->final_answer.find(n); it != c->final_answer.end()) answer = it->second;
        }
        PassResult r =
            answer  ? PassResult{target, *answer, {}}
            : model ? PassResult{target,
                                 transcribe_whisper(*model, "he", false, true, audio).value_or(""),
                                 {}}
                    : real(std::move(audio), target);
        bool throws = false;
        {
            std::unique_lock lock(c->mu);
            if (c->final_hold.contains(n)) {
                ++c->finals_holding;
                c->cv.wait(lock, [&] { return c->release_all || c->released.contains(n); });
                --c->finals_holding;
            }
            throws = c->final_throws.contains(n);
            --c->finals_running;
            ++c->finals_done;
        }
        --c->bodies_running;
        if (throws) throw std::bad_alloc();
        return r;
    };
    b.translate = [c, real = b.translate](std::string language, std::vector<float> audio,
                                          uint64_t segment) {
        ++c->bodies_running;
        {
            std::lock_guard lock(c->mu);
            ++c->translates;
        }
        PassResult r = real(std::move(language), std::move(audio), segment);
        --c->bodies_running;
        return r;
    };
    b.translate_final = [c, real = b.translate_final](std::string_view language,
                                                      std::span<const float> audio) {
        {
            std::lock_guard lock(c->mu);
            ++c->translate_finals;
        }
        return real(language, audio);
    };
    return b;
}

class WhisperSessions : public SessionHarness {
  protected:
    WhisperSessions()
        : control_(std::make_shared<PassControl>()), passes_(controlled_bodies(control_)) {}

    void SetUp() override {
        SessionHarness::SetUp();
        state_->set_whisper_side(&passes_);
    }
    ~WhisperSessions() override {
        // Passes still running outlive their session: let them finish before the home goes.
        control_->release_everything();
        cancel_dictation(*state_, app_);
        wait_until([&] { return state_->core()->live_threads.load() == 0; }, 60s);
        wait_until([&] { return control_->bodies_running.load() == 0; }, 120s);
    }

    // The crafted models under the names the passes look for.
    void models(const std::string& small, const std::string& hebrew) {
        const fs::path dir = home_.data() / "models";
        fs::create_directories(dir);
        fs::copy_file(kCrafted / small, dir / "ggml-small.bin");
        fs::copy_file(kCrafted / hebrew, dir / "ggml-ivrit-turbo.bin");
    }
    static void speak(const std::string& language, const std::string& translate_to = "") {
        Settings settings;
        settings.speak_language = language;
        settings.translate_to = translate_to;
        ASSERT_TRUE(save_settings(settings));
    }
    // Loud speech (for the Hebrew path's fixed threshold) for `seconds`, then quiet.
    static void say(Recording& r, double seconds, double quiet_after) {
        r.tone(hello, static_cast<size_t>(seconds * 16000));
        r.silence(static_cast<size_t>(quiet_after * 16000));
    }
    // Plays `r` from the moment the session listens (start() waits for that), so that
    // every utterance reaches it live. A set-up slower than the recording's lead-in (a
    // loaded machine) would otherwise take the first utterances in at once as the startup
    // backlog: the transducer hears a backlog as one utterance, and the Hebrew path cuts
    // it too soon after the set-up for an interim pass.
    void play_live(const Recording& r, bool end_with_error, const std::string& extra = "") {
        begin_ = home_.path("begin-" + std::to_string(++cues_));
        play(r, end_with_error, "start_when \"" + begin_.string() + "\" " + extra);
    }
    // Plays `r` live, stopping after `seconds` until release_when_answered lets it go on
    // (a held recording that began before the session listened could wait for an interim
    // pass that no later chunk would ever start).
    void play_held(const Recording& r, bool end_with_error, double seconds) {
        cue_ = home_.path("cue-" + std::to_string(cues_ + 1));
        play_live(r, end_with_error,
                  "hold_after " + std::to_string(static_cast<size_t>(seconds * 16000)) +
                      " hold_until \"" + cue_.string() + "\"");
    }
    // Starts the session; a live recording begins once it announces "listening".
    void start() {
        SessionHarness::start();
        if (begin_.empty()) return;
        const bool listening = wait_until(
            [&] {
                for (const auto& s : app_.dictation_states())
                    if (s == "listening") return true;
                return false;
            },
            120s);
        EXPECT_TRUE(listening) << log();
        test::write_file(std::exchange(begin_, {}), "");
    }
    // Once an interim pass of `utterance` has answered, the held recording goes on: the
    // utterance cannot end before its interim text is ready, however slow the pass.
    bool release_when_answered(uint64_t utterance) {
        const bool answered = wait_until(
            [&] {
                std::lock_guard lock(control_->mu);
                return control_->interims_answered.contains(utterance);
            },
            120s);
        test::write_file(cue_, "");
        return answered;
    }
    int control(const std::function<int(PassControl&)>& read) {
        std::lock_guard lock(control_->mu);
        return read(*control_);
    }
    bool document_becomes(const std::string& text) {
        return wait_until([&] { return document() == text; }, 120s);
    }

    inline static const fs::path kCrafted = MURRO_WHISPER_TEST_MODELS;
    fs::path cue_;
    fs::path begin_;  // the live recording's start, until it is written
    int cues_ = 0;
    std::shared_ptr<PassControl> control_;
    WhisperSession passes_;
};

TEST_F(WhisperSessions, InterimTextIsTypedThenReplacedByTheFinalText) {
    models("hebrew-small.bin", "hebrew-final.bin");
    speak("he");
    // The second, short utterance ends before its interim pass answers: nothing is typed
    // for it until its final pass answers.
    control_->interim_late = {1};
    Recording r;
    r.silence(16000);
    say(r, 3.5, 1.0);
    say(r, 0.2, 60.0);
    play_held(r, false, 4.5);
    start();
    ASSERT_TRUE(release_when_answered(0)) << log();
    ASSERT_TRUE(document_becomes("שלום עולם שלום עולם ")) << document() << "\n" << log();
    stop();
    ASSERT_TRUE(wait_sessions_done());
    EXPECT_TRUE(typed("שלום")) << log();
    EXPECT_EQ(count("cmd: word=velmora raw=שלום -> text=שלום cmd=none caret_ok=true\n"), 1u)
        << log();
    EXPECT_EQ(count("cmd: word=velmora raw=שלום עולם -> text=שלום עולם cmd=none "
                    "caret_ok=true\n"),
              1u)
        << log();
    // The first utterance: 3.5 s of speech and the 0.6 s of quiet that ended it.
    EXPECT_EQ(count("hebrew: 4.1s audio -> "), 1u) << log();
    EXPECT_EQ(count("s correct: שלום עולם\n"), 2u) << log();
    EXPECT_EQ(count("stopped: segments=2 pending=2\n"), 1u) << log();
    EXPECT_EQ(count("debug wav"), 0u);
    EXPECT_EQ(app_.dictation_states(), (std::vector<std::string>{"starting", "listening", "idle"}));
}

TEST_F(WhisperSessions, FinalTextsKeepUtteranceOrderAndAtMostTwoPassesRun) {
    // Interim passes give no text (the small model's only segment is not UTF-8), so every
    // final text is typed as new text, which is where its order shows.
    models("invalid-utf8.bin", "hebrew-final.bin");
    speak("he");
    control_->final_hold = {0, 1};
    control_->final_model = {{1, kCrafted / "english.bin"}, {2, kCrafted / "hebrew-small.bin"}};
    Recording r;
    r.silence(16000);
    say(r, 0.8, 0.8);
    say(r, 0.8, 0.8);
    say(r, 0.8, 60.0);
    play(r, false);
    start();
    // Two passes answered and held; the third utterance ends meanwhile (about 5.6 s
    // into the recording) and its pass waits for a free slot.
    ASSERT_TRUE(wait_until(
        [&] { return control([](PassControl& p) { return p.finals_holding; }) == 2; }, 120s));
    std::this_thread::sleep_for(6s);
    EXPECT_EQ(control([](PassControl& p) { return p.finals_started; }), 2);
    EXPECT_EQ(document(), "");
    control_->release(0);
    // The third pass runs and answers, but waits for the second.
    ASSERT_TRUE(wait_until(
        [&] { return control([](PassControl& p) { return p.finals_done; }) == 2; }, 120s));
    ASSERT_TRUE(document_becomes("שלום עולם "));
    std::this_thread::sleep_for(500ms);
    EXPECT_EQ(document(), "שלום עולם ");
    control_->release(1);
    ASSERT_TRUE(document_becomes("שלום עולם hello world שלום ")) << document() << "\n" << log();
    EXPECT_EQ(control([](PassControl& p) { return p.most_finals_running; }), 2);
    stop();
    ASSERT_TRUE(wait_sessions_done());
}

TEST_F(WhisperSessions, TheStopWaitsForFinalPassesUpToFourSeconds) {
    struct Case {
        bool release_at_stop;  // else only once the session has ended
        bool throws;
        std::string document;
    };
    const Case cases[] = {
        {true, false, "שלום עולם "},
        // Answered too late: the interim text stays, and the session did not wait for it.
        {false, false, "שלום "},
        // A pass that throws is a failed pass: no text.
        {true, true, "שלום "},
    };
    models("hebrew-small.bin", "hebrew-final.bin");
    speak("he");
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.release_at_stop << c.throws);
        journal_.clear();
        app_.clear();
        int n = 0;
        {
            std::lock_guard lock(control_->mu);
            n = control_->finals_started;
            control_->final_hold = {n};
            if (c.throws) control_->final_throws = {n};
            control_->interims_answered.clear();
        }
        Recording r;
        r.silence(16000);
        say(r, 3.0, 60.0);
        play_held(r, false, 4.0);
        start();
        ASSERT_TRUE(release_when_answered(0)) << log();
        ASSERT_TRUE(document_becomes("שלום ")) << log();
        ASSERT_TRUE(wait_until(
            [&] { return control([](PassControl& p) { return p.finals_holding; }) == 1; }, 120s));
        stop();
        if (c.release_at_stop) control_->release(n);
        ASSERT_TRUE(wait_sessions_done());
        control_->release(n);
        EXPECT_EQ(document(), c.document) << log();
        ASSERT_TRUE(wait_until([&] { return control_->bodies_running.load() == 0; }, 120s));
    }
}

// No interim text reached the utterance before the stop: its words exist only in its
// final pass, which is waited for past the four seconds rather than lost.
TEST_F(WhisperSessions, AnUtteranceWithNothingOnScreenOutwaitsTheStopBound) {
    models("hebrew-small.bin", "hebrew-final.bin");
    speak("he");
    {
        std::lock_guard lock(control_->mu);
        control_->final_hold = {0};
        control_->interim_late = {0};
    }
    Recording r;
    r.silence(16000);
    say(r, 3.0, 60.0);
    play(r, false);
    start();
    ASSERT_TRUE(wait_until(
        [&] { return control([](PassControl& p) { return p.finals_holding; }) == 1; }, 120s));
    EXPECT_EQ(document(), "");
    stop();
    std::this_thread::sleep_for(kPassWait + 1500ms);
    control_->release(0);
    ASSERT_TRUE(wait_sessions_done());
    EXPECT_EQ(document(), "שלום עולם ") << log();
    ASSERT_TRUE(wait_until([&] { return control_->bodies_running.load() == 0; }, 120s));
}

TEST_F(WhisperSessions, AVoiceCommandInTheInterimTextActsOnce) {
    // Both models hear "שלום velmora send": the interim text types "שלום" and presses
    // Enter; the final pass of the same words would do both again.
    models("hebrew-send.bin", "hebrew-send.bin");
    speak("he");
    Recording r;
    r.silence(16000);
    say(r, 3.0, 3.0);
    play_held(r, true, 4.0);
    start();
    ASSERT_TRUE(release_when_answered(0)) << log();
    ASSERT_TRUE(wait_sessions_done());
    EXPECT_EQ(document(), "שלום \n") << log();
    EXPECT_EQ(journal_.presses(KEY_ENTER), 1u);
    EXPECT_EQ(control([](PassControl& p) { return p.finals_started; }), 0);
    EXPECT_EQ(count("cmd: word=velmora raw=שלום velmora send -> text=שלום cmd=enter "
                    "caret_ok=true\n"),
              1u)
        << log();
}

TEST_F(WhisperSessions, TranslationModeReplacesEachTypedUtteranceWithEnglish) {
    // ggml-small.bin translates everything to "good morning".
    models("translation.bin", "hebrew-final.bin");
    speak("fr", "en");
    Recording r;
    r.silence(16000);
    // A voice command: nothing typed, nothing to translate.
    r.utterance({velmora, new_word, line});
    r.utterance({hello, world});
    // Only in the queue when the stop comes (the user stops while the space after
    // "hello world" is being typed): recognised and translated at the stop, on the
    // session thread.
    r.utterance({murro_word});
    r.silence(16000 * 4);
    play_live(r, false);
    runner_.hold(" ", 3000ms, [this] { stop(); });
    start();
    ASSERT_TRUE(wait_sessions_done());
    EXPECT_EQ(document(), "\ngood morning good morning ") << log();
    EXPECT_TRUE(typed("hello"));
    EXPECT_TRUE(typed("murro"));
    EXPECT_EQ(control([](PassControl& p) { return p.translates; }), 1);
    EXPECT_EQ(control([](PassControl& p) { return p.translate_finals; }), 1);
    EXPECT_EQ(count("hebrew: "), 0u);
}

TEST_F(WhisperSessions, TheStopRightAfterSpeakingKeepsTheSentence) {
    // The user stops while still speaking, or within the quiet that would end the
    // utterance: the open utterance and the audio still queued get their final pass. The
    // interim answer that came in just before the stop is the draft the user keeps when
    // that pass misses the stop's bound. The pass in time answers without a whisper.cpp
    // run: a real one starts at the stop, and on a loaded processor it can take longer
    // than the bound (the draft stays then, as the second case shows).
    struct Case {
        bool final_in_time;
        std::string document;
    };
    const Case cases[] = {{true, "שלום עולם "}, {false, "שלום "}};
    models("hebrew-small.bin", "hebrew-final.bin");
    speak("he");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.final_in_time);
        journal_.clear();
        app_.clear();
        int n = 0;
        {
            std::lock_guard lock(control_->mu);
            n = control_->finals_started;
            if (c.final_in_time) {
                control_->final_answer = {{n, "שלום עולם"}};
            } else {
                control_->final_hold = {n};
            }
            control_->interims_answered.clear();
            control_->interims_started = 0;
        }
        Recording r;
        r.silence(16000);
        say(r, 8.0, 60.0);
        play_held(r, false, 2.0);
        start();
        // The session has the first interim answer once a second pass has started; the
        // user is still speaking.
        ASSERT_TRUE(release_when_answered(0)) << log();
        ASSERT_TRUE(wait_until(
            [&] { return control([](PassControl& p) { return p.interims_started; }) >= 2; }, 120s));
        stop();
        ASSERT_TRUE(wait_sessions_done());
        control_->release(n);
        EXPECT_EQ(document(), c.document) << log();
        // One final pass for the utterance, started at the stop.
        EXPECT_EQ(control([](PassControl& p) { return p.finals_started; }), n + 1);
        EXPECT_EQ(app_.dictation_states(),
                  (std::vector<std::string>{"starting", "listening", "idle"}));
        ASSERT_TRUE(wait_until([&] { return control_->bodies_running.load() == 0; }, 120s));
    }
}

TEST_F(WhisperSessions, SpeechFromTheFirstSampleIsKept) {
    settle_ = 1500ms;  // the keyboard takes its time: the user is already speaking
    models("hebrew-small.bin", "hebrew-final.bin");
    speak("he");
    Recording r;
    say(r, 1.0, 60.0);
    play(r, false);
    start();
    ASSERT_TRUE(document_becomes("שלום עולם ")) << document() << "\n" << log();
    stop();
    ASSERT_TRUE(wait_sessions_done());
    // All of it: the second of speech and the quiet that ended it.
    EXPECT_EQ(count("hebrew: 1.6s audio -> "), 1u) << log();
}

TEST_F(WhisperSessions, ALaterInterimTextWaitsForTheUtteranceBeforeIt) {
    // The first utterance ends before its interim pass answers: nothing is typed for it
    // until its final pass answers. The second one's interim text must not be typed in
    // front of it meanwhile.
    models("hebrew-small.bin", "hebrew-final.bin");
    speak("he");
    control_->interim_late = {0};
    control_->final_hold = {0, 1};
    control_->final_model = {{0, kCrafted / "english.bin"}};
    Recording r;
    r.silence(16000);
    say(r, 0.8, 0.8);
    // Its interim passes start once the first one's has answered.
    say(r, 6.0, 60.0);
    play_held(r, false, 8.6);
    start();
    ASSERT_TRUE(release_when_answered(1)) << log();
    ASSERT_TRUE(wait_until(
        [&] { return control([](PassControl& p) { return p.finals_holding; }) == 2; }, 120s));
    EXPECT_EQ(document(), "");
    control_->release(0);
    // The first final text, then the second utterance's interim text behind it.
    ASSERT_TRUE(document_becomes("hello world שלום ")) << document() << "\n" << log();
    control_->release(1);
    ASSERT_TRUE(document_becomes("hello world שלום עולם ")) << document() << "\n" << log();
    stop();
    ASSERT_TRUE(wait_sessions_done());
    EXPECT_EQ(document(), "hello world שלום עולם ");
}

TEST_F(WhisperSessions, AHebrewModelThatFailsToLoadEndsTheSession) {
    models("hebrew-small.bin", "corrupt.bin");
    speak("he");
    Recording r;
    r.silence(16000);
    say(r, 3.0, 60.0);
    play_held(r, false, 4.0);
    start();
    ASSERT_TRUE(release_when_answered(0)) << log();
    ASSERT_TRUE(wait_sessions_done());
    // The interim text stays; the user is told which file failed.
    EXPECT_EQ(document(), "שלום ") << log();
    EXPECT_EQ(app_.dictation_states(),
              (std::vector<std::string>{"starting", "listening", "error", "idle"}));
    const std::string file = (home_.data() / "models/ggml-ivrit-turbo.bin").string();
    ASSERT_EQ(app_.dictation_payloads().size(), 4u);
    EXPECT_EQ(nlohmann::json::parse(app_.dictation_payloads()[2]),
              (nlohmann::json{{"state", "error"},
                              {"message", "speech model not loaded: " + file},
                              {"code", "session"}}));
    EXPECT_EQ(count("whisper: refusing " + file + ": not a ggml model (bad magic)\n"), 1u) << log();
}

TEST_F(WhisperSessions, ATranslationModelThatFailsToLoadEndsTheSession) {
    models("corrupt.bin", "hebrew-final.bin");
    speak("fr", "en");
    Recording r;
    r.silence(16000);
    r.utterance({hello, world});
    r.silence(16000 * 4);
    play(r, false);
    start();
    ASSERT_TRUE(wait_sessions_done());
    EXPECT_EQ(document(), "");
    EXPECT_EQ(app_.dictation_states(), (std::vector<std::string>{"starting", "error", "idle"}));
    ASSERT_EQ(app_.dictation_payloads().size(), 3u);
    const std::string file = (home_.data() / "models/ggml-small.bin").string();
    EXPECT_EQ(nlohmann::json::parse(app_.dictation_payloads()[1]),
              (nlohmann::json{{"state", "error"},
                              {"message", "speech model not loaded: " + file},
                              {"code", "session"}}));
}

// Real passes of tiny-sized models (about the cost of whisper tiny), run by CTest on one
// and on two processors as well: every utterance arrives, in order, however few workers
// the machine has for the passes running side by side.
TEST_F(WhisperSessions, EveryUtteranceArrivesWithRealSizedPasses) {
    const fs::path dir = home_.data() / "models";
    fs::create_directories(dir);
    fs::copy_file(kCrafted / "tiny-hebrew-small.bin", dir / "ggml-small.bin");
    fs::copy_file(kCrafted / "tiny-hebrew-final.bin", dir / "ggml-ivrit-turbo.bin");
    speak("he");
    Recording r;
    r.silence(8000);
    say(r, 2.0, 1.0);
    say(r, 1.0, 1.0);
    say(r, 3.0, 60.0);
    play(r, false);
    start();
    ASSERT_TRUE(document_becomes("שלום עולם שלום עולם שלום עולם ")) << document() << "\n" << log();
    stop();
    ASSERT_TRUE(wait_sessions_done());
    EXPECT_EQ(count("s correct: שלום עולם\n"), 3u) << log();
}

// Translation passes of the cheap crafted model beside the transducer: on one processor
// their workers and the session's own threads share it.
TEST_F(WhisperSessions, EveryTranslationArrivesBesideTheTransducer) {
    const fs::path dir = home_.data() / "models";
    fs::create_directories(dir);
    fs::copy_file(kCrafted / "translation.bin", dir / "ggml-small.bin");
    speak("fr", "en");
    Recording r;
    r.silence(16000);
    r.utterance({hello, world});
    r.utterance({murro_word});
    r.utterance({hello});
    r.silence(16000 * 3);
    play_live(r, true);
    start();
    ASSERT_TRUE(wait_sessions_done());
    EXPECT_EQ(document(), "good morning good morning good morning ") << log();
    EXPECT_EQ(control([](PassControl& p) { return p.translates; }), 3);
}

}  // namespace
}  // namespace murro
