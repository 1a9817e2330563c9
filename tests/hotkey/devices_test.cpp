// The real device scan and key listeners over stand-in nodes, with the evdev shim
// answering the input ioctls.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "evdev_fixture.h"
#include "hotkey/devices.h"
#include "support/test_home.h"

extern char** environ;

namespace murro::hotkey {
namespace {

using test::DeviceSpec;
using test::EvdevDir;
using test::eventually;
using test::Feeder;
using test::key;
using test::keyboard_keys;

constexpr uint16_t kCtrl = 29, kRightCtrl = 97, kA = 30, kF9 = 67, kMinus = 12, kLeft = 105,
                   kKpEnter = 96;

// A HotkeyState whose fires and log lines the test sees from any thread.
struct Observed {
    std::atomic<int> fired{0};
    std::mutex mu;
    std::vector<std::string> lines;
    HotkeyState state{HotkeyHooks{
        .now = {},
        .log =
            [this](std::string l) {
                std::lock_guard lock(mu);
                lines.push_back(std::move(l));
            },
        .fire = [this] { ++fired; },
    }};
    std::vector<std::string> log() {
        std::lock_guard lock(mu);
        return lines;
    }
};

// Listener threads over a test's own state, joined at the end of the test (each ends
// when its feeder closes).
struct Listeners {
    std::vector<std::thread> threads;
    std::atomic<int> running{0};
    StartListener start(HotkeyState& state) {
        return [this, &state](InputDevice dev) -> Status {
            ++running;
            threads.emplace_back([this, &state, d = std::move(dev)]() mutable {
                run_key_listener(std::move(d), state);
                --running;
            });
            return {};
        };
    }
    ~Listeners() {
        for (auto& t : threads) t.join();
    }
};

DeviceSpec keyboard(std::string name = "AT Translated Set 2 keyboard") {
    DeviceSpec d;
    d.name = std::move(name);
    d.keys = keyboard_keys();
    return d;
}

DeviceSpec mouse(std::string name = "Logitech USB Optical Mouse") {
    DeviceSpec d = keyboard(std::move(name));
    d.types = {EV_KEY, EV_REL};
    d.keys = {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_SIDE, BTN_EXTRA};
    return d;
}

// Fingers on a pad beside the keyboard: a touch moves the pointer, a short one taps.
DeviceSpec touchpad() {
    DeviceSpec d = keyboard("PS/2 TouchPad");
    d.types = {EV_KEY, EV_ABS};
    d.keys = {BTN_LEFT, BTN_TOOL_FINGER, BTN_TOUCH, BTN_TOOL_DOUBLETAP};
    d.props = {INPUT_PROP_POINTER, INPUT_PROP_BUTTONPAD};
    return d;
}

DeviceSpec touchscreen() {
    DeviceSpec d = keyboard("USB Touchscreen");
    d.types = {EV_KEY, EV_ABS};
    d.keys = {BTN_TOUCH};
    d.props = {INPUT_PROP_DIRECT};
    return d;
}

// A pen on a tablet beside the screen: its tip down is a click, however long.
DeviceSpec pen_tablet() {
    DeviceSpec d = keyboard("USB Tablet Pen");
    d.types = {EV_KEY, EV_ABS};
    d.keys = {BTN_TOOL_PEN, BTN_TOOL_RUBBER, BTN_TOUCH, BTN_STYLUS, BTN_STYLUS2, BTN_STYLUS3};
    d.props = {INPUT_PROP_POINTER};
    return d;
}

// The buttons and ring beside a tablet, a node of their own: numbered buttons from BTN_0
// (then BTN_A and BTN_BASE on larger pads), and BTN_STYLUS, which the kernel sets so that
// the desktop takes the node for a pad; no mouse button, no touch.
DeviceSpec tablet_pad() {
    DeviceSpec d = keyboard("Wacom Intuos Pro M Pad");
    d.types = {EV_KEY, EV_ABS};
    d.keys = {BTN_0, BTN_1, BTN_2, BTN_9, BTN_A, BTN_B, BTN_BASE, BTN_STYLUS};
    return d;
}

TEST(HotkeyScan, OnlyKeyboardsGetListeners) {
    struct Case {
        const char* file;
        DeviceSpec spec;
        bool listened;
    };
    DeviceSpec mouse = keyboard("Logitech USB Optical Mouse");
    mouse.types = {EV_KEY, EV_REL};
    mouse.keys = {272, 273, 274};
    DeviceSpec keypad = keyboard("USB Keypad");
    keypad.keys = {kKpEnter, 71, 72, 73, 82, 69};
    DeviceSpec power = keyboard("Power Button");
    power.keys = {116};
    DeviceSpec no_key_type = keyboard("odd keyboard");
    no_key_type.types = {EV_MSC};
    DeviceSpec unnamed = keyboard();
    unnamed.has_name = false;
    auto failing = [](const char* what) {
        DeviceSpec d = keyboard();
        d.fail = what;
        return d;
    };
    const Case cases[] = {
        {"event0", keyboard(), true},
        {"event1", mouse, false},
        {"event2", keypad, false},
        {"event3", keyboard("murro typer"), false},
        {"event4", keyboard("Virtual MURRO Typer keyboard"), false},
        {"event5", keyboard("py-uinput"), false},
        {"event6", keyboard("Some UInput Device"), false},
        {"event7", power, false},
        {"event8", no_key_type, false},
        {"event9", unnamed, true},  // no name is no failure
        {"event10", failing("name"), true},
        {"event11", failing("types"), false},
        {"event12", failing("id"), false},
        {"event13", failing("version"), false},
        {"event14", failing("props"), false},
        {"event15", failing("keybits"), false},
        {"event16", failing("otherbits"), false},
        {"event17", failing("state"), true},  // the held keys are only a starting point
        {"mouse0", keyboard(), false},        // not an event node
        {"eventlog", keyboard(), true},       // the name only has to begin with "event"
    };
    EvdevDir fx;
    std::set<std::string> expected;
    for (const auto& c : cases) {
        fx.add_file(c.file, c.spec);
        if (c.listened) expected.insert(fx.node(c.file).string());
    }
    std::filesystem::create_directory(fx.node("by-id"));

    std::set<std::string> started;
    std::vector<std::string> names;
    scan_input_devices(fx.dir(), [&](InputDevice dev) -> Status {
        char link[64], target[4096] = {};
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", dev.fd());
        EXPECT_GT(::readlink(link, target, sizeof target - 1), 0);
        started.insert(target);
        names.push_back(dev.name());
        return {};
    });
    EXPECT_EQ(started, expected);
    EXPECT_TRUE(std::count(names.begin(), names.end(), "at translated set 2 keyboard") > 0);
    EXPECT_TRUE(std::count(names.begin(), names.end(), "") == 2);  // no name, failed name
}

TEST(HotkeyScan, MissingDirectoryStartsNothing) {
    int calls = 0;
    scan_input_devices("/nonexistent/input", [&](InputDevice) -> Status {
        ++calls;
        return {};
    });
    EXPECT_EQ(calls, 0);
}

TEST(HotkeyScan, ListenerThatCannotStartIsLoggedAndTheScanGoesOn) {
    test::TestHome home;
    EvdevDir fx;
    fx.add_file("event0", keyboard());
    fx.add_file("event1", keyboard());
    int calls = 0;
    std::string refused;
    scan_input_devices(fx.dir(), [&](InputDevice dev) -> Status {
        if (++calls == 1) {
            refused = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(dev.fd()));
            return fail("Resource temporarily unavailable");
        }
        return {};
    });
    EXPECT_EQ(calls, 2);
    const std::string log = home.log();
    EXPECT_NE(
        log.find("hotkey: no key listener for " + refused + ": Resource temporarily unavailable\n"),
        std::string::npos)
        << log;
}

TEST(HotkeyScan, ReadOnlyNodeIsOpenedAndKeyboardsAreNotInheritedByChildren) {
    EvdevDir fx;
    fx.add_fifo("event0", keyboard());  // read-write refused: the read-only open is used
    DeviceSpec rw = keyboard();
    rw.rw_denied = false;
    fx.add_file("event1", rw);
    Feeder feeder(fx.node("event0"));
    std::vector<InputDevice> open;
    scan_input_devices(fx.dir(), [&](InputDevice dev) -> Status {
        open.push_back(std::move(dev));
        return {};
    });
    ASSERT_EQ(open.size(), 2u);

    // A child started the plainest way (no descriptor closing of its own) holds none
    // of the keyboards.
    pid_t pid = 0;
    char* args[] = {const_cast<char*>("sleep"), const_cast<char*>("30"), nullptr};
    ASSERT_EQ(::posix_spawnp(&pid, "sleep", nullptr, nullptr, args, environ), 0);
    std::vector<std::string> targets;
    ASSERT_TRUE(eventually([&] {
        // Wait until the child runs sleep (its descriptors are final after the exec).
        std::error_code ec;
        auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        return !ec && exe.filename() == "sleep";
    }));
    for (const auto& e :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
        std::error_code ec;
        targets.push_back(std::filesystem::read_symlink(e.path(), ec).string());
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ASSERT_FALSE(targets.empty());
    for (const auto& t : targets) EXPECT_EQ(t.find(fx.dir().string()), std::string::npos) << t;
}

TEST(HotkeyListener, RepeatsAndUnmappedKeysNeverReachTheTrigger) {
    EvdevDir fx;
    fx.add_fifo("event0", keyboard());
    Observed obs;
    ASSERT_TRUE(obs.state.apply("F9"));
    {
        Feeder feeder(fx.node("event0"));
        Listeners listeners;
        scan_input_devices(fx.dir(), listeners.start(obs.state));
        ASSERT_EQ(listeners.running, 1);
        // F9 held with auto-repeat, unmapped keys in between: still a clean tap.
        feeder.write(key(kF9, 1) + key(kF9, 2) + key(kF9, 2) + key(kMinus, 1) + key(kLeft, 1) +
                     key(kKpEnter, 1) + key(kMinus, 0) + key(kF9, 0));
        ASSERT_TRUE(eventually([&] { return obs.fired == 1; }));
        EXPECT_EQ(obs.state.pressed_keys(), std::vector<uint32_t>{});
        // A mapped key spoils it.
        feeder.write(key(kF9, 1) + key(kA, 1) + key(kF9, 0) + key(kA, 0));
        // Then a clean tap again: only now the count moves on.
        feeder.write(key(kF9, 1) + key(kF9, 0));
        ASSERT_TRUE(eventually([&] { return obs.fired == 2; }));
        feeder.write(test::record(EV_MSC, 4, 458792) + test::record(EV_LED, 0, 1));
        feeder.close();
        ASSERT_TRUE(eventually([&] { return listeners.running == 0; }));
    }
    EXPECT_EQ(obs.fired, 2);
}

std::atomic<int> text_keys{0};

// What the user types reaches the hook, so a session stops counting over text that is
// no longer only its own; modifiers, the trigger, repeats and releases do not.
TEST(HotkeyListener, KeysThatEditTextReachTheTextKeyHook) {
    EvdevDir fx;
    fx.add_fifo("event0", keyboard());
    Observed obs;
    ASSERT_TRUE(obs.state.apply("F9"));
    obs.state.set_text_key_hook([] { ++text_keys; });
    constexpr uint16_t kShift = 42, kF1 = 59, kBackspace = 14;
    {
        Feeder feeder(fx.node("event0"));
        Listeners listeners;
        scan_input_devices(fx.dir(), listeners.start(obs.state));
        ASSERT_EQ(listeners.running, 1);
        feeder.write(key(kCtrl, 1) + key(kCtrl, 0) + key(kShift, 1) + key(kA, 1) + key(kA, 2) +
                     key(kA, 0) + key(kShift, 0) + key(kF9, 1) + key(kF9, 0) + key(kF1, 1) +
                     key(kF1, 0) + key(kMinus, 1) + key(kMinus, 0) + key(kLeft, 1) + key(kLeft, 0) +
                     key(kBackspace, 1) + key(kBackspace, 0));
        ASSERT_TRUE(eventually([&] { return obs.fired == 1; }));
        // While a new hotkey is recorded the keys go to our own page.
        obs.state.suspend_capture(true);
        feeder.write(key(kA, 1) + key(kA, 0));
        feeder.close();
        ASSERT_TRUE(eventually([&] { return listeners.running == 0; }));
    }
    EXPECT_EQ(text_keys.load(), 4);  // a, minus, Left, Backspace
}

TEST(HotkeyListener, DroppedEventsRecoverFromTheKernelKeyState) {
    EvdevDir fx;
    DeviceSpec kb = keyboard();
    kb.state = {kCtrl};  // Ctrl already held when the device is opened
    fx.add_fifo("event0", kb);
    Observed obs;
    ASSERT_TRUE(obs.state.apply("Ctrl+A"));
    Feeder feeder(fx.node("event0"));
    Listeners listeners;
    scan_input_devices(fx.dir(), listeners.start(obs.state));
    ASSERT_EQ(listeners.running, 1);

    // The held Ctrl is known from the open: its release arrives as a release.
    feeder.write(key(kCtrl, 0) + key(kCtrl, 1));
    ASSERT_TRUE(eventually([&] { return obs.state.pressed_keys() == std::vector<uint32_t>{17}; }));

    // The buffer overflowed: events up to the next report are dropped; meanwhile Ctrl
    // went up and A and right Ctrl went down.
    kb.state = {kA, kRightCtrl};
    fx.describe("event0", kb);
    feeder.write(test::record(EV_SYN, SYN_DROPPED, 0) + test::record(EV_KEY, kF9, 1) +
                 test::record(EV_KEY, kF9, 0) + test::record(EV_SYN, SYN_REPORT, 0));
    // Delivered as differences in code order: left Ctrl up, A down, right Ctrl down.
    ASSERT_TRUE(eventually([&] { return obs.fired == 1; }));
    EXPECT_EQ(obs.state.pressed_keys(), (std::vector<uint32_t>{65, 17}));
    const auto log = obs.log();
    EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
              (std::vector<std::string>{
                  "hotkey: up vk=0x11 pressed=[] all=false was=false -> -",
                  "hotkey: down vk=0x41 pressed=[41] all=false was=false -> -",
                  "hotkey: down vk=0x11 pressed=[41, 11] all=true was=false -> FIRE",
              }));

    // Live events go on from the recovered state.
    feeder.write(key(kA, 0) + key(kRightCtrl, 0));
    ASSERT_TRUE(eventually([&] { return obs.state.pressed_keys().empty(); }));
    feeder.close();
}

TEST(HotkeyListener, UnpluggedKeyboardLeavesNoKeyHeld) {
    EvdevDir fx;
    fx.add_fifo("event0", keyboard());
    fx.add_fifo("event1", keyboard());
    Observed obs;
    ASSERT_TRUE(obs.state.apply("Ctrl+A"));
    Feeder first(fx.node("event0")), second(fx.node("event1"));
    Listeners listeners;
    scan_input_devices(fx.dir(), listeners.start(obs.state));
    ASSERT_EQ(listeners.running, 2);
    first.write(key(kCtrl, 1));
    ASSERT_TRUE(eventually([&] { return obs.state.pressed_keys() == std::vector<uint32_t>{17}; }));
    first.close();  // unplugged with Ctrl down
    ASSERT_TRUE(eventually([&] { return listeners.running == 1; }));
    EXPECT_TRUE(obs.state.pressed_keys().empty());
    // The other keyboard is unaffected, and A alone does not complete Ctrl+A.
    second.write(key(kA, 1) + key(kA, 0));
    second.close();
    ASSERT_TRUE(eventually([&] { return listeners.running == 0; }));
    EXPECT_EQ(obs.fired, 0);
}

TEST(HotkeyListener, TwoKeyboardsMeetInOneState) {
    EvdevDir fx;
    fx.add_fifo("event0", keyboard());
    fx.add_fifo("event1", keyboard("USB keyboard"));
    Observed obs;
    ASSERT_TRUE(obs.state.apply("Ctrl+A"));
    Feeder one(fx.node("event0")), two(fx.node("event1"));
    Listeners listeners;
    scan_input_devices(fx.dir(), listeners.start(obs.state));
    ASSERT_EQ(listeners.running, 2);
    // Ctrl held on one keyboard, A pressed on the other: Ctrl+A, once.
    one.write(key(kCtrl, 1));
    ASSERT_TRUE(eventually([&] { return obs.state.pressed_keys().size() == 1; }));
    two.write(key(kA, 1) + key(kA, 2) + key(kA, 2));
    ASSERT_TRUE(eventually([&] { return obs.fired == 1; }));
    // Meanwhile the main thread installs triggers while both keyboards type.
    std::thread installer([&] {
        for (int i = 0; i < 200; ++i) (void)obs.state.apply(i % 2 ? "Ctrl+A" : "DoubleCtrl");
        (void)obs.state.apply("Ctrl+A");
    });
    for (int i = 0; i < 100; ++i) {
        one.write(key(kRightCtrl, 1) + key(kRightCtrl, 0));
        two.write(key(kA, 0) + key(kA, 1));
    }
    installer.join();
    one.write(key(kCtrl, 0));
    two.write(key(kA, 0));
    one.close();
    two.close();
    ASSERT_TRUE(eventually([&] { return listeners.running == 0; }));
    EXPECT_TRUE(obs.state.pressed_keys().empty());
}

// --- the user's pointers -----------------------------------------------------------

// Every device kind goes to its own start: keyboards to the hotkey, pointers to the
// click listener; virtual devices and things that point at nothing go nowhere.
TEST(PointerScan, PointersGoToTheirOwnListenersAndNeverCountAsKeyboards) {
    enum class To { keyboard, pointer, none };
    DeviceSpec combo = keyboard("Wireless keyboard with touchpad");  // read as the keyboard
    combo.types = {EV_KEY, EV_REL};
    combo.keys.push_back(BTN_LEFT);
    DeviceSpec buttons_only = mouse("Buttons that move nothing");
    buttons_only.types = {EV_KEY};
    DeviceSpec joystick = mouse("USB joystick");
    joystick.types = {EV_KEY, EV_ABS};
    joystick.keys = {BTN_TRIGGER, BTN_THUMB};
    DeviceSpec keypad = keyboard("USB Keypad");
    keypad.keys = {kKpEnter, 71, 72};
    const struct {
        DeviceSpec spec;
        To to;
    } cases[] = {
        {keyboard(), To::keyboard},
        {mouse(), To::pointer},
        {touchpad(), To::pointer},
        {touchscreen(), To::pointer},
        {pen_tablet(), To::pointer},
        {tablet_pad(), To::pointer},
        {combo, To::keyboard},
        {mouse("murro typer"), To::none},
        {mouse("Virtual UInput Mouse"), To::none},
        {buttons_only, To::none},
        {joystick, To::none},
        {keypad, To::none},
    };
    EvdevDir fx;
    std::map<std::string, To> expected;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string file = "event" + std::to_string(i);
        fx.add_file(file, cases[i].spec);
        if (cases[i].to != To::none) expected[file] = cases[i].to;
    }
    std::map<std::string, To> started;
    auto start_as = [&](To to) {
        return [&started, to](InputDevice dev) -> Status {
            started[dev.node().filename().string()] = to;
            return {};
        };
    };
    const ScanCounts counts = scan_input_devices(
        fx.dir(),
        DeviceStarts{.keyboard = start_as(To::keyboard), .pointer = start_as(To::pointer)});
    EXPECT_EQ(started, expected);
    EXPECT_EQ(counts.keyboards, 2);
    EXPECT_EQ(counts.pointers, 5);

    // Without a start for them, pointers are not even looked at.
    started.clear();
    const ScanCounts keyboards_only = scan_input_devices(fx.dir(), start_as(To::keyboard));
    EXPECT_EQ(keyboards_only.keyboards, 2);
    EXPECT_EQ(keyboards_only.pointers, 0);
    EXPECT_EQ(started.size(), 2u);
}

// One pointer listener on a stand-in node; the presses it reports, once its device ends.
int presses_reported(const DeviceSpec& spec, const std::string& events) {
    EvdevDir fx;
    fx.add_fifo("event0", spec);
    Feeder feeder(fx.node("event0"));
    std::atomic<int> presses{0};
    std::thread listener;
    scan_input_devices(
        fx.dir(), DeviceStarts{.keyboard = {}, .pointer = [&](InputDevice dev) {
                                   listener = std::thread([&presses, d = std::move(dev)]() mutable {
                                       run_pointer_listener(std::move(d), [&] { ++presses; });
                                   });
                                   return Status{};
                               }});
    if (!listener.joinable()) return -1;
    feeder.write(events);
    feeder.close();
    listener.join();
    return presses;
}

// What the user does with a pointer, and whether it may have moved the text cursor.
TEST(PointerListener, ButtonPressesTouchesAndTapsAreReportedAndNothingElse) {
    using std::chrono::milliseconds;
    using test::record;
    auto motion = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += record(EV_REL, REL_X, 3) + record(EV_REL, REL_Y, -2) +
                   record(EV_SYN, SYN_REPORT, 0);
        return out;
    };
    auto abs_motion = [](int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += record(EV_ABS, ABS_X, 100 + i) + record(EV_ABS, ABS_MT_POSITION_X, 100 + i) +
                   record(EV_MSC, MSC_TIMESTAMP, i) + record(EV_SYN, SYN_REPORT, 0);
        return out;
    };
    auto touch = [](milliseconds down, milliseconds up) {
        return key(BTN_TOOL_FINGER, 1, down) + key(BTN_TOUCH, 1, down) +
               record(EV_ABS, ABS_X, 5, down) + key(BTN_TOUCH, 0, up) + key(BTN_TOOL_FINGER, 0, up);
    };
    const struct {
        const char* what;
        DeviceSpec device;
        std::string events;
        int presses;
    } rows[] = {
        {"left, right and middle presses", mouse(),
         key(BTN_LEFT, 1) + key(BTN_LEFT, 0) + key(BTN_RIGHT, 1) + key(BTN_RIGHT, 0) +
             key(BTN_MIDDLE, 1) + key(BTN_MIDDLE, 0),
         3},
        {"a side button", mouse(), key(BTN_SIDE, 1) + key(BTN_SIDE, 0), 1},
        {"motion and the wheel", mouse(), motion(500) + record(EV_REL, REL_WHEEL, -1), 0},
        {"releases alone", mouse(), key(BTN_LEFT, 0) + key(BTN_RIGHT, 0), 0},
        {"a held button repeating", mouse(), key(BTN_LEFT, 1) + key(BTN_LEFT, 2) + key(BTN_LEFT, 2),
         1},
        {"a drag: one press", mouse(), key(BTN_LEFT, 1) + motion(50) + key(BTN_LEFT, 0), 1},
        {"keys of a mouse that are no buttons", mouse(), key(KEY_LEFTCTRL, 1) + key(KEY_A, 1), 0},
        {"events lost to a full buffer", mouse(),
         motion(3) + record(EV_SYN, SYN_DROPPED, 0) + motion(1), 1},
        {"a touchpad tap", touchpad(), touch(milliseconds(1000), milliseconds(1120)), 1},
        {"a touchpad tap at the limit", touchpad(),
         touch(milliseconds(1000), milliseconds(1000) + kTouchpadTap), 1},
        {"a touchpad touch that moves the pointer", touchpad(),
         touch(milliseconds(1000), milliseconds(1000) + kTouchpadTap + milliseconds(1)) +
             abs_motion(100),
         0},
        {"a touchpad's physical click", touchpad(),
         touch(milliseconds(0), milliseconds(900)) + key(BTN_LEFT, 1) + key(BTN_LEFT, 0), 1},
        {"a touchscreen touch, however long", touchscreen(),
         key(BTN_TOUCH, 1, milliseconds(0)) + abs_motion(20) +
             key(BTN_TOUCH, 0, milliseconds(5000)),
         1},
        {"a pen's tip on a tablet", pen_tablet(),
         key(BTN_TOOL_PEN, 1) + abs_motion(20) + key(BTN_TOUCH, 1, milliseconds(0)) +
             key(BTN_TOUCH, 0, milliseconds(2000)) + key(BTN_TOOL_PEN, 0),
         1},
        {"a pen hovering", pen_tablet(),
         key(BTN_TOOL_PEN, 1) + abs_motion(20) + key(BTN_TOOL_PEN, 0), 0},
        {"a pen's barrel buttons while it hovers", pen_tablet(),
         key(BTN_TOOL_PEN, 1) + key(BTN_STYLUS, 1) + key(BTN_STYLUS, 0) + key(BTN_STYLUS2, 1) +
             abs_motion(5) + key(BTN_STYLUS2, 0) + key(BTN_STYLUS3, 1) + key(BTN_STYLUS3, 0) +
             key(BTN_TOOL_PEN, 0),
         3},
        {"a pen's eraser end coming near", pen_tablet(),
         key(BTN_TOOL_RUBBER, 1) + abs_motion(5) + key(BTN_TOOL_RUBBER, 0), 0},
        {"a pad's buttons, numbered and beyond", tablet_pad(),
         key(BTN_0, 1) + key(BTN_0, 0) + key(BTN_9, 1) + key(BTN_9, 0) + key(BTN_A, 1) +
             key(BTN_A, 0) + key(BTN_BASE, 1) + key(BTN_BASE, 0),
         4},
        {"a pad's ring turning and its releases", tablet_pad(),
         record(EV_ABS, ABS_WHEEL, 10) + record(EV_SYN, SYN_REPORT, 0) + key(BTN_1, 0) +
             key(BTN_2, 0),
         0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EXPECT_EQ(presses_reported(row.device, row.events), row.presses);
    }
}

// Pointers run beside the keyboards on one watch: they never reach the trigger, never
// count as keyboards (nor in the line about keyboards that cannot be read), and only
// their presses reach the click hook.
std::atomic<int> clicks{0};

TEST(PointerListener, APointerIsNoKeyboardToTheHotkey) {
    test::TestHome home;
    EvdevDir fx;
    fx.add_fifo("event0", keyboard());
    fx.add_fifo("event1", mouse());
    DeviceSpec locked = keyboard();
    locked.readable = false;
    fx.add_file("event2", locked);
    Observed obs;
    ASSERT_TRUE(obs.state.apply("F9"));
    obs.state.set_text_key_hook([] { ++text_keys; });
    set_click_hook([] { ++clicks; });
    const int text_keys_before = text_keys;
    {
        Feeder kb(fx.node("event0")), pointer(fx.node("event1"));
        Listeners listeners;
        std::atomic<int> pointers_running{0};
        std::vector<std::thread> pointer_threads;
        KeyboardWatch watch(fx.dir(), DeviceStarts{.keyboard = listeners.start(obs.state),
                                                   .pointer = [&](InputDevice dev) -> Status {
                                                       ++pointers_running;
                                                       pointer_threads.emplace_back(
                                                           [&, d = std::move(dev)]() mutable {
                                                               pointer_listener(std::move(d));
                                                               --pointers_running;
                                                           });
                                                       return {};
                                                   }});
        watch.stop();  // the first pass only
        watch.run();
        ASSERT_EQ(listeners.running, 1);
        ASSERT_EQ(pointers_running, 1);
        EXPECT_EQ(watch.listened(DeviceKind::keyboard), 1u);
        EXPECT_EQ(watch.listened(DeviceKind::pointer), 1u);

        // Clicks while F9 is held: they hold no key and do not spoil the tap.
        kb.write(key(kF9, 1));
        ASSERT_TRUE(eventually([&] { return obs.state.pressed_keys().size() == 1; }));
        pointer.write(key(BTN_LEFT, 1) + key(BTN_LEFT, 0) + key(BTN_RIGHT, 1));
        ASSERT_TRUE(eventually([&] { return clicks == 2; }));
        EXPECT_EQ(obs.state.pressed_keys(), std::vector<uint32_t>{120});
        kb.write(key(kF9, 0));
        ASSERT_TRUE(eventually([&] { return obs.fired == 1; }));
        pointer.write(key(BTN_RIGHT, 0));
        kb.close();
        pointer.close();
        ASSERT_TRUE(eventually([&] { return listeners.running == 0 && pointers_running == 0; }));
        for (auto& t : pointer_threads) t.join();
    }
    set_click_hook(nullptr);
    EXPECT_EQ(clicks, 2);
    EXPECT_EQ(text_keys, text_keys_before);  // Ctrl edits nothing; clicks are no keys
    EXPECT_EQ(home.log().find("hotkey: no keyboard"), std::string::npos) << home.log();

    // A readable mouse beside a locked keyboard: still no keyboard can be read.
    std::filesystem::remove(fx.node("event0"));
    KeyboardWatch watch(fx.dir(), DeviceStarts{.keyboard = [](InputDevice) { return Status{}; },
                                               .pointer = [](InputDevice) { return Status{}; }});
    watch.stop();
    watch.run();
    EXPECT_NE(home.log().find("hotkey: no keyboard can be read (permission denied on 1 device in "),
              std::string::npos)
        << home.log();
}

TEST(PointerWatch, ReadsNoMoreThanItsBoundOfPointersBesideItsKeyboards) {
    test::TestHome home;
    EvdevDir fx;
    for (const char* file : {"event0", "event1", "event2"}) fx.add_file(file, mouse());
    fx.add_file("event3", keyboard());
    // Kept open, as a listener keeps its device: a closed one frees its place.
    std::vector<InputDevice> keyboards, pointers;
    KeyboardWatch watch(fx.dir(),
                        DeviceStarts{.keyboard = [&](InputDevice dev) -> Status {
                                         keyboards.push_back(std::move(dev));
                                         return {};
                                     },
                                     .pointer = [&](InputDevice dev) -> Status {
                                         pointers.push_back(std::move(dev));
                                         return {};
                                     }},
                        1, 2);
    watch.stop();
    watch.run();
    EXPECT_EQ(keyboards.size(), 1u);
    EXPECT_EQ(pointers.size(), 2u);
    EXPECT_EQ(watch.listened(DeviceKind::pointer), 2u);
    const std::string log = home.log();
    EXPECT_NE(log.find(": 2 pointers are read already\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("keyboards are read already"), std::string::npos) << log;
}

// --- the watch over the directory --------------------------------------------------

TEST(KeyboardWatch, NoReadableKeyboardIsLoggedWithTheWayOut) {
    DeviceSpec locked = keyboard();
    locked.readable = false;
    struct Case {
        const char* what;
        std::vector<DeviceSpec> nodes;
        int refused;  // 0: no line
    };
    const Case cases[] = {
        {"locked nodes only", {locked, locked}, 2},
        {"a locked node beside a readable mouse", {mouse(), locked}, 1},
        {"a locked node beside a readable keyboard", {locked, keyboard()}, 0},
        {"a readable mouse only", {mouse()}, 0},
        {"no devices at all", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TestHome home;
        EvdevDir fx;
        for (size_t i = 0; i < c.nodes.size(); ++i)
            fx.add_file("event" + std::to_string(i), c.nodes[i]);
        KeyboardWatch watch(fx.dir(), [](InputDevice) -> Status { return {}; });
        watch.stop();  // the first pass only
        watch.run();
        const std::string log = home.log();
        const std::string line = fmt::format(
            "hotkey: no keyboard can be read (permission denied on {} device{} in {}), so the "
            "hotkey cannot fire — run `sudo usermod -aG input $USER`, then log out and back in\n",
            c.refused, c.refused == 1 ? "" : "s", fx.dir().string());
        if (c.refused)
            EXPECT_NE(log.find(line), std::string::npos) << log;
        else
            EXPECT_EQ(log.find("hotkey: no keyboard"), std::string::npos) << log;
    }
}

// The watch on its own thread, feeding listeners on a test's own state. Feeders are
// made after it (and so closed before it is torn down), since each listener ends only
// when its feeder closes.
struct Watching {
    Observed obs;
    Listeners listeners;
    std::mutex mu;
    std::vector<std::string> started;  // the node names handed to a listener, in order
    KeyboardWatch watch;
    std::thread runner;

    Watching(const std::filesystem::path& root, size_t max = kMaxKeyboards)
        : watch(root, start(), max) {}
    void begin() {
        runner = std::thread([this] { watch.run(); });
    }
    ~Watching() {
        watch.stop();
        if (runner.joinable()) runner.join();
    }
    // Runs on the watch's thread as each listener starts, before the next change is read.
    std::function<void(const std::string& file)> on_start;

    StartListener start() {
        return [this, listen = listeners.start(obs.state)](InputDevice dev) -> Status {
            const std::string file = dev.node().filename().string();
            {
                std::lock_guard lock(mu);
                started.push_back(file);
            }
            if (on_start) on_start(file);
            return listen(std::move(dev));
        };
    }
    std::vector<std::string> names() {
        std::lock_guard lock(mu);
        return started;
    }
};

TEST(KeyboardWatch, KeyboardsConnectedLaterAreReadOnceEach) {
    EvdevDir fx;
    fx.add_fifo("event0", keyboard());
    {
        Watching w(fx.dir());
        Feeder first(fx.node("event0"));
        std::optional<Feeder> second, bluetooth, again, newer;
        ASSERT_TRUE(w.obs.state.apply("F9"));
        w.begin();
        // The first pass has read the keyboard there: from now on the watch is set.
        ASSERT_TRUE(eventually([&] { return w.listeners.running == 1; }));

        // Plugged in meanwhile: a keyboard, our own virtual keyboard, a mouse; udev's
        // permission changes on nodes already read; another keyboard.
        second = test::plug_fifo(fx, "event1", keyboard("USB keyboard"));
        fx.add_file("event2", keyboard("murro typer"));
        fx.add_file("event3", mouse());
        ::chmod(fx.node("event0").c_str(), 0640);
        ::chmod(fx.node("event1").c_str(), 0640);
        bluetooth = test::plug_fifo(fx, "event4", keyboard("Bluetooth keyboard"));
        ASSERT_TRUE(eventually([&] { return w.listeners.running == 3; }));
        EXPECT_EQ(w.names(), (std::vector<std::string>{"event0", "event1", "event4"}));
        EXPECT_EQ(w.watch.listened(), 3u);
        second->write(key(kF9, 1) + key(kF9, 0));
        ASSERT_TRUE(eventually([&] { return w.obs.fired == 1; }));

        // Unplugged: the listener ends and frees its node, and the kernel's next device
        // under that name is read.
        second->close();
        ASSERT_TRUE(eventually([&] { return w.listeners.running == 2; }));
        EXPECT_TRUE(eventually([&] { return w.watch.listened() == 2; }));
        std::filesystem::remove(fx.node("event1"));
        again = test::plug_fifo(fx, "event1", keyboard("USB keyboard"));
        ASSERT_TRUE(eventually([&] { return w.listeners.running == 3; }));
        again->write(key(kF9, 1) + key(kF9, 0));
        ASSERT_TRUE(eventually([&] { return w.obs.fired == 2; }));

        // The node of a device not yet noticed gone taken by a newer one: the old
        // listener's end leaves the newer one's claim alone.
        std::filesystem::remove(fx.node("event4"));
        newer = test::plug_fifo(fx, "event4", keyboard("Bluetooth keyboard"));
        ASSERT_TRUE(eventually([&] { return w.listeners.running == 4; }));
        bluetooth->close();
        ASSERT_TRUE(eventually([&] { return w.listeners.running == 3; }));
        ::chmod(fx.node("event4").c_str(), 0600);  // must not start a second listener
        auto last = test::plug_fifo(fx, "event5", keyboard());
        ASSERT_TRUE(eventually([&] { return w.listeners.running == 4; }));
        EXPECT_EQ(w.names(), (std::vector<std::string>{"event0", "event1", "event4", "event1",
                                                       "event4", "event5"}));
        EXPECT_EQ(w.watch.listened(), 4u);

        for (auto* f : {&first, &*again, &*newer, &last}) f->close();
        ASSERT_TRUE(eventually([&] { return w.listeners.running == 0; }));
        EXPECT_EQ(w.watch.listened(), 0u);

        // The directory itself going away ends the watch.
        std::filesystem::remove_all(fx.dir());
        w.runner.join();
    }
}

// A device that comes and goes at once, and the next one under the same name, all while
// the watch is busy: the changes are read in one batch after the device there now was
// opened, and that device still gets one listener, not one per change.
TEST(KeyboardWatch, ANameReusedWhileTheWatchIsBusyIsReadOnce) {
    EvdevDir fx;
    fx.add_fifo("event0", keyboard());
    // Locked until those changes are queued; its opening to us is then the last change.
    DeviceSpec locked = keyboard("Dock keyboard");
    locked.readable = false;
    fx.add_fifo("event2", locked);
    {
        Watching w(fx.dir());
        Feeder first(fx.node("event0")), last(fx.node("event2"));
        std::optional<Feeder> gone, reused;
        ASSERT_TRUE(w.obs.state.apply("F9"));
        w.on_start = [&](const std::string& file) {
            if (file != "event0") return;
            gone = test::plug_fifo(fx, "event1", keyboard("USB keyboard"));
            std::filesystem::remove(fx.node("event1"));
            gone->close();
            reused = test::plug_fifo(fx, "event1", keyboard("USB keyboard"));
        };
        w.begin();
        ASSERT_TRUE(eventually([&] { return w.listeners.running >= 2; }));
        fx.describe("event2", keyboard("Dock keyboard"));
        ::chmod(fx.node("event2").c_str(), 0640);
        // Changes are read in order: once this one is, so are those before it.
        ASSERT_TRUE(eventually([&] { return w.listeners.running >= 3; }));
        auto names = w.names();
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::string>{"event0", "event1", "event2"}));
        EXPECT_EQ(w.watch.listened(), 3u);

        reused->write(key(kF9, 1) + key(kF9, 0));
        ASSERT_TRUE(eventually([&] { return w.obs.fired == 1; }));
        for (auto* f : {&first, &*reused, &last}) f->close();
        ASSERT_TRUE(eventually([&] { return w.listeners.running == 0; }));
    }
}

TEST(KeyboardWatch, ReadsNoMoreThanItsBoundOfKeyboards) {
    test::TestHome home;
    EvdevDir fx;
    {
        Watching w(fx.dir(), 2);
        std::vector<Feeder> feeders;
        for (const char* file : {"event0", "event1", "event2"}) {
            fx.add_fifo(file, keyboard());
            feeders.emplace_back(fx.node(file));
        }
        w.begin();
        ASSERT_TRUE(eventually([&] { return w.listeners.running == 2; }));
        w.watch.stop();
        w.runner.join();
        EXPECT_EQ(w.watch.listened(), 2u);
        const std::string log = home.log();
        EXPECT_NE(log.find("hotkey: not reading " + fx.dir().string() + "/"), std::string::npos)
            << log;
        EXPECT_NE(log.find(": 2 keyboards are read already\n"), std::string::npos) << log;
        for (auto& f : feeders) f.close();
        ASSERT_TRUE(eventually([&] { return w.listeners.running == 0; }));
    }
}

// The gate a listener's hook waits at: the listener has read the event, and has not yet
// handed it on.
test::Gate& hook_gate() {
    static test::Gate gate;
    return gate;
}
std::atomic<int> handed_on{0};

// The catch-up returns once every event its devices held has reached the hooks, whether
// the listener was held back before its read or between the read and its hook, and at
// once when nothing is pending; it gives up at its bound, and an ended listener is not
// waited for.
TEST(ListenerCatchUp, ReturnsOnceEveryEventTheDevicesHeldReachedTheHooks) {
    using std::chrono::milliseconds;
    enum class Held { no, before_read, in_hook };
    const struct {
        const char* what;
        bool pointer;
        Held held;
    } rows[] = {
        {"a key just written", false, Held::no},
        {"a key unread by a listener held back", false, Held::before_read},
        {"a key read but not yet handed on", false, Held::in_hook},
        {"a click just written", true, Held::no},
        {"a click unread by a listener held back", true, Held::before_read},
        {"a click read but not yet handed on", true, Held::in_hook},
    };
    set_read_hold_hook([] { test::read_gate().pass(); });
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        EvdevDir fx;
        fx.add_fifo("event0", row.pointer ? mouse() : keyboard());
        Feeder feeder(fx.node("event0"));
        auto dev = InputDevice::open(fx.node("event0"));
        ASSERT_TRUE(dev.has_value());
        Observed obs;
        obs.state.set_text_key_hook([] {
            hook_gate().pass();
            ++handed_on;
        });
        handed_on = 0;
        std::atomic<bool> listening{true};
        std::thread listener([&, d = std::move(*dev)]() mutable {
            if (row.pointer)
                run_pointer_listener(std::move(d), [] {
                    hook_gate().pass();
                    ++handed_on;
                });
            else
                run_key_listener(std::move(d), obs.state);
            listening = false;
        });
        const std::string press =
            row.pointer ? key(BTN_LEFT, 1) + key(BTN_LEFT, 0) : key(kA, 1) + key(kA, 0);
        // Once the listener runs and nothing is pending: true at once, even with no time
        // at all to wait.
        feeder.write(press);
        ASSERT_TRUE(eventually([] { return handed_on == 1; }));
        handed_on = 0;
        EXPECT_TRUE(catch_up_listeners(milliseconds(0)));

        test::Gate& gate = row.held == Held::in_hook ? hook_gate() : test::read_gate();
        gate.set_open(row.held == Held::no);
        feeder.write(press);
        if (row.held != Held::no) {
            ASSERT_TRUE(eventually([&] { return gate.someone_waits(); }));
            EXPECT_FALSE(catch_up_listeners(milliseconds(50)));
            EXPECT_EQ(handed_on, 0);
        }
        std::thread opener([&] {
            std::this_thread::sleep_for(milliseconds(50));
            gate.set_open(true);
        });
        EXPECT_TRUE(catch_up_listeners(std::chrono::seconds(30)));
        EXPECT_EQ(handed_on, 1);
        opener.join();
        EXPECT_TRUE(catch_up_listeners(milliseconds(0)));

        // The device goes away while the listener is held back: nothing of it is waited for
        // once it has ended.
        test::read_gate().set_open(false);
        feeder.close();
        ASSERT_TRUE(eventually([&] { return test::read_gate().someone_waits(); }));
        EXPECT_FALSE(catch_up_listeners(milliseconds(0)));
        test::read_gate().set_open(true);
        listener.join();
        EXPECT_FALSE(listening);
        EXPECT_TRUE(catch_up_listeners(milliseconds(0)));
    }
    set_read_hold_hook(nullptr);
}

}  // namespace
}  // namespace murro::hotkey

int main(int argc, char** argv) {
    murro::test::run_under_evdev_shim(argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
