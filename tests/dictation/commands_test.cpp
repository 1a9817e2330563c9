// Voice commands and typed segments: the grammar, the commands on a simulated document,
// the pending list and the hand-over to the text services.
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dictation/session/session.h"
#include "dictation/session/voice_commands.h"
#include "state/token.h"
#include "support/test_home.h"
#include "support/typing_replayer.h"

namespace murro {
namespace {

using ::testing::HasSubstr;

TEST(CommandGrammar, Table) {
    struct Case {
        std::string text, word, lang;
        std::string command;  // "" for none
        std::string before;   // for none: the text itself
    };
    const Case cases[] = {
        {"velmora delete all", "velmora", "en", "deleteall", ""},
        {"velmora, delete all.", "velmora", "en", "deleteall", ""},
        {"VELMORA Delete All!", "velmora", "en", "deleteall", ""},
        {"vel mora stop", "velmora", "en", "stop", ""},
        {"velmorra send", "velmora", "en", "enter", ""},
        {"elmora send", "velmora", "en", "enter", ""},
        {"velmorrra send", "velmora", "en", "", "velmorrra send"},
        {"please write this velmora new line", "velmora", "en", "newline", "please write this"},
        {"hello velmora delete", "velmora", "en", "delete", "hello"},
        {"so  then   velmora stop dictation", "velmora", "en", "stop", "so then"},
        {"delete all", "velmora", "en", "", "delete all"},
        {"velmora", "velmora", "en", "", "velmora"},
        {"", "velmora", "en", "", ""},
        {"x delete", "", "en", "", "x delete"},
        {"x delete", "!!", "en", "", "x delete"},
        // The spoken language's phrases, by exact two-letter code only; English always.
        {"velmora nouvelle ligne", "velmora", "fr", "newline", ""},
        {"velmora nouvelle ligne", "velmora", "fr-FR", "", "velmora nouvelle ligne"},
        {"velmora send", "velmora", "fr", "enter", ""},
        {"hola velmora nueva línea", "velmora", "es", "newline", "hola"},
        {"velmora Entrée", "velmora", "fr", "enter", ""},
        {"velmora alles löschen", "velmora", "de", "deleteall", ""},
        {"velmora удали всё", "velmora", "ru", "deleteall", ""},
        {"velmora أرسل", "velmora", "ar", "enter", ""},
        {"velmora a capo", "velmora", "it", "newline", ""},
        {"velmora מחק הכל", "velmora", "he", "deleteall", ""},
        // Chinese: only with white space between the command word and the phrase.
        {"你好 velmora 换行", "velmora", "zh", "newline", "你好"},
        {"你好 velmora换行", "velmora", "zh", "", "你好 velmora换行"},
        {"velmora 删除", "velmora", "en", "", "velmora 删除"},
        // A command word shorter than 3 characters matches only exactly.
        {"שלום אב שלח", "אב", "he", "enter", "שלום"},
        {"שלום אג שלח", "אב", "he", "", "שלום אג שלח"},
        {"ok send", "ok", "en", "enter", ""},
        {"oc send", "ok", "en", "", "oc send"},
        // A no-break space separates words like any other white space.
        {"hello\u00a0velmora\u00a0stop", "velmora", "en", "stop", "hello"},
        // "İ" lower-cases to "i" with a combining dot: one edit from a plain "i".
        {"İris send", "İris", "en", "enter", ""},
        {"iris send", "İris", "en", "enter", ""},
        {"irs send", "İris", "en", "", "irs send"},
        {"r2d2 stop", "R2D2", "en", "stop", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + c.word + " / " + c.lang);
        const auto m = match_voice_command(c.text, c.word, c.lang);
        EXPECT_EQ(m.command ? std::string(command_name(*m.command)) : "", c.command);
        EXPECT_EQ(m.text_before, c.before);
    }
}

TEST(CommandGrammar, Normalisation) {
    const std::pair<std::string, std::string> cases[] = {
        {"Delete all!", "deleteall"},
        {"İ", "i\u0307"},
        {"ΣΑΣ", "σασ"},
        {"Straße", "straße"},
        {"e\u0301", "e"},     // a combining mark that is not alphabetic is dropped
        {"Ⅻ ½ ٣ 7", "ⅻ½٣7"},  // Nl, No, Nd
        {"👍 #1…", "1"},
        {"מחק!", "מחק"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalize_command_text(in), out) << in;

    const std::string text = "  Hello,\u00a0 !! wörld\u3000— 42 ";
    std::vector<std::string> words;
    size_t pos = 0;
    while (auto w = next_normalized_word(text, pos)) words.push_back(*w);
    EXPECT_EQ(words, (std::vector<std::string>{"hello", "wörld", "42"}));
}

class SessionTest : public ::testing::Test {
  protected:
    class RecordingService final : public TextService {
      public:
        void flush_blocking(const BatchOptions& o, const PendingBatch& b,
                            const std::function<void(std::string_view)>& apply) override {
            flushes.push_back({o, b});
            if (while_waiting) while_waiting();
            if (reply) apply(*reply);
        }
        void start_background_batch(BatchOptions o, PendingBatch b,
                                    std::function<bool(SegmentReplacement)> deliver) override {
            started.push_back({o, b});
            if (reply) deliver(SegmentReplacement{b.ids, *reply});
        }
        std::optional<std::string> reply;
        std::function<void()> while_waiting;  // runs while the flush "waits on the network"
        std::vector<std::pair<BatchOptions, PendingBatch>> flushes, started;
    };

    void SetUp() override { ctx = make(Settings{}); }

    SessionContext make(Settings s) {
        auto c = open_session_context(std::move(s), tx, service,
                                      test::recording_typing_deps(journal, runner, live));
        EXPECT_TRUE(c.has_value());
        journal.clear();
        return std::move(*c);
    }
    std::string screen(std::string_view before = "") const {
        test::SimulatedDocument doc(before);
        doc.replay(journal);
        return doc.text();
    }
    std::string log() const { return home.log(); }

    test::TestHome home;
    test::TypingJournal journal;
    test::ScriptedRunner runner{journal};
    std::atomic<bool> live{true};
    RecordingService service;
    std::pair<Sender<SegmentReplacement>, Receiver<SegmentReplacement>> channel =
        make_channel<SegmentReplacement>();
    Sender<SegmentReplacement>& tx = channel.first;
    Receiver<SegmentReplacement>& rx = channel.second;
    SessionContext ctx;
};

// Each step is a partial text ("~..." brought to that text, "^..." grown as the session
// loop grows it), a final utterance, "!live" / "!dead" for the caret flag, or "!notype" /
// "!type" for typing that fails or works.
TEST_F(SessionTest, UtterancesAndCommandsOnTheDocument) {
    struct Scenario {
        std::string name;
        std::vector<std::string> steps;
        std::string document;
        size_t typed, pending;
        bool stop = false;
    };
    const Scenario scenarios[] = {
        {"plain", {"~hello wor", "hello world"}, "Dear Bob, hello world ", 1, 1},
        {"newline", {"please write this velmora new line"}, "Dear Bob, please write this \n", 0, 1},
        {"delete",
         {"keep this", "~hello velm", "hello velmora delete"},
         "Dear Bob, keep this ",
         1,
         1},
        {"delete twice", {"one", "two", "velmora delete", "velmora remove"}, "Dear Bob, ", 0, 0},
        {"delete all", {"one", "two", "~ab", "velmora clear all"}, "Dear Bob, ", 0, 0},
        {"enter", {"hi velmora send"}, "Dear Bob, hi \n", 0, 1},
        {"stop", {"thanks", "velmora stop"}, "Dear Bob, thanks ", 1, 1, true},
        {"near miss typed", {"velmorrra send"}, "Dear Bob, velmorrra send ", 1, 1},
        {"scalar counts",
         {"שלום 👍🏽", "café ☕️", "velmora delete"},
         "Dear Bob, שלום 👍🏽 ",
         1,
         1},
        {"kana with sound marks", {"か\u309A カ\u309A", "velmora delete"}, "Dear Bob, ", 0, 0},
        {"no caret", {"one", "!dead", "two velmora delete", "three"}, "Dear Bob, one ", 1, 0},
        {"no caret clear all", {"one", "!dead", "velmora clear all"}, "Dear Bob, one ", 1, 0},
        {"control chars", {"a\tb\x01", "c", "velmora delete"}, "Dear Bob, a b ", 1, 1},
        // Text that never reached the application is not counted: erasing it would
        // delete the user's own text.
        {"nothing types",
         {"!notype", "^hello wor", "^hello world", "hello there", "velmora clear all"},
         "Dear Bob, ",
         0,
         0},
        {"typing stops working",
         {"one", "!notype", "~tw", "two", "velmora clear all"},
         "Dear Bob, ",
         0,
         0},
        {"typing fails then works",
         {"!notype", "~one", "!type", "two", "velmora delete", "three"},
         "Dear Bob, three ",
         1,
         1},
    };
    for (const auto& sc : scenarios) {
        SCOPED_TRACE(sc.name);
        live.store(true);
        runner.set("wtype", {});
        runner.set("wl-copy", {});
        ctx = make(Settings{});
        for (const auto& step : sc.steps) {
            if (step == "!dead" || step == "!live") {
                live.store(step == "!live");
            } else if (step == "!notype" || step == "!type") {
                // Neither wtype nor the paste gets text out (no Wayland display, say).
                const auto b = step == "!notype" ? test::missing() : test::ProgramBehaviour{};
                runner.set("wtype", b);
                runner.set("wl-copy", b);
            } else if (step.starts_with("~")) {
                sync_live_line(ctx.backend, step.substr(1));
            } else if (step.starts_with("^")) {
                type_partial(ctx.backend, step.substr(1));
            } else {
                apply_final_text(ctx, step);
            }
        }
        EXPECT_EQ(screen("Dear Bob, "), sc.document);
        EXPECT_EQ(ctx.backend.typed.size(), sc.typed);
        EXPECT_EQ(ctx.pending.size(), sc.pending);
        EXPECT_EQ(ctx.stop_requested, sc.stop);
        size_t chars = 0;
        for (const auto& p : ctx.pending) chars += count_chars(p.text);
        EXPECT_EQ(ctx.pending_chars, chars);
    }
}

TEST_F(SessionTest, FinalTextReturnsTheSegmentIdAndLogsTheDecision) {
    EXPECT_EQ(apply_final_text(ctx, "  first one "), std::optional<uint64_t>(1));
    EXPECT_EQ(apply_final_text(ctx, "second velmora new line"), std::nullopt);
    EXPECT_EQ(apply_final_text(ctx, "third"), std::optional<uint64_t>(3));
    live.store(false);
    EXPECT_EQ(apply_final_text(ctx, "fourth"), std::nullopt);
    EXPECT_THAT(log(), HasSubstr("cmd: word=velmora raw=  first one  -> text=  first one  cmd=none "
                                 "caret_ok=true\n"));
    EXPECT_THAT(log(), HasSubstr("cmd: word=velmora raw=second velmora new line -> text=second "
                                 "cmd=newline caret_ok=true\n"));
    EXPECT_THAT(log(), HasSubstr("cmd: word=velmora raw=fourth -> text=fourth cmd=none "
                                 "caret_ok=false\n"));
    ASSERT_EQ(ctx.pending.size(), 3u);
    EXPECT_EQ(ctx.pending[0].text, "first one");
    EXPECT_EQ(ctx.pending_chars, 9u + 6u + 5u);
}

TEST_F(SessionTest, ClearAllCountsEverySegmentWithItsSpace) {
    apply_final_text(ctx, "hello");  // 5
    apply_final_text(ctx, "abc");    // 3
    sync_live_line(ctx.backend, "xy");
    journal.clear();
    apply_final_text(ctx, "velmora clear all");
    // The live line goes first (the command's own words may be on screen), then 6 + 4.
    EXPECT_EQ(journal.presses(KEY_BACKSPACE), 12u);
    EXPECT_THAT(log(), HasSubstr("clear all: backspacing 10 chars (2 sentences + live line)\n"));
    EXPECT_EQ(screen("hello abc xy"), "");
}

TEST_F(SessionTest, DeleteLogsTheSegmentAndItsSpace) {
    apply_final_text(ctx, "שלום עולם");
    apply_final_text(ctx, "velmora delete");
    EXPECT_THAT(log(), HasSubstr("remove: backspacing 10 chars\n"));
}

TEST_F(SessionTest, ReplacementsFromPassesAndBatches) {
    for (const char* t : {"one", "two", "three"}) apply_final_text(ctx, t);
    replace_segment(ctx, 2, "  deux ");
    EXPECT_EQ(ctx.pending[1].text, "deux");
    EXPECT_EQ(ctx.pending_chars, 3u + 4u + 5u);
    replace_segment(ctx, 2, " \t ");  // blank: nothing
    EXPECT_EQ(ctx.pending[1].text, "deux");

    tx.send({{1, 2}, "uno dos"});
    tx.send({{3}, "tres"});
    tx.send({{9}, "gone"});
    apply_replacements(ctx, rx);
    EXPECT_EQ(screen(), "uno dos tres ");
    EXPECT_EQ(ctx.backend.typed.size(), 2u);
    EXPECT_THAT(log(), HasSubstr("replace: DROPPED — the text we typed is no longer tracked"));
    EXPECT_EQ(ctx.pending.size(), 3u);  // batches' segments had left the list already
}

TEST_F(SessionTest, TakingPendingSegments) {
    ctx.backend.next_id = 4;
    for (const char* t : {"one", "two", "three"}) apply_final_text(ctx, t);
    const auto batch = take_pending_segments(ctx);
    ASSERT_TRUE(batch);
    EXPECT_EQ(batch->ids, (std::vector<uint64_t>{4, 5, 6}));
    EXPECT_EQ(batch->text, "one two three");
    EXPECT_TRUE(ctx.pending.empty());
    EXPECT_EQ(ctx.pending_chars, 0u);
    EXPECT_FALSE(take_pending_segments(ctx));
}

TEST_F(SessionTest, AutoTidyStartsWhenDueAndOnlyWithAKey) {
    Settings s;
    s.auto_tidy = true;
    s.tidy_batch_chars = 20;
    s.translate_to = " de ";
    s.tidy_prompt = "be brief";
    ctx = make(s);
    ASSERT_TRUE(store_token("key-123").has_value());
    service.reply = "Hallo.";

    apply_final_text(ctx, "hello");
    const auto t0 = ctx.last_segment;
    maybe_start_auto_tidy(ctx, false, t0 + std::chrono::seconds(10));  // a pass in flight
    maybe_start_auto_tidy(ctx, true, t0 + std::chrono::milliseconds(3999));
    EXPECT_TRUE(service.started.empty());
    maybe_start_auto_tidy(ctx, true, t0 + std::chrono::seconds(4));
    ASSERT_EQ(service.started.size(), 1u);
    const auto& [options, batch] = service.started[0];
    EXPECT_EQ(options.api_key, "key-123");
    EXPECT_EQ(options.translate_to, std::optional<std::string>("de"));
    EXPECT_TRUE(options.auto_tidy);
    EXPECT_EQ(options.tidy_prompt, "be brief");
    EXPECT_EQ(options.speak_language, "en");
    EXPECT_EQ(batch.ids, std::vector<uint64_t>{1});
    EXPECT_TRUE(ctx.pending.empty());
    apply_replacements(ctx, rx);
    EXPECT_EQ(screen(), "Hallo. ");

    // Size alone starts a batch at once.
    apply_final_text(ctx, "a sentence of twenty");
    maybe_start_auto_tidy(ctx, true, ctx.last_segment);
    EXPECT_EQ(service.started.size(), 2u);

    // Without a key the batch is taken and dropped without a word.
    delete_token();
    apply_final_text(ctx, "more");
    maybe_start_auto_tidy(ctx, true, ctx.last_segment + std::chrono::seconds(5));
    EXPECT_EQ(service.started.size(), 2u);
    EXPECT_TRUE(ctx.pending.empty());
}

TEST_F(SessionTest, FlushBeforeEnterReplacesThenPresses) {
    Settings s;
    s.auto_tidy = true;
    ctx = make(s);
    ASSERT_TRUE(store_token("key").has_value());
    service.reply = "Hi there.";
    apply_final_text(ctx, "hi there");
    apply_final_text(ctx, "velmora send");
    ASSERT_EQ(service.flushes.size(), 1u);
    EXPECT_EQ(service.flushes[0].second.text, "hi there");
    EXPECT_EQ(screen(), "Hi there. \n");

    // Nothing pending: no flush, Enter at once.
    apply_final_text(ctx, "velmora send");
    EXPECT_EQ(service.flushes.size(), 1u);
    EXPECT_EQ(screen(), "Hi there. \n\n");
}

// A new session's first key must not wait for this one's network round trip.
TEST_F(SessionTest, TheTypingLockIsNotHeldWhileTheSendCommandFlushes) {
    Settings s;
    s.auto_tidy = true;
    ctx = make(s);
    ASSERT_TRUE(store_token("key").has_value());
    service.reply = "Hi there.";
    std::mutex typing_lock;
    bool held_during_flush = true;
    service.while_waiting = [&] {
        std::thread other([&] {
            held_during_flush = !typing_lock.try_lock();
            if (!held_during_flush) typing_lock.unlock();
        });
        other.join();
    };
    const TypingGuard guard = [&] { return std::unique_lock(typing_lock); };
    apply_final_text(ctx, "hi there", guard);
    apply_final_text(ctx, "velmora send", guard);
    ASSERT_EQ(service.flushes.size(), 1u);
    EXPECT_FALSE(held_during_flush);
    EXPECT_EQ(screen(), "Hi there. \n");
    EXPECT_TRUE(typing_lock.try_lock());  // and let go of afterwards
    typing_lock.unlock();
}

// The key and pointer listeners as a stand-in: a key the user pressed during the flush
// that no listener has read yet is counted when they catch up; stalled listeners never do.
std::atomic<bool> key_unread{false};
std::atomic<bool> listeners_stalled{false};
bool listeners_catch_up(std::chrono::milliseconds) {
    if (listeners_stalled) return false;
    if (key_unread.exchange(false)) note_user_keystroke();
    return true;
}

// "send" waits for the text service, which may stall for up to its bound. Whatever came
// after our text meanwhile (a newer session's words, the user's own keys or click, another
// window) is where an Enter would land now: it would break their line or send their
// message half-written, or act in the other window. The Enter is dropped, with a line.
TEST_F(SessionTest, SendDropsItsEnterWhenOthersCameDuringTheFlush) {
    test::TestFocus focus;
    Settings s;
    s.auto_tidy = true;
    ASSERT_TRUE(store_token("key").has_value());
    service.reply = "Hi there.";
    struct Row {
        const char* name;
        std::function<void()> meanwhile;
        std::string screen;
        // The service's answer; the same words replace nothing, so no erase catches up
        // with the window list before the Enter.
        std::string reply = "Hi there.";
        std::string line = {};  // logged when set
    };
    std::optional<SessionContext> newer;
    const auto drops = [&] {
        const auto lines = home.log_messages();
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.starts_with("enter: DROPPED"); });
    };
    const Row rows[] = {
        {"nobody", [] {}, "Dear Bob, Hi there. \n"},
        {"a newer session types",
         [&] {
             newer = open_session_context(Settings{}, tx, service,
                                          test::recording_typing_deps(journal, runner, live))
                         .value();
             apply_final_text(*newer, "new words");
         },
         "Dear Bob, hi there new words "},
        {"the user types", [] { note_user_keystroke(); }, "Dear Bob, hi there "},
        {"the user clicks", [] { note_user_click(); }, "Dear Bob, hi there "},
        {"the focus moves", [&] { focus.move_to_another_window(); }, "Dear Bob, hi there "},
        {"the focus moves, told late",
         [&] {
             focus.lag_behind();
             focus.move_to_another_window();
         },
         "Dear Bob, hi there ", "hi there"},
        {"the user types, read late", [] { key_unread = true; }, "Dear Bob, hi there ", "hi there"},
        {"the listeners stall", [] { listeners_stalled = true; }, "Dear Bob, hi there ", "hi there",
         "enter: DROPPED — the keyboards and pointers were not read within 500 ms\n"},
        // Sticky: the last row.
        {"the compositor stalls", [&] { focus.stall(); }, "Dear Bob, hi there ", "hi there"},
    };
    set_user_input_catch_up(&listeners_catch_up);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto c = open_session_context(s, tx, service,
                                      test::recording_typing_deps(journal, runner, live, &focus));
        ASSERT_TRUE(c.has_value());
        journal.clear();
        service.while_waiting = row.meanwhile;
        service.reply = row.reply;
        const auto dropped = drops();
        apply_final_text(*c, "hi there");
        apply_final_text(*c, "velmora send");
        EXPECT_EQ(screen("Dear Bob, "), row.screen);
        EXPECT_EQ(drops(), dropped + (row.screen.ends_with("\n") ? 0 : 1));
        if (!row.line.empty()) {
            EXPECT_THAT(log(), HasSubstr(row.line));
        }
        EXPECT_TRUE(c->backend.typed.empty());
        listeners_stalled = false;
        if (newer) close_session_context(*newer);
        newer.reset();
        close_session_context(*c);
    }
    set_user_input_catch_up(nullptr);
}

TEST_F(SessionTest, FinalFlushWithoutKeyOrWithoutWishKeepsTheRawText) {
    Settings s;
    s.translate_to = "   ";  // neither tidy nor translation wanted
    ctx = make(s);
    apply_final_text(ctx, "raw words");
    log_stop_and_flush(ctx);
    EXPECT_THAT(log(), HasSubstr("stopped: segments=1 pending=1\n"));
    EXPECT_EQ(ctx.pending.size(), 1u);

    s.auto_tidy = true;
    ctx = make(s);
    apply_final_text(ctx, "raw words");
    log_stop_and_flush(ctx);
    EXPECT_THAT(log(), HasSubstr("flush: skipped — not signed in\n"));
    EXPECT_TRUE(ctx.pending.empty());
    EXPECT_TRUE(service.flushes.empty());
    close_session_context(ctx);
}

}  // namespace
}  // namespace murro
