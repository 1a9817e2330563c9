// Every key arrives on a loaded machine: murro's typing backend, as the session drives it
// (one call per partial word, erasing where a partial changes, one call per trailing
// space, back to back), types into a real client under headless sway while busy loops
// take every core this test may use. Run by e2e_typing_load.sh with the field's text in
// the file MURRO_FIELD_FILE. One attempt; the field's exact text is the assertion.
#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dictation/typing/typing.h"
#include "support/cpu_load.h"
#include "support/real_field.h"

namespace murro {
namespace {

using test::settled_field;
using test::wait_for_field;

// Utterances as the recogniser grows them: partial texts, the last one the final text.
// Together they need more distinct characters than the keymap has codes for.
const std::vector<std::vector<std::string>> utterances = {
    {"alpha", "alpha bravo", "alpha bravo charlie", "alpha bravo charlie delta",
     "alpha bravo charlie delta echo"},
    {"Foxtrot", "Foxtrot, golf", "Foxtrot, golfer",
     "Foxtrot, Golf; Hotel:", "Foxtrot, Golf; Hotel: India? Juliet!"},
    {"שלום", "שלום עולם", "שלום עולם מה", "שלום עולם מה שלומך"},
    {"café", "café naïve", "café naïve Zürich", "café naïve Zürich straße 1234567890"},
    {"KILO", "KILO LIMA", "KILO LIMA MIKE", "KILO LIMA Mike — November «Oscar» (papa) 42%"},
    {"quebec", "quebec romeo", "quebec romeo sierra tango"},
    // Beyond U+FFFF: keys of their own in GTK, the code-point entry in Chromium.
    {"uniform", "uniform 👍🏽", "uniform 👍🏽 victor 🇮🇱",
     "uniform 👍🏽 victor 🇮🇱 👨‍👩‍👧 whiskey"},
};

TEST(TypingUnderLoad, EveryKeyArrivesInARealClient) {
    std::atomic<bool> live{true};
    TypingDeps deps;
    deps.live = &live;
    auto backend = open_typing_backend(deps);
    ASSERT_TRUE(backend.has_value()) << backend.error().message;
    ASSERT_TRUE(backend->device->types_text()) << "the compositor's own keyboard is not in use";

    // The client takes up the new keyboard: a key arrives before the load starts.
    type_text(*backend, "x");
    ASSERT_EQ(wait_for_field("x"), "x");
    tap_key(*backend, TypingKey::backspace, 1);
    ASSERT_EQ(wait_for_field(""), "");

    std::string want;
    {
        test::CpuLoad load;
        for (const auto& partials : utterances) {
            for (const auto& partial : partials) sync_live_line(*backend, partial);
            want += partials.back() + " ";
            type_text(*backend, " ");
            backend->live_line.clear();
        }
        // Erasing into the text typed before, then a newline and a last word.
        tap_key(*backend, TypingKey::backspace, 3);
        type_text(*backend, "\nend");
        want.resize(want.size() - 3);
        want += "\nend";
    }
    EXPECT_EQ(wait_for_field(want), want);
    close_typing_backend(*backend);
}

// The paste fall-back as the session drives it, with every core busy: partial texts,
// each utterance's final text and its space, then a replacement of the first utterance
// whose BackSpaces follow the last paste at once. A client inserts a paste only once it
// has fetched it, handling keys that come meanwhile first: a BackSpace overtaking a paste
// erases the user's text, a Ctrl+V overtaking one pastes out of order.
TEST(TypingUnderLoad, KeysAfterAPasteDoNotOvertakeIt) {
    std::atomic<bool> live{true};
    auto held = test::hold_a_keyboard();
    ASSERT_TRUE(held) << "the field never received from a keyboard of the compositor";
    test::SwitchableTextKeyboard* keyboard = nullptr;
    const TypingDeps deps = test::switchable_keyboard_deps(live, keyboard);
    auto backend = open_typing_backend(deps);
    ASSERT_TRUE(backend.has_value()) << backend.error().message;
    ASSERT_TRUE(test::preset_field("Dear Bob, "));
    ASSERT_EQ(wait_for_field("Dear Bob, "), "Dear Bob, ");

    test::FailingWtype failing;
    keyboard->text_on = false;
    std::vector<uint64_t> ids;
    {
        test::CpuLoad load;
        for (const auto& partials : std::vector<std::vector<std::string>>{
                 {"helo", "hello", "hello wor", "hello word", "hello world"},
                 {"a", "ab", "abd"},
                 {"שלום", "שלום עולם"},
             }) {
            for (size_t i = 0; i + 1 < partials.size(); ++i) type_partial(*backend, partials[i]);
            const auto id = commit_live_line(*backend, partials.back());
            ASSERT_TRUE(id) << partials.back();
            ids.push_back(*id);
        }
        const uint64_t first[] = {ids.front()};
        replace_typed(*backend, first, "Hello, world.");
    }
    ASSERT_TRUE(backend->clipboard) << "the paste was not served by us";
    keyboard->text_on = true;
    const std::string want = "Dear Bob, Hello, world. abd שלום עולם ";
    EXPECT_EQ(settled_field(*backend->device, want), want);
    close_typing_backend(*backend);
}

}  // namespace
}  // namespace murro
