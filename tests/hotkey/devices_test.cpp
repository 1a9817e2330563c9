// The real device scan and key listeners over stand-in nodes, with the evdev shim
// answering the input ioctls.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <set>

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

// --- the watch over the directory --------------------------------------------------

DeviceSpec mouse() {
    DeviceSpec d = keyboard("Logitech USB Optical Mouse");
    d.types = {EV_KEY, EV_REL};
    d.keys = {272, 273, 274};
    return d;
}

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
    StartListener start() {
        return [this, listen = listeners.start(obs.state)](InputDevice dev) -> Status {
            {
                std::lock_guard lock(mu);
                started.push_back(dev.node().filename().string());
            }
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

}  // namespace
}  // namespace murro::hotkey

int main(int argc, char** argv) {
    murro::test::run_under_evdev_shim(argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
