// Real typing into a real text field: run inside a headless sway session (see
// e2e_typing_sway.sh) with a field that has the focus and writes its text to the file in
// MURRO_FIELD_FILE (the GTK one, or the Chromium one with MURRO_FIELD_KIND=chromium).
// murro's typing code types through the session keyboard it uses in the program, the
// compositor's own virtual keyboard; its paste fall-back serves the clipboard itself and
// presses Ctrl+V on that keyboard; wl-paste saves and checks the clipboard. One attempt
// per row; the field's exact text is the assertion.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

#include "dictation/session/voice_commands.h"
#include "dictation/typing/typing.h"
#include "support/document_cases.h"
#include "support/files.h"
#include "support/real_field.h"

namespace murro {
namespace {

using test::settled_field;
using test::SwitchableTextKeyboard;
using test::wait_for_field;

bool in_chromium() {
    const char* kind = std::getenv("MURRO_FIELD_KIND");
    return kind && std::string_view(kind) == "chromium";
}

TEST(TypingUnderSway, TextArrivesAsSentThroughTheKeyboardAndThroughThePaste) {
    std::atomic<bool> live{true};
    ASSERT_EQ(test::read_field(), "");
    auto held = test::hold_a_keyboard();
    ASSERT_TRUE(held) << "the field never received from a keyboard of the compositor";

    // Whatever the user had on the clipboard before the session.
    RunOptions copy;
    copy.input = "the user's clipboard";
    copy.timeout = std::chrono::seconds(30);
    copy.inherit_stdout = true;
    copy.inherit_stderr = true;
    ASSERT_TRUE(system_process_runner().run({"wl-copy"}, copy).value().success());

    SwitchableTextKeyboard* keyboard = nullptr;
    // A Hebrew session: its letters are readied with the common ones when it opens.
    TypingDeps deps = test::switchable_keyboard_deps(live, keyboard);
    deps.expected_characters = likely_characters("he");
    auto backend = open_typing_backend(std::move(deps));
    ASSERT_TRUE(backend.has_value()) << backend.error().message;
    ASSERT_TRUE(backend->device->types_text()) << "the compositor's own keyboard is not in use";
    EXPECT_EQ(backend->saved_clipboard, std::optional<std::string>("the user's clipboard"));

    // The field's window is the focused one, by its app_id. Characters beyond U+FFFF
    // take the code-point entry in Chromium, which reads their keysyms cut to 16 bits,
    // and are keys of their own in the GTK field.
    ASSERT_TRUE(backend->focus) << "the compositor's window list is not read";
    const std::string app_id = backend->focus->focused_app_id();
    // Chromium names a window opened with --app after its address.
    if (in_chromium())
        EXPECT_TRUE(app_id.starts_with("chrome-")) << app_id;
    else
        EXPECT_EQ(app_id, "sway_text_field");
    EXPECT_EQ(astral_entry_for(app_id),
              in_chromium() ? AstralEntry::code_point : AstralEntry::keysym);

    std::string want;
    const std::pair<std::string, std::string> texts[] = {
        {"plain ASCII, ok. ", "plain ASCII, ok. "},
        {"שלום עולם ", "שלום עולם "},
        // Readied characters on both levels of a key (capitals, punctuation with Shift).
        {"Quick (Brown) Fox: \"42\"! ", "Quick (Brown) Fox: \"42\"! "},
        // More characters than the keymap has free places: it starts over twice inside
        // one text, and every character keeps its place in the order.
        {"αβγδεζηθικλμνξοπρστυφχψω ΑΒΓΔ ", "αβγδεζηθικλμνξοπρστυφχψω ΑΒΓΔ "},
        {"👍🏽 café ", "👍🏽 café "},
        {"👨‍👩‍👧 🇮🇱😀", "👨‍👩‍👧 🇮🇱😀"},
        {"-known", "-known"},
        {" ", " "},
        {"-", "-"},
        {" tab\there", " tab here"},
    };
    for (const auto& [sent, shown] : texts) {
        ASSERT_TRUE(type_text(*backend, sent));
        want += shown;
        ASSERT_EQ(wait_for_field(want), want) << "after typing " << sent;
    }

    // The paste fall-back: wtype fails, the clipboard served by us, Ctrl+V on the
    // session keyboard, one character alone too.
    {
        test::FailingWtype failing;
        keyboard->text_on = false;
        for (const std::string text : {" pasted שלום 👍🏽", "!"}) {
            ASSERT_TRUE(type_text(*backend, text));
            want += text;
            ASSERT_EQ(wait_for_field(want), want);
        }
        keyboard->text_on = true;
    }
    ASSERT_EQ(settled_field(*backend->device, want), want);

    // Replacing earlier segments by erasing from the end and typing again.
    backend->typed = {{"one", 1}, {"two", 2}};
    type_text(*backend, "one two ");
    want += "one two ";
    ASSERT_EQ(wait_for_field(want), want);
    const uint64_t ids[] = {1};
    replace_typed(*backend, ids, "ONE");
    want.replace(want.size() - 8, 3, "ONE");
    EXPECT_EQ(settled_field(*backend->device, want), want);

    close_typing_backend(*backend);
    RunOptions paste;
    paste.capture_stdout = true;
    paste.inherit_stderr = true;
    paste.timeout = std::chrono::seconds(30);
    EXPECT_EQ(system_process_runner().run({"wl-paste", "--no-newline"}, paste).value().output,
              "the user's clipboard");
}

// The table the simulated document runs (typing_test), in the real GTK field or the
// Chromium one: a session each, one attempt per row, the exact field text.
TEST(TypingUnderSway, DocumentCasesInTheRealField) {
    const bool chromium = in_chromium();
    std::atomic<bool> live{true};
    auto held = test::hold_a_keyboard();
    ASSERT_TRUE(held) << "the field never received from a keyboard of the compositor";
    for (const auto& c : test::document_cases()) {
        SCOPED_TRACE(c.name);
        std::optional<test::FailingWtype> failing;
        if (c.paste) failing.emplace();
        ASSERT_TRUE(test::preset_field(c.before));
        ASSERT_EQ(wait_for_field(c.before), c.before);
        auto [tx, rx] = make_channel<SegmentReplacement>();
        SwitchableTextKeyboard* keyboard = nullptr;
        auto ctx = open_session_context(Settings{}, std::move(tx), no_text_service(),
                                        test::switchable_keyboard_deps(live, keyboard));
        ASSERT_TRUE(ctx.has_value()) << ctx.error().message;
        ASSERT_TRUE(keyboard->types_text()) << "the compositor's own keyboard is not in use";
        keyboard->text_on = !c.paste;
        test::run_document_steps(*ctx, c);
        if (c.paste) {
            EXPECT_TRUE(ctx->backend.clipboard) << "the paste was not served by us";
        }
        keyboard->text_on = true;
        EXPECT_EQ(settled_field(*ctx->backend.device, c.after), c.after)
            << (chromium ? "in Chromium" : "in GTK");
        close_session_context(*ctx);
    }
}

// How many lines of murro's log tell that the focus moved under tracked text.
size_t focus_let_go_lines() {
    const auto lines =
        test::log_messages(std::string(std::getenv("HOME")) + "/.config/murro/murro.log");
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
        return l.find("the focus moved to another window") != std::string::npos;
    }));
}

// The focus leaves the window the session typed into: a window opened over it (the user
// types there), or the session's window closing. The session's "delete" or replacement
// that follows would press its BackSpaces into whatever has the focus now: it is dropped
// with a log line, and every window's text stays exactly as it was.
TEST(TypingUnderSway, AFocusChangeLetsGoOfWhatWasTyped) {
    if (in_chromium()) GTEST_SKIP() << "the GTK field's second window serves every client";
    std::atomic<bool> live{true};
    auto held = test::hold_a_keyboard();
    ASSERT_TRUE(held) << "the field never received from a keyboard of the compositor";
    std::string field = test::read_field();

    enum class Then { erase, replace };
    for (const Then then : {Then::erase, Then::replace}) {
        SCOPED_TRACE(then == Then::erase ? "delete after another window opened"
                                         : "replace after another window opened");
        SwitchableTextKeyboard* keyboard = nullptr;
        auto backend = open_typing_backend(test::switchable_keyboard_deps(live, keyboard));
        ASSERT_TRUE(backend.has_value()) << backend.error().message;
        ASSERT_TRUE(backend->focus) << "the compositor's window list is not read";
        const auto id = commit_live_line(*backend, "hello");
        ASSERT_TRUE(id);
        field += "hello ";
        ASSERT_EQ(settled_field(*backend->device, field), field);

        test::SecondField other(then == Then::erase ? "other" : "another");
        ASSERT_TRUE(other.focused()) << "the second window never got the focus";
        ASSERT_TRUE(held->type_text("PS: mine", AstralEntry::code_point));
        ASSERT_EQ(wait_for_field("PS: mine", other.file()), "PS: mine");

        const size_t logged = focus_let_go_lines();
        if (then == Then::erase) {
            erase_last_segment(*backend);
        } else {
            const uint64_t ids[] = {*id};
            replace_typed(*backend, ids, "Hello.");
        }
        EXPECT_EQ(settled_field(*backend->device, "PS: mine", other.file()), "PS: mine");
        EXPECT_EQ(test::read_field(), field);
        EXPECT_EQ(focus_let_go_lines(), logged + 1);

        std::filesystem::remove(test::field_file() + ".ready");
        other.close();
        ASSERT_TRUE(test::wait_for_focus()) << "the focus never came back to the field";
        close_typing_backend(*backend);
    }

    SCOPED_TRACE("delete after the session's window closed");
    test::SecondField closing("closing");
    ASSERT_TRUE(closing.focused()) << "the second window never got the focus";
    SwitchableTextKeyboard* keyboard = nullptr;
    auto backend = open_typing_backend(test::switchable_keyboard_deps(live, keyboard));
    ASSERT_TRUE(backend.has_value()) << backend.error().message;
    ASSERT_TRUE(commit_live_line(*backend, "bye"));
    ASSERT_EQ(settled_field(*backend->device, "bye ", closing.file()), "bye ");
    std::filesystem::remove(test::field_file() + ".ready");
    closing.close();
    ASSERT_TRUE(test::wait_for_focus()) << "the focus never came back to the field";
    const size_t logged = focus_let_go_lines();
    erase_last_segment(*backend);
    EXPECT_EQ(settled_field(*backend->device, field), field);
    EXPECT_EQ(focus_let_go_lines(), logged + 1);
    close_typing_backend(*backend);
}

// The focus watch reads the compositor's window list on a thread of its own, which a
// busy machine may schedule late: here that thread is held back a second after each
// change it is sent. The compositor moves the focus to another window right before an
// erase; the erase still sees the switch and presses no BackSpace, so the other window's
// text and the session's own stay exactly as they were.
TEST(TypingUnderSway, AFocusSwitchRightBeforeAnEraseLeavesEveryWindowAsItWas) {
    if (in_chromium()) GTEST_SKIP() << "the GTK field's second window serves every client";
    constexpr std::chrono::milliseconds lag(1000);
    std::atomic<bool> live{true};
    auto held = test::hold_a_keyboard();
    ASSERT_TRUE(held) << "the field never received from a keyboard of the compositor";
    test::SecondField mine("mine");
    ASSERT_TRUE(mine.focused()) << "the user's window never got the focus";
    ASSERT_TRUE(held->type_text("PS: mine", AstralEntry::code_point));
    ASSERT_EQ(wait_for_field("PS: mine", mine.file()), "PS: mine");
    test::SecondField ours("ours");
    ASSERT_TRUE(ours.focused()) << "the session's window never got the focus";

    enum class Erase { correction, remove, clear_all, replace };
    const std::pair<Erase, const char*> erases[] = {
        {Erase::correction, "a corrected live line"},
        {Erase::remove, "delete"},
        {Erase::clear_all, "clear all"},
        {Erase::replace, "a replacement"},
    };
    std::string ours_text;
    for (const auto& [erase, what] : erases) {
        SCOPED_TRACE(what);
        auto [tx, rx] = make_channel<SegmentReplacement>();
        SwitchableTextKeyboard* keyboard = nullptr;
        TypingDeps deps = test::switchable_keyboard_deps(live, keyboard);
        deps.open_focus_watch = [lag]() -> std::unique_ptr<FocusWatch> {
            auto watch = open_toplevel_focus_watch(std::chrono::seconds(5), lag);
            return watch ? std::move(*watch) : nullptr;
        };
        // The lagging reader answers a catch-up only after its lag.
        deps.timings.focus_catch_up = std::chrono::seconds(30);
        auto ctx =
            open_session_context(Settings{}, std::move(tx), no_text_service(), std::move(deps));
        ASSERT_TRUE(ctx.has_value()) << ctx.error().message;
        ASSERT_TRUE(ctx->backend.focus) << "the compositor's window list is not read";
        ASSERT_EQ(apply_final_text(*ctx, "hello world"), std::optional<uint64_t>(1));
        type_partial(ctx->backend, "and wor");
        ours_text += "hello world and wor";
        ASSERT_EQ(settled_field(*ctx->backend.device, ours_text, ours.file()), ours_text);
        // Nothing left for the reader to read: the switch below is the next it is sent.
        std::this_thread::sleep_for(lag * 3 / 2);

        ASSERT_TRUE(test::focus_window_of(mine.pid()));
        const size_t logged = focus_let_go_lines();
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
            case Erase::replace: {
                const uint64_t ids[] = {1};
                replace_typed(ctx->backend, ids, "Hello, world.");
                break;
            }
        }
        EXPECT_EQ(settled_field(*ctx->backend.device, "PS: mine", mine.file()), "PS: mine");
        EXPECT_EQ(test::read_field(ours.file()), ours_text);
        EXPECT_EQ(focus_let_go_lines(), logged + 1);
        close_session_context(*ctx);
        ASSERT_TRUE(ours.refocus()) << "the session's window never got the focus back";
    }
}

// A clipboard manager fetches every new text once, whenever it gets to it: on a busy
// machine that can be after the Ctrl+V, where its fetch would pass for the application's
// (keys then overtake the paste, or a paste the window ignored is counted as typed). Once
// seen fetching before a Ctrl+V, its fetch of each new text is awaited before the text
// counts as offered; a manager that went away is waited for once, then forgotten.
TEST(TypingUnderSway, AClipboardManagersFetchIsAwaitedBeforeThePaste) {
    if (in_chromium()) GTEST_SKIP() << "no field takes part";
    const char* argv[] = {"wl-paste", "--watch", "cat", nullptr};
    posix_spawn_file_actions_t quiet;
    ::posix_spawn_file_actions_init(&quiet);
    ::posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    pid_t manager = -1;
    ASSERT_EQ(
        ::posix_spawnp(&manager, "wl-paste", &quiet, nullptr, const_cast<char**>(argv), environ),
        0);
    ::posix_spawn_file_actions_destroy(&quiet);
    auto clipboard = open_data_control_clipboard();
    ASSERT_TRUE(clipboard.has_value()) << clipboard.error().message;
    PasteClipboard& served = **clipboard;
    const auto bound = std::chrono::seconds(10);

    // The manager fetches the first text before any Ctrl+V.
    ASSERT_TRUE(served.set("one", bound));
    ASSERT_TRUE(served.wait_fetched(0, bound)) << "the clipboard manager never fetched";
    EXPECT_FALSE(served.wait_fetched(served.fetches(), std::chrono::milliseconds(0)));

    for (const char* text : {"two", "three"}) {
        SCOPED_TRACE(text);
        const uint64_t before = served.fetches();
        ASSERT_TRUE(served.set(text, bound));
        EXPECT_EQ(served.fetches(), before + 1) << "the manager's fetch was not awaited";
        EXPECT_FALSE(served.wait_fetched(served.fetches(), std::chrono::milliseconds(0)));
    }

    ::kill(manager, SIGTERM);
    ::waitpid(manager, nullptr, 0);
    // Waited for until the bound, then forgotten: the next text is offered at once.
    EXPECT_TRUE(served.set("four", std::chrono::milliseconds(500)));
    const uint64_t before = served.fetches();
    EXPECT_TRUE(served.set("five", bound));
    EXPECT_EQ(served.fetches(), before);
}

}  // namespace
}  // namespace murro
