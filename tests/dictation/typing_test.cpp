// The typing backend over a recording keyboard and scripted wtype / wl-copy / wl-paste,
// checked through the simulated document.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dictation/typing.h"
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
        // Scalar values: the precomposed é is one, the emoji with its selector two.
        {"café ☕️", "café", 3, {}},
        // The final form of a Hebrew letter differs from its medial form.
        {"שלום עולם", "שלום עולמי", 1, {"מי"}},
        {"👍🏽 ok", "👍 ok", 4, {" ok"}},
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

TEST_F(ReplaceTest, MiddleSegment) {
    auto b = screen();
    const uint64_t ids[] = {2};
    replace_typed(b, ids, "  X\n");
    EXPECT_EQ(journal.presses(KEY_LEFT), 6u + 3u);  // 6 to the range's end, 3 selecting
    EXPECT_EQ(journal.presses(KEY_LEFTSHIFT), 1u);
    EXPECT_EQ(journal.presses(KEY_RIGHT), 6u);
    EXPECT_EQ(journal.wtype_texts(), (std::vector<std::string>{"X", " "}));
    EXPECT_EQ(replayed(kBefore), "a X ccc dd");
    ASSERT_EQ(b.typed.size(), 3u);
    EXPECT_EQ(b.typed[1].text, "X");
    EXPECT_EQ(b.typed[1].id, 2u);
    EXPECT_EQ(b.live_line, "dd");
}

TEST_F(ReplaceTest, IdsOutOfOrderSpanEverythingBetween) {
    auto b = screen();
    const uint64_t ids[] = {3, 1};
    replace_typed(b, ids, "one two three");
    EXPECT_EQ(journal.presses(KEY_LEFT), 2u + 9u);
    EXPECT_EQ(replayed(kBefore), "one two three dd");
    ASSERT_EQ(b.typed.size(), 1u);
    EXPECT_EQ(b.typed[0].id, 1u);
    EXPECT_EQ(b.typed[0].text, "one two three");
}

TEST_F(ReplaceTest, CountsScalarValuesInHebrewAndEmoji) {
    auto b = open();
    b.typed = {{"שלום", 1}, {"👍🏽 great", 2}, {"עולם", 3}};
    b.live_line = "é";
    journal.clear();
    const uint64_t ids[] = {2};
    replace_typed(b, ids, "טוב");
    EXPECT_EQ(replayed("שלום 👍🏽 great עולם é"), "שלום טוב עולם é");
}

TEST_F(ReplaceTest, TextThatCannotBeTypedLeavesTheOldTextAndTheCursorAtTheEnd) {
    runner.set("wtype", test::exits(1));
    runner.set("wl-copy", test::exits(1));
    auto b = screen();
    const uint64_t ids[] = {2};
    replace_typed(b, ids, "X");
    SimulatedDocument doc(kBefore);
    doc.replay(journal);
    EXPECT_EQ(doc.text(), kBefore);
    EXPECT_EQ(doc.cursor(), kBefore.size());
    EXPECT_FALSE(doc.has_selection());
    EXPECT_EQ(b.typed[1].text, "bb");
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
