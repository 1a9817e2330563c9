// The typing backend over a recording keyboard and scripted wtype / wl-copy / wl-paste,
// checked through the simulated document.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dictation/session/voice_commands.h"
#include "dictation/typing/typing.h"
#include "support/document_cases.h"
#include "support/test_home.h"
#include "support/typing_replayer.h"

namespace murro {
namespace {

using test::SimulatedDocument;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

class TypingTest : public ::testing::Test {
  protected:
    void SetUp() override { live.store(true); }

    TypingBackend open() {
        auto b = open_typing_backend(test::recording_typing_deps(journal, runner, live));
        EXPECT_TRUE(b.has_value());
        return std::move(*b);
    }
    std::string log() const { return home.log(); }
    std::string replayed(std::string_view before = "") const {
        SimulatedDocument doc(before);
        doc.replay(journal);
        return doc.text();
    }

    test::TestHome home;
    test::TypingJournal journal;
    test::ScriptedRunner runner{journal};
    std::atomic<bool> live{true};
};

TEST_F(TypingTest, KeyTapsAreEventPairsEachFollowedByASyncReport) {
    auto b = open();
    journal.clear();
    tap_key(b, TypingKey::backspace, 0);
    tap_key_with_shift(b, TypingKey::left, 0);
    EXPECT_TRUE(journal.entries().empty());

    tap_key_with_shift(b, TypingKey::enter, 1);
    std::vector<KeyEvent> events;
    for (const auto& e : journal.entries()) events.push_back(e.key);
    const KeyEvent syn{EV_SYN, SYN_REPORT, 0};
    EXPECT_THAT(events, ElementsAre(KeyEvent{EV_KEY, 42, 1}, syn, KeyEvent{EV_KEY, 28, 1}, syn,
                                    KeyEvent{EV_KEY, 28, 0}, syn, KeyEvent{EV_KEY, 42, 0}, syn));
    EXPECT_EQ(key_code(TypingKey::backspace), 14);
    EXPECT_EQ(key_code(TypingKey::left), 105);
    EXPECT_EQ(key_code(TypingKey::right), 106);
}

TEST_F(TypingTest, LiveLineTypesOnlyTheChangedTail) {
    struct Case {
        std::string from, to;
        size_t backspaces;
        std::vector<std::string> typed;
    };
    const Case cases[] = {
        {"hello wor", "hello world", 0, {"ld"}},
        {"hello world", "hello there", 5, {"there"}},
        {"hello world", "", 11, {}},
        {"hello", "hello", 0, {}},
        // What the application erases: the precomposed é is one, the emoji with its
        // selector one.
        {"café ☕️", "café", 2, {}},
        // The final form of a Hebrew letter differs from its medial form.
        {"שלום עולם", "שלום עולמי", 1, {"מי"}},
        // A changed cluster is erased whole and typed again.
        {"👍🏽 ok", "👍 ok", 4, {"👍 ok"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + " -> " + c.to);
        auto b = open();
        b.live_line = c.from;
        journal.clear();
        sync_live_line(b, c.to);
        EXPECT_EQ(journal.presses(KEY_BACKSPACE), c.backspaces);
        EXPECT_EQ(journal.wtype_texts(), c.typed);
        EXPECT_EQ(b.live_line, c.to);
        EXPECT_EQ(replayed(c.from), c.to);
    }
}

TEST_F(TypingTest, NothingHappensWhileTheCaretFlagIsClear) {
    auto b = open();
    b.live_line = "hello";
    b.typed = {{"a", 1}};
    live.store(false);
    journal.clear();
    sync_live_line(b, "goodbye");
    const uint64_t ids[] = {1};
    replace_typed(b, ids, "X");
    EXPECT_TRUE(journal.entries().empty());
    EXPECT_EQ(b.live_line, "hello");
    EXPECT_EQ(b.typed.size(), 1u);
    EXPECT_THAT(log(), HasSubstr("replace: DROPPED — no editable field focused\n"));
}

// On screen: "a bb ccc dd" (three segments, each with its space, and the live line).
class ReplaceTest : public TypingTest {
  protected:
    TypingBackend screen() {
        auto b = open();
        b.typed = {{"a", 1}, {"bb", 2}, {"ccc", 3}};
        b.live_line = "dd";
        journal.clear();
        return b;
    }
    static constexpr std::string_view kBefore = "a bb ccc dd";
};

// BackSpace from the end over the range and what follows it, then the new text and what
// followed: logical in every application, whatever the paragraph's direction.
TEST_F(ReplaceTest, MiddleSegment) {
    auto b = screen();
    const uint64_t ids[] = {2};
    replace_typed(b, ids, "  X\n");
    EXPECT_EQ(journal.presses(KEY_BACKSPACE), 9u);  // "bb ccc dd"
    EXPECT_EQ(journal.presses(KEY_LEFT) + journal.presses(KEY_RIGHT), 0u);
    EXPECT_EQ(journal.wtype_texts(), (std::vector<std::string>{"X ccc dd"}));
    SimulatedDocument doc(kBefore);
    doc.replay(journal);
    EXPECT_EQ(doc.text(), "a X ccc dd");
    EXPECT_EQ(doc.cursor(), doc.text().size());
    ASSERT_EQ(b.typed.size(), 3u);
    EXPECT_EQ(b.typed[1].text, "X");
    EXPECT_EQ(b.typed[1].id, 2u);
    EXPECT_EQ(b.live_line, "dd");
}

TEST_F(ReplaceTest, IdsOutOfOrderSpanEverythingBetween) {
    auto b = screen();
    const uint64_t ids[] = {3, 1};
    replace_typed(b, ids, "one two three");
    EXPECT_EQ(journal.presses(KEY_BACKSPACE), 11u);
    EXPECT_EQ(replayed(kBefore), "one two three dd");
    ASSERT_EQ(b.typed.size(), 1u);
    EXPECT_EQ(b.typed[0].id, 1u);
    EXPECT_EQ(b.typed[0].text, "one two three");
}

TEST_F(ReplaceTest, CountsWhatTheApplicationErases) {
    auto b = open();
    b.typed = {{"שלום", 1}, {"👍🏽 great", 2}, {"עולם", 3}};
    b.live_line = "é";
    journal.clear();
    const uint64_t ids[] = {2};
    replace_typed(b, ids, "טוב");
    EXPECT_EQ(journal.presses(KEY_BACKSPACE), 14u);  // the skin-toned thumb is one
    EXPECT_EQ(replayed("שלום 👍🏽 great עולם é"), "שלום טוב עולם é");
}

TEST_F(ReplaceTest, TextThatCannotBeTypedAgainIsNoLongerTracked) {
    runner.set("wtype", test::exits(1));
    runner.set("wl-copy", test::exits(1));
    auto b = screen();
    const uint64_t ids[] = {2};
    replace_typed(b, ids, "X");
    EXPECT_EQ(replayed(kBefore), "a ");
    ASSERT_EQ(b.typed.size(), 1u);
    EXPECT_EQ(b.typed[0].text, "a");
    EXPECT_EQ(b.live_line, "");
    EXPECT_THAT(log(), HasSubstr("replace: FAILED"));
}

TEST_F(ReplaceTest, NothingIsTypedWhenTheErasingKeysWereLost) {
    // A keyboard that has gone: its keys never arrive, while wtype still types.
    class GoneKeyboard final : public KeySink {
      public:
        bool write_event(const KeyEvent&) override { return false; }
        bool end_batch() override { return false; }
    };
    auto deps = test::recording_typing_deps(journal, runner, live);
    deps.open_keyboard = []() -> Result<std::unique_ptr<KeySink>> {
        return std::make_unique<GoneKeyboard>();
    };
    const uint64_t ids[] = {2};
    const std::function<void(TypingBackend&)> edits[] = {
        [&](TypingBackend& b) { replace_typed(b, ids, "X"); },
        [](TypingBackend& b) { sync_live_line(b, "de"); },
    };
    for (const auto& edit : edits) {
        auto b = std::move(*open_typing_backend(deps));
        b.typed = {{"a", 1}, {"bb", 2}, {"ccc", 3}};
        b.live_line = "dd";
        journal.clear();
        edit(b);
        EXPECT_EQ(replayed(kBefore), kBefore);
        // Nothing of it is counted on any more.
        sync_live_line(b, "");
        EXPECT_TRUE(b.typed.empty());
        EXPECT_EQ(replayed(kBefore), kBefore);
    }
    EXPECT_THAT(log(), HasSubstr("replace: FAILED — the keys erasing the old text were not "
                                 "delivered"));
}

TEST_F(ReplaceTest, DroppedWhenAnyIdIsGoneAndNothingForBlankText) {
    struct Case {
        std::vector<uint64_t> ids;
        std::string text;
        bool logs;
    };
    // A batch of which one segment was deleted must not paste its words back.
    const Case cases[] = {
        {{7, 8}, "X", true}, {{2, 9}, "X", true}, {{2}, " \t\u00a0", false}, {{}, "X", false}};
    for (const auto& c : cases) {
        auto b = screen();
        std::filesystem::remove(home.config() / "murro.log");
        replace_typed(b, c.ids, c.text);
        EXPECT_TRUE(journal.entries().empty());
        EXPECT_EQ(b.typed.size(), 3u);
        EXPECT_EQ(log().find("replace: DROPPED — the text we typed is no longer tracked") !=
                      std::string::npos,
                  c.logs);
    }
}

TEST_F(TypingTest, WtypeGetsTheTextAfterDoubleDashWhateverItStartsWith) {
    auto b = open();
    journal.clear();
    for (const char* t : {"-known", "-", "--", "-s 9"}) type_text(b, t);
    const auto runs = journal.runs("wtype");
    ASSERT_EQ(runs.size(), 4u);
    EXPECT_THAT(runs[0].argv, ElementsAre("wtype", "-s", "60", "-d", "6", "--", "-known"));
    EXPECT_EQ(runs[1].argv.back(), "-");
    EXPECT_EQ(runs[3].argv.back(), "-s 9");
    EXPECT_TRUE(journal.runs("wl-copy").empty());
    EXPECT_THAT(log(), HasSubstr("type: typed 6 chars via wtype\n"));
}

TEST_F(TypingTest, FallsBackToAPasteAndSaysWhy) {
    struct Case {
        test::ProgramBehaviour wtype, wl_copy;
        std::string line;
        std::string shown;
    };
    const Case cases[] = {
        {test::missing(),
         {},
         "type: wtype unavailable (No such file or directory) — falling "
         "back to clipboard paste",
         "héllo"},
        {test::exits(1), {}, "type: wtype exited 1 — falling back to clipboard paste", "héllo"},
        {test::exits(1), test::exits(1),
         "type: wl-copy FAILED — text not inserted (is wl-clipboard installed, WAYLAND_DISPLAY "
         "set?)",
         ""},
        {test::exits(1), test::missing(), "type: wl-copy FAILED", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        std::filesystem::remove(home.config() / "murro.log");
        runner.set("wtype", c.wtype);
        runner.set("wl-copy", c.wl_copy);
        auto b = open();
        journal.clear();
        type_text(b, "héllo");
        EXPECT_THAT(log(), HasSubstr(c.line));
        EXPECT_EQ(replayed(), c.shown);
        if (!c.shown.empty()) {
            EXPECT_THAT(log(), HasSubstr("type: pasting 5 chars via Ctrl+V\n"));
            EXPECT_EQ(journal.presses(KEY_LEFTCTRL), 1u);
            EXPECT_EQ(journal.presses(KEY_V), 1u);
        }
    }
}

// A paste from the clipboard we serve counts as landed once an application fetched it
// after the Ctrl+V. When none did (no text field has the focus, or a clipboard manager
// fetched it before the Ctrl+V), the text may still land later: it is no longer ours to
// erase, and "delete" presses no BackSpace.
TEST_F(TypingTest, APasteNobodyFetchedAfterTheCtrlVIsNotOursToErase) {
    class Served final : public PasteClipboard {
      public:
        Served(bool at_set, bool after_ctrl_v) : at_set_(at_set), after_ctrl_v_(after_ctrl_v) {}
        bool set(std::string_view text, std::chrono::milliseconds) override {
            texts.emplace_back(text);
            if (at_set_) ++fetches_;
            return true;
        }
        uint64_t fetches() const override { return fetches_; }
        bool wait_fetched(uint64_t seen, std::chrono::milliseconds) override {
            if (after_ctrl_v_) ++fetches_;
            return fetches_ > seen;
        }
        std::vector<std::string> texts;

      private:
        bool at_set_, after_ctrl_v_;
        uint64_t fetches_ = 0;
    };
    struct Case {
        const char* name;
        bool at_set, after_ctrl_v, let_go;
    };
    const Case cases[] = {
        {"fetched after the Ctrl+V", false, true, false},
        {"fetched by a manager and after the Ctrl+V", true, true, false},
        {"fetched by a manager only", true, false, true},
        {"never fetched", false, false, true},
    };
    runner.set("wtype", test::exits(1));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(home.config() / "murro.log");
        Served* served = nullptr;
        auto deps = test::recording_typing_deps(journal, runner, live);
        deps.open_clipboard = [&]() -> std::unique_ptr<PasteClipboard> {
            auto s = std::make_unique<Served>(c.at_set, c.after_ctrl_v);
            served = s.get();
            return s;
        };
        auto b = open_typing_backend(deps);
        ASSERT_TRUE(b.has_value());
        ASSERT_TRUE(commit_live_line(*b, "hello"));
        ASSERT_NE(served, nullptr);
        EXPECT_EQ(served->texts, (std::vector<std::string>{"hello", " "}));
        EXPECT_TRUE(journal.runs("wl-copy").empty());
        journal.clear();
        erase_last_segment(*b);
        EXPECT_EQ(journal.presses(KEY_BACKSPACE), c.let_go ? 0u : 6u);
        EXPECT_EQ(
            log().find("type: no application fetched the paste within 1000 ms — it may "
                       "still land; what we typed is no longer ours to erase") != std::string::npos,
            c.let_go);
    }
}

// A replacement in paragraphs goes out with Return, which a one-line field does not
// insert: a later "delete" would count it and take one of the user's characters.
TEST_F(TypingTest, AReplacementWithALineBreakIsNoLongerOursToErase) {
    auto b = open();
    const auto id = commit_live_line(b, "hello there");
    ASSERT_TRUE(commit_live_line(b, "how are you"));
    const uint64_t ids[] = {*id};
    replace_typed(b, ids, "Hello.\nThere.");
    EXPECT_THAT(log(), HasSubstr("type: a line break was typed — 2 segments and the live line "
                                 "stay as they are, never erased or replaced\n"));
    journal.clear();
    erase_last_segment(b);
    erase_screen(b);
    EXPECT_EQ(journal.presses(KEY_BACKSPACE), 0u);
}

TEST_F(TypingTest, ControlCharactersNeverReachTheApplication) {
    using namespace std::string_literals;
    EXPECT_EQ(typeable_text("a\tb\0c\x01\x1b[2J\r\nd\xc2\x85\x7f"
                            "e"s),
              "a bc[2J\nde");
    EXPECT_EQ(typeable_text("ok\xff\xc3"), "ok\uFFFD\uFFFD");
    runner.set("wtype", test::exits(1));
    auto b = open();
    journal.clear();
    type_text(b, "x\ty\x07");
    EXPECT_EQ(journal.wtype_texts(), std::vector<std::string>{"x y"});
    EXPECT_EQ(journal.runs("wl-copy").at(0).input, "x y");

    b.live_line.clear();
    sync_live_line(b, "tab\there");
    EXPECT_EQ(b.live_line, "tab here");
}

TEST_F(TypingTest, ClipboardIsRestoredOnlyWhenOurPasteChangedIt) {
    struct Case {
        test::ProgramBehaviour wl_paste;  // at the start
        bool paste_used;
        test::ProgramBehaviour at_close;  // what the clipboard holds at the end
        std::vector<std::string> restored;
    };
    const Case cases[] = {
        {test::prints("user's text"), false, test::prints("user's text"), {}},
        {test::prints("user's text"), true, test::prints("hi"), {"hi", "user's text"}},
        // an empty clipboard is restored as empty
        {test::prints(""), true, test::prints("hi"), {"hi", ""}},
        {test::exits(1), true, test::prints("hi"), {"hi"}},  // nothing saved, nothing restored
        {test::missing(), true, test::prints("hi"), {"hi"}},
        // The user copied something after our paste: their copy stays.
        {test::prints("user's text"), true, test::prints("copied later"), {"hi"}},
        // A clipboard that cannot be read at the end is put back as before.
        {test::prints("user's text"), true, test::exits(1), {"hi", "user's text"}},
    };
    for (const auto& c : cases) {
        runner.set("wl-paste", c.wl_paste);
        runner.set("wtype", test::exits(c.paste_used ? 1 : 0));
        auto b = open();
        ASSERT_EQ(journal.runs("wl-paste").back().argv,
                  (std::vector<std::string>{"wl-paste", "--no-newline"}));
        journal.clear();
        type_text(b, "hi");
        runner.set("wl-paste", c.at_close);
        close_typing_backend(b);
        std::vector<std::string> copies;
        for (const auto& r : journal.runs("wl-copy")) copies.push_back(r.input);
        EXPECT_EQ(copies, c.restored);
        EXPECT_EQ(b.device, nullptr);
    }
}

// The same table the real GTK and Chromium fields run (typing_sway_test).
TEST_F(TypingTest, DocumentCasesOnTheSimulatedField) {
    for (const auto& c : test::document_cases()) {
        SCOPED_TRACE(c.name);
        runner.set("wtype", test::exits(c.paste ? 1 : 0));
        auto [tx, rx] = make_channel<SegmentReplacement>();
        auto ctx = open_session_context(Settings{}, std::move(tx), no_text_service(),
                                        test::recording_typing_deps(journal, runner, live));
        ASSERT_TRUE(ctx.has_value());
        journal.clear();
        test::run_document_steps(*ctx, c);
        SimulatedDocument doc(c.before);
        doc.replay(journal);
        EXPECT_EQ(doc.text(), c.after);
        EXPECT_EQ(doc.cursor(), SimulatedDocument::decode(c.after).size());
    }
}

TEST_F(TypingTest, EraseCountsFollowTheApplications) {
    const std::pair<std::string, size_t> cases[] = {
        {"abc", 3},
        {"👨‍👩‍👧", 1},  // a ZWJ family
        {"🇮🇱", 1},                  // a flag
        {"👍🏽", 1},            // a skin tone
        {"1️⃣", 1},             // a keycap
        {"e\u0301", 1},             // a Latin letter with a combining accent
        {"か\u309A", 1},            // kana with a sound mark
        {"שָׁ", 3},                   // Hebrew: each vowel mark alone
        {"بَ", 2},                   // Arabic: the vowel mark alone
        {"a 👨‍👩‍👧 b", 5},
    };
    for (const auto& [text, n] : cases) EXPECT_EQ(erase_count(text), n) << text;
    // Typed composed: a letter and its accent reach the application as one code point.
    EXPECT_EQ(typeable_text("cafe\u0301"), "café");
}

TEST_F(TypingTest, TheSimulatedFieldIsAsHarshAsTheRealOnes) {
    struct Case {
        std::string before;
        std::vector<KeyEvent> keys;
        std::string after;
    };
    const KeyEvent shift{EV_KEY, KEY_LEFTSHIFT, 1}, unshift{EV_KEY, KEY_LEFTSHIFT, 0},
        left{EV_KEY, KEY_LEFT, 1}, bs{EV_KEY, KEY_BACKSPACE, 1};
    const KeyEvent x_text{EV_KEY, KEY_X, 1};
    const Case cases[] = {
        // Shift+Left at the logical end of a right-to-left paragraph selects nothing.
        {"שלום", {shift, left, unshift, bs}, "שלו"},
        {"abc", {shift, left, unshift, bs}, "ab"},
        {"ab👨‍👩‍👧", {bs}, "ab"},
        {"abe\u0301", {bs}, "ab"},
        {"abか\u309A", {bs}, "ab"},
        {"abשָׁ", {bs}, "abשָ"},
        {"ab", {x_text}, "ab"},
    };
    for (const auto& c : cases) {
        SimulatedDocument doc(c.before);
        for (const auto& k : c.keys) {
            test::JournalEntry e;
            e.key = k;
            doc.apply(e);
        }
        EXPECT_EQ(doc.text(), c.after) << c.before;
    }
    // A lone byte put on the clipboard without a type is not pasted; with one it is.
    for (const bool typed : {false, true}) {
        SimulatedDocument doc("ab");
        test::JournalEntry copy;
        copy.kind = test::JournalEntry::Kind::program;
        copy.argv = typed ? std::vector<std::string>{"wl-copy", "--type", "text/plain"}
                          : std::vector<std::string>{"wl-copy"};
        copy.input = "x";
        copy.ok = true;
        doc.apply(copy);
        for (const KeyEvent& k : {KeyEvent{EV_KEY, KEY_LEFTCTRL, 1}, KeyEvent{EV_KEY, KEY_V, 1}}) {
            test::JournalEntry e;
            e.key = k;
            doc.apply(e);
        }
        EXPECT_EQ(doc.text(), typed ? "abx" : "ab");
    }
}

TEST_F(TypingTest, ThePasteOffersText) {
    runner.set("wtype", test::exits(1));
    auto b = open();
    journal.clear();
    type_text(b, " ");
    const auto copies = journal.runs("wl-copy");
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_THAT(copies[0].argv, ElementsAre("wl-copy", "--type", "text/plain;charset=utf-8"));
    EXPECT_EQ(replayed("a"), "a ");
}

// Another session's typing, the user's own keyboard or pointer, or the focus moving to
// another window after our text: it stays, but is never erased or replaced again; new
// text is typed and tracked as before. A focus that came back may have seen anything
// meanwhile, and a click may have put the cursor anywhere.
TEST_F(TypingTest, TextTypedAfterOursMakesItNoLongerOurs) {
    enum class After { user, click, session, focus_away, focus_away_and_back };
    const std::pair<After, const char*> rows[] = {
        {After::user, "type: other typing came after ours"},
        {After::click, "type: a click came after ours"},
        {After::session, "type: other typing came after ours"},
        {After::focus_away, "type: the focus moved to another window"},
        {After::focus_away_and_back, "type: the focus moved to another window"},
    };
    for (const auto& [after, logged] : rows) {
        SCOPED_TRACE(static_cast<int>(after));
        const bool by_session = after == After::session;
        std::filesystem::remove(home.config() / "murro.log");
        test::TestFocus focus;
        auto [tx, rx] = make_channel<SegmentReplacement>();
        auto ctx = open_session_context(Settings{}, std::move(tx), no_text_service(),
                                        test::recording_typing_deps(journal, runner, live, &focus));
        ASSERT_TRUE(ctx.has_value());
        journal.clear();
        ASSERT_EQ(apply_final_text(*ctx, "hello world"), std::optional<uint64_t>(1));
        sync_live_line(ctx->backend, "and");
        if (after == After::user) {
            note_user_keystroke();  // their "PS:" reaches the field, not our journal
        } else if (after == After::click) {
            note_user_click();  // the cursor may stand anywhere now
        } else if (by_session) {
            auto other = open();
            type_text(other, "PS:");
        } else {
            focus.move_to_another_window();
            if (after == After::focus_away_and_back) focus.move_to_another_window();
        }
        replace_segment(*ctx, 1, "Hello, world.");
        apply_final_text(*ctx, "and more");  // the live line is no longer ours to correct
        apply_final_text(*ctx, "bye");
        apply_final_text(*ctx, "velmora delete");  // erases "bye " only
        apply_final_text(*ctx, "velmora delete");  // nothing left that is ours
        EXPECT_EQ(replayed("Dear Bob, "), by_session ? "Dear Bob, hello world andPS: more "
                                                     : "Dear Bob, hello world and more ");
        EXPECT_THAT(log(), HasSubstr(logged));
        EXPECT_THAT(log(), HasSubstr("replace: DROPPED — the text we typed is no longer tracked"));
    }
}

// What the listeners stand-in holds for the user's keyboards and pointers: counted when
// the catch-up reads it, or never, as listeners that are not read in time.
enum class Unread { nothing, key, click, stalled };
std::atomic<Unread> unread{Unread::nothing};
std::atomic<int> input_catch_ups{0};

bool listeners_catch_up(std::chrono::milliseconds) {
    ++input_catch_ups;
    switch (unread.exchange(Unread::nothing)) {
        case Unread::key:
            note_user_keystroke();
            break;
        case Unread::click:
            note_user_click();
            break;
        case Unread::stalled:
            unread = Unread::stalled;
            return false;
        case Unread::nothing:
            break;
    }
    return true;
}

// The focus watch may not yet have told a switch the compositor made just before an
// erase, nor the key and pointer listeners a key or click the user made: every way of
// erasing tracked text has them catch up first, so no BackSpace reaches the window that
// has the focus now or takes the user's text, and a compositor or listeners that do not
// answer in time get none either. Typing new text never waits for them.
TEST_F(TypingTest, EveryEraseWaitsUntilTheFocusWatchAndTheListenersHaveCaughtUp) {
    enum class Erase { correction, remove, clear_all, replace };
    const std::pair<Erase, const char*> erases[] = {
        {Erase::correction, "a corrected live line"},
        {Erase::remove, "delete"},
        {Erase::clear_all, "clear all"},
        {Erase::replace, "a replacement"},
    };
    enum class Late { switched, stalled_compositor, key, click, stalled_listeners };
    const std::pair<Late, const char*> lates[] = {
        {Late::switched, "type: the focus moved to another window"},
        {Late::stalled_compositor,
         "type: the compositor did not tell within 500 ms which window has the focus"},
        {Late::key, "type: other typing came after ours"},
        {Late::click, "type: a click came after ours"},
        {Late::stalled_listeners, "type: the keyboards and pointers were not read within 500 ms"},
    };
    set_user_input_catch_up(&listeners_catch_up);
    for (const auto& [late, logged] : lates) {
        for (const auto& [erase, what] : erases) {
            SCOPED_TRACE(std::string(what) + ", " + logged);
            std::filesystem::remove(home.config() / "murro.log");
            test::TestFocus focus;
            focus.lag_behind();
            auto [tx, rx] = make_channel<SegmentReplacement>();
            auto ctx =
                open_session_context(Settings{}, std::move(tx), no_text_service(),
                                     test::recording_typing_deps(journal, runner, live, &focus));
            ASSERT_TRUE(ctx.has_value());
            journal.clear();
            input_catch_ups = 0;
            ASSERT_EQ(apply_final_text(*ctx, "hello world"), std::optional<uint64_t>(1));
            type_partial(ctx->backend, "and wor");
            EXPECT_EQ(focus.catch_ups(), 0u);
            EXPECT_EQ(input_catch_ups, 0);
            switch (late) {
                case Late::switched:
                    focus.move_to_another_window();  // told only once the watch catches up
                    break;
                case Late::stalled_compositor:
                    focus.stall();
                    break;
                case Late::key:
                    unread = Unread::key;
                    break;
                case Late::click:
                    unread = Unread::click;
                    break;
                case Late::stalled_listeners:
                    unread = Unread::stalled;
                    break;
            }
            switch (erase) {
                case Erase::correction:
                    sync_live_line(ctx->backend, "and were");
                    break;
                case Erase::remove:
                    apply_final_text(*ctx, "velmora delete");
                    break;
                case Erase::clear_all:
                    apply_final_text(*ctx, "velmora clear all");
                    break;
                case Erase::replace:
                    replace_segment(*ctx, 1, "Hello, world.");
                    break;
            }
            EXPECT_GE(input_catch_ups, 1);
            if (late == Late::switched || late == Late::stalled_compositor) {
                EXPECT_GE(focus.catch_ups(), 1u);
            }
            EXPECT_EQ(journal.presses(KEY_BACKSPACE), 0u);
            EXPECT_EQ(replayed("Dear Bob, "), "Dear Bob, hello world and wor");
            EXPECT_THAT(log(), HasSubstr(logged));
            unread = Unread::nothing;
        }
    }
    set_user_input_catch_up(nullptr);
}

// A keyboard typing text itself enters characters beyond U+FFFF by keysym only for an
// application known to read whole keysyms; every other one, Chromium-based clients
// under any app_id and an unknown focus included, gets the code-point entry.
TEST_F(TypingTest, CharactersBeyondUFFFFAreEnteredAsTheFocusedApplicationReadsThem) {
    struct Typed {
        std::string text;
        AstralEntry entry;
    };
    class TextKeyboard final : public KeySink {
      public:
        explicit TextKeyboard(std::vector<Typed>& typed) : typed_(typed) {}
        bool write_event(const KeyEvent&) override { return true; }
        bool paced() const override { return false; }
        bool types_text() const override { return true; }
        Status type_text(std::string_view text, AstralEntry entry) override {
            typed_.push_back({std::string(text), entry});
            return {};
        }

      private:
        std::vector<Typed>& typed_;
    };
    std::vector<Typed> typed;
    test::TestFocus focus;
    auto deps = test::recording_typing_deps(journal, runner, live, &focus);
    deps.open_keyboard = [&typed]() -> Result<std::unique_ptr<KeySink>> {
        return std::make_unique<TextKeyboard>(typed);
    };
    auto b = std::move(*open_typing_backend(deps));
    const std::pair<const char*, AstralEntry> rows[] = {
        {"chromium", AstralEntry::code_point},
        {"google-chrome", AstralEntry::code_point},
        {"chrome-fkdbpplgngkjdhgpojhdgnghgpfchjnf-Default", AstralEntry::code_point},
        {"Slack", AstralEntry::code_point},
        {"code", AstralEntry::code_point},
        {"org.chromium.Chromium", AstralEntry::code_point},
        {"org.gnome.TextEditor", AstralEntry::keysym},
        {"", AstralEntry::keysym},
        {"foot", AstralEntry::keysym},
        {"Alacritty", AstralEntry::keysym},
        {"XTerm", AstralEntry::keysym},
        {"jetbrains-idea", AstralEntry::keysym},
        {"org.kde.kate", AstralEntry::keysym},
        {"firefox", AstralEntry::keysym},
    };
    for (const auto& [app_id, entry] : rows) {
        SCOPED_TRACE(app_id);
        focus.move_to(app_id);
        typed.clear();
        ASSERT_TRUE(type_text(b, "see 👨‍👩‍👧"));
        ASSERT_EQ(typed.size(), 1u);
        EXPECT_EQ(typed[0].text, "see 👨‍👩‍👧");
        EXPECT_EQ(typed[0].entry, entry);
    }
    EXPECT_THAT(log(), HasSubstr("type: 3 of them beyond U+FFFF by code-point entry (Ctrl+Shift+U) "
                                 "for \"chromium\""));
    EXPECT_THAT(log(),
                HasSubstr("type: 3 of them beyond U+FFFF as keys of their own for \"foot\""));
    EXPECT_THAT(log(), HasSubstr("beyond U+FFFF as keys of their own for an unknown application"));

    // Right after a switch the watch may not have told it yet: it catches up first. A
    // compositor that does not answer leaves the application unknown.
    focus.lag_behind();
    focus.move_to("chromium");
    focus.move_to("code");
    typed.clear();
    ASSERT_TRUE(type_text(b, "👍"));
    focus.stall();
    focus.move_to("foot");
    ASSERT_TRUE(type_text(b, "👍"));
    ASSERT_EQ(typed.size(), 2u);
    EXPECT_EQ(typed[0].entry, AstralEntry::code_point);
    EXPECT_EQ(typed[1].entry, AstralEntry::keysym);
    EXPECT_THAT(log(), HasSubstr("by code-point entry (Ctrl+Shift+U) for \"code\""));

    // No window list at all: the focused application is unknown.
    deps.open_focus_watch = [] { return std::unique_ptr<FocusWatch>(); };
    auto unwatched = std::move(*open_typing_backend(deps));
    typed.clear();
    ASSERT_TRUE(type_text(unwatched, "🇮🇱"));
    ASSERT_EQ(typed.size(), 1u);
    EXPECT_EQ(typed[0].entry, AstralEntry::keysym);
}

// Typing by others before anything of ours is on screen (a finishing session, the user
// before speaking, or clicking into the field) changes nothing for what we type after it.
TEST_F(TypingTest, TypingBeforeOursLeavesOursTracked) {
    test::TestFocus focus;
    auto [tx, rx] = make_channel<SegmentReplacement>();
    auto ctx = open_session_context(Settings{}, std::move(tx), no_text_service(),
                                    test::recording_typing_deps(journal, runner, live, &focus));
    ASSERT_TRUE(ctx.has_value());
    auto other = open();
    type_text(other, "Hi. ");
    note_user_keystroke();
    note_user_click();
    focus.move_to_another_window();
    journal.clear();
    type_text(ctx->backend, "hel");  // a partial, as the session loop types it
    ctx->backend.live_line = "hel";
    ASSERT_EQ(apply_final_text(*ctx, "hello"), std::optional<uint64_t>(1));
    replace_segment(*ctx, 1, "Hello.");
    EXPECT_EQ(replayed("Hi. "), "Hi. Hello. ");
}

TEST_F(TypingTest, ASpaceThatDidNotArriveIsNotErased) {
    // Typing a lone space fails both ways; everything else arrives.
    class NoSpaces final : public ProcessRunner {
      public:
        explicit NoSpaces(ProcessRunner& inner) : inner_(inner) {}
        std::expected<ProcessOutcome, StartFailure> run(const std::vector<std::string>& argv,
                                                        const RunOptions& options) override {
            const bool space = (argv[0] == "wtype" && argv.back() == " ") ||
                               (argv[0] == "wl-copy" && options.input == " ");
            if (!space) return inner_.run(argv, options);
            ProcessOutcome failed;
            failed.exit_code = 1;
            return failed;
        }

      private:
        ProcessRunner& inner_;
    } no_spaces(runner);
    auto [tx, rx] = make_channel<SegmentReplacement>();
    auto ctx = open_session_context(Settings{}, std::move(tx), no_text_service(),
                                    test::recording_typing_deps(journal, no_spaces, live));
    ASSERT_TRUE(ctx.has_value());
    journal.clear();
    apply_final_text(*ctx, "hello");
    apply_final_text(*ctx, "world");
    apply_final_text(*ctx, "velmora delete");
    // "helloworld" on screen; "delete" takes "world" and nothing of the user's.
    EXPECT_EQ(replayed("Dear Bob, "), "Dear Bob, hello");
}

TEST_F(TypingTest, AKeyboardThatCannotBeOpenedFailsTheSession) {
    auto deps = test::recording_typing_deps(journal, runner, live);
    deps.open_keyboard = []() -> Result<std::unique_ptr<KeySink>> {
        return fail(uinput_open_error(EACCES));
    };
    const auto b = open_typing_backend(deps);
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().message,
              "can't open /dev/uinput to type (Permission denied) — if this machine was just "
              "rebooted run `sudo modprobe uinput`; if freshly installed, log out and back in "
              "once for the input group");
    EXPECT_TRUE(journal.runs("wl-paste").empty());
}

}  // namespace
}  // namespace murro
