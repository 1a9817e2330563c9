// Trigger detection on key-event scripts, with a clock the test moves by hand.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "hotkey/state.h"

namespace murro::hotkey {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The codes handle_key_event takes, which the trigger's log prints in hex (vk=0x11 for Ctrl);
// these are not raw Linux codes.
constexpr uint32_t A = 65, B = 66, Ctrl = 17, Shift = 16, F9 = 120;

// A HotkeyState whose clock, log and fire the test sees.
struct Harness {
    // now() returns this value and only wait() moves it, so every gap in a script is exact, and
    // wait() can move it backwards too.
    nanoseconds clock{std::chrono::hours(1)};
    std::vector<std::string> lines;
    int fired = 0;
    // The hooks capture this, so a Harness must stay where it was built; a copy's hooks would
    // still point at the original.
    HotkeyState state{HotkeyHooks{
        .now = [this] { return clock; },
        .log = [this](std::string l) { lines.push_back(std::move(l)); },
        .fire = [this] { ++fired; },
    }};

    // ASSERT in a void helper returns only from the helper, so a failed install still lets the
    // test go on. Clearing lines drops the install's own log line, so a case sees only the lines
    // its keys produce.
    void install(std::string_view text) {
        ASSERT_TRUE(state.apply(text).has_value()) << text;
        lines.clear();
    }
    void down(uint32_t c) { state.handle_key_event(c, true); }
    void up(uint32_t c) { state.handle_key_event(c, false); }
    // Press and release with no clock movement between them.
    void tap(uint32_t c) { down(c), up(c); }
    void wait(nanoseconds d) { clock += d; }
};

// A script: "+K" press, "-K" release, "~N" wait N ms; the fires counted after it.
struct ScriptCase {
    const char* name;
    const char* hotkey;
    std::vector<std::string> steps;
    int fires;
};

// map::at throws on a name missing from the table, so a misspelt step fails the test instead of
// sending some other code.
uint32_t key_of(const std::string& k) {
    static const std::map<std::string, uint32_t> names = {
        {"A", A}, {"B", B}, {"Ctrl", Ctrl}, {"Shift", Shift}, {"F9", F9}, {"Alt", 18}};
    return names.at(k);
}

// Single key: fires on its release unless another mapped key was pressed while it was down; a key
// pressed before it and released during it does no harm. Double tap: fires when two clean releases
// are at most 400 ms apart, and a pair is used up, so three taps fire once and four fire twice.
// Hold times do not count, but the gap between releases does: +3000, -, ~300, +, ~3000, - puts the
// releases 3300 ms apart. Combination: fires on the press that completes the set.
TEST(HotkeyTrigger, Scripts) {
    const ScriptCase cases[] = {
        // A single key fires on its clean release.
        {"single key", "F9", {"+F9", "-F9"}, 1},
        {"single key spoilt by a mapped key", "F9", {"+F9", "+A", "-F9", "-A"}, 0},
        {"single key held long", "F9", {"+F9", "~5000", "-F9"}, 1},
        {"single key, other key released in between", "F9", {"+A", "+F9", "-A", "-F9"}, 1},
        {"single key press alone never fires", "F9", {"+F9"}, 0},
        // Double tap: releases at most 400 ms apart.
        {"double tap 400 ms", "DoubleCtrl", {"+Ctrl", "-Ctrl", "~400", "+Ctrl", "-Ctrl"}, 1},
        {"double tap 401 ms", "DoubleCtrl", {"+Ctrl", "-Ctrl", "~401", "+Ctrl", "-Ctrl"}, 0},
        {"401 ms becomes the new first tap",
         "DoubleCtrl",
         {"+Ctrl", "-Ctrl", "~401", "+Ctrl", "-Ctrl", "~100", "+Ctrl", "-Ctrl"},
         1},
        {"three quick taps fire once",
         "DoubleCtrl",
         {"+Ctrl", "-Ctrl", "~50", "+Ctrl", "-Ctrl", "~50", "+Ctrl", "-Ctrl"},
         1},
        {"four quick taps fire twice",
         "DoubleCtrl",
         {"+Ctrl", "-Ctrl", "+Ctrl", "-Ctrl", "+Ctrl", "-Ctrl", "+Ctrl", "-Ctrl"},
         2},
        {"hold time not limited",
         "DoubleCtrl",
         {"+Ctrl", "~3000", "-Ctrl", "~300", "+Ctrl", "~3000", "-Ctrl"},
         0},
        {"long hold, quick release pair",
         "DoubleCtrl",
         {"+Ctrl", "~3000", "-Ctrl", "+Ctrl", "~300", "-Ctrl"},
         1},
        {"Ctrl+C spoils the tap",
         "DoubleCtrl",
         {"+Ctrl", "+A", "-A", "-Ctrl", "+Ctrl", "-Ctrl"},
         0},
        {"a spoilt tap is no first tap",
         "DoubleCtrl",
         {"+Ctrl", "-Ctrl", "+Ctrl", "+A", "-Ctrl", "-A", "+Ctrl", "-Ctrl"},
         1},
        // Combinations fire once, on the completing press.
        {"combination in order", "Ctrl+Shift+A", {"+Ctrl", "+Shift", "+A"}, 1},
        {"combination any order", "Ctrl+Shift+A", {"+A", "+Shift", "+Ctrl"}, 1},
        {"combination, extra key while held", "Ctrl+Shift+A", {"+Ctrl", "+Shift", "+A", "+B"}, 1},
        {"combination again after a release",
         "Ctrl+Shift+A",
         {"+Ctrl", "+Shift", "+A", "-A", "+A"},
         2},
        {"combination with another key held", "Ctrl+A", {"+B", "+Ctrl", "+A"}, 1},
        {"releases never fire", "Ctrl+A", {"+Ctrl", "+A", "-A", "-Ctrl"}, 1},
        {"combination incomplete", "Ctrl+Shift+A", {"+Ctrl", "+A", "-Ctrl", "+Shift"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.install(c.hotkey);
        for (const auto& step : c.steps) {
            // The key name or the millisecond count after the one-character prefix.
            const std::string arg = step.substr(1);
            // Any prefix other than '~' is a key event, and only '+' is a press, so any other
            // character becomes a release.
            if (step[0] == '~')
                h.wait(milliseconds(std::stoi(arg)));
            else
                h.state.handle_key_event(key_of(arg), step[0] == '+');
        }
        EXPECT_EQ(h.fired, c.fires);
    }
}

// With no trigger installed, events do not even enter the pressed set, and nothing is logged.
TEST(HotkeyTrigger, NothingInstalledIgnoresEverything) {
    Harness h;
    h.down(Ctrl);
    h.up(Ctrl);
    h.down(Ctrl);
    h.up(Ctrl);
    h.down(A);
    EXPECT_TRUE(h.state.pressed_keys().empty());
    EXPECT_EQ(h.fired, 0);
    EXPECT_TRUE(h.lines.empty());
}

// Both sides of a modifier give one code, so the second Ctrl press adds nothing. Either release
// removes it even though the other Ctrl is still down. Entries keep the order of their first
// press.
TEST(HotkeyTrigger, PressedKeysKeepOrderAndShareModifierCodes) {
    Harness h;
    h.install("Ctrl+Shift+A");
    h.down(Ctrl);
    h.down(B);
    h.down(Ctrl);  // the other Ctrl: one code, one entry
    EXPECT_EQ(h.state.pressed_keys(), (std::vector<uint32_t>{Ctrl, B}));
    h.up(Ctrl);  // either Ctrl's release removes the code
    EXPECT_EQ(h.state.pressed_keys(), (std::vector<uint32_t>{B}));
}

// Combinations are logged as a hex list with the original text, spaces kept; the double tap is
// logged as a fixed phrase. Key lines appear only for trigger keys, so B's press is silent, yet B
// shows as 42 in later pressed lists. all says whether every trigger key is held and was says
// whether it was before; FIRE marks the change from false to true.
TEST(HotkeyTrigger, InstallLinesAndCombinationLines) {
    Harness h;
    ASSERT_TRUE(h.state.apply("ctrl+shift+a").has_value());
    ASSERT_TRUE(h.state.apply(" DoubleCtrl ").has_value());
    ASSERT_TRUE(h.state.apply(" Ctrl + A ").has_value());
    EXPECT_EQ(h.lines, (std::vector<std::string>{
                           "hotkey: trigger set to [11, 10, 41] (from ctrl+shift+a)",
                           "hotkey: trigger set to double-tap Ctrl",
                           "hotkey: trigger set to [11, 41] (from  Ctrl + A )",
                       }));
    h.lines.clear();
    h.down(Ctrl);
    h.down(B);  // not a trigger key: no line
    h.down(A);
    h.up(A);
    EXPECT_EQ(h.lines, (std::vector<std::string>{
                           "hotkey: down vk=0x11 pressed=[11] all=false was=false -> -",
                           "hotkey: down vk=0x41 pressed=[11, 42, 41] all=true was=false -> FIRE",
                           "hotkey: up vk=0x41 pressed=[11, 42] all=false was=true -> -",
                       }));
    EXPECT_EQ(h.fired, 1);
}

// A refused apply logs nothing and leaves F9 installed and firing.
TEST(HotkeyTrigger, ParseErrorLeavesTriggerAsItWas) {
    Harness h;
    h.install("F9");
    EXPECT_EQ(h.state.apply("Ctrl+Q+W+E").error().message, "Use 1 to 3 keys");
    EXPECT_TRUE(h.lines.empty());
    h.tap(F9);
    EXPECT_EQ(h.fired, 1);
}

// Reinstalling resets the fired flag, so any press while Ctrl and A are still held, even B,
// completes the set again.
TEST(HotkeyTrigger, CombinationInstalledWhileHeldFiresOnNextPress) {
    Harness h;
    h.install("Ctrl+A");
    h.down(Ctrl);
    h.down(A);
    EXPECT_EQ(h.fired, 1);
    h.install("Ctrl+A");  // the completed flag starts afresh
    h.down(B);
    EXPECT_EQ(h.fired, 2);
}

// The two releases are stamped 5 ms backwards, and this is still within the 400 ms window.
TEST(HotkeyTrigger, DoubleTapAcrossKeyboardsWithClockSkew) {
    Harness h;
    h.install("DoubleCtrl");
    h.tap(Ctrl);
    h.wait(-milliseconds(5));  // another listener stamped an earlier time: counts as zero
    h.tap(Ctrl);
    EXPECT_EQ(h.fired, 1);
}

// Installing again drops the pending first tap, so the tap after it only starts a new pair.
TEST(HotkeyTrigger, ReinstallingDoubleTapForgetsTheFirstTap) {
    Harness h;
    h.install("DoubleCtrl");
    h.tap(Ctrl);
    h.install("DoubleCtrl");
    h.tap(Ctrl);
    EXPECT_EQ(h.fired, 0);
}

// While suspended, nothing fires and held keys are dropped. The "ignored" line is logged only for
// a trigger key, and only once until capture is resumed and suspended again.
TEST(HotkeyTrigger, SuspensionMutesAndLogsOncePerSuspension) {
    const std::string ignored = "hotkey: ignored — capture is suspended (recording a new hotkey)";
    Harness h;
    h.install("F9");
    h.down(A);
    h.state.suspend_capture(true);
    EXPECT_TRUE(h.state.pressed_keys().empty());  // suspending clears the held keys
    h.down(B);                                    // not the trigger: no line
    h.tap(F9);                                    // the line, once
    h.tap(F9);
    EXPECT_EQ(h.fired, 0);
    EXPECT_EQ(h.lines, std::vector<std::string>{ignored});
    EXPECT_TRUE(h.state.pressed_keys().empty());

    h.state.suspend_capture(false);
    h.state.suspend_capture(true);  // re-armed
    h.tap(F9);
    EXPECT_EQ(h.lines, (std::vector<std::string>{ignored, ignored}));

    h.state.suspend_capture(false);
    h.tap(F9);
    EXPECT_EQ(h.fired, 1);
}

// The limit is strictly over 20 s: at exactly 20 s the press is still ignored. One nanosecond
// later the next press clears the suspension, logs the line and is handled as usual, so the tap
// fires.
TEST(HotkeyTrigger, StaleSuspensionClearsAfterTwentySeconds) {
    Harness h;
    h.install("F9");
    h.state.suspend_capture(true);
    h.wait(std::chrono::seconds(20));  // exactly 20 s: still suspended
    h.tap(F9);
    EXPECT_EQ(h.fired, 0);
    EXPECT_TRUE(h.state.capture_suspended());
    h.lines.clear();
    h.wait(nanoseconds(1));
    h.tap(F9);  // the press clears the suspension and is then handled
    EXPECT_EQ(h.lines, std::vector<std::string>{"hotkey: stale capture suspension cleared"});
    EXPECT_FALSE(h.state.capture_suspended());
    EXPECT_EQ(h.fired, 1);
}

// forget_keys takes codes out of the pressed set and spoils the tap in progress. The Ctrl release
// that follows is not a clean tap, and the later tap is only a first one.
TEST(HotkeyTrigger, ForgottenKeysSpoilTheTapAndLeaveThePressedSet) {
    Harness h;
    h.install("DoubleCtrl");
    h.down(Ctrl);
    h.down(Shift);
    const uint32_t gone[] = {Ctrl};
    h.state.forget_keys(gone);
    EXPECT_EQ(h.state.pressed_keys(), std::vector<uint32_t>{Shift});
    h.up(Ctrl);  // from another keyboard: no clean tap
    h.tap(Ctrl);
    EXPECT_EQ(h.fired, 0);
}

}  // namespace
}  // namespace murro::hotkey
