// The virtual keyboard and the key listeners against a real Linux kernel. This program
// runs inside a small virtual machine (see run_vm.sh) as root, with evdev loaded and
// /dev populated by devtmpfs; the "WithoutUinput" checks run before uinput is loaded,
// all others after. Each check prints one line, "VMCHECK <name> PASS" (or FAIL), which
// the test on the host reads back from the serial console.
//
//   kernel_vm_checks --list-checks    the names the host expects to see
//   kernel_vm_checks --list-fds       (the child of the close-on-exec check)
//   kernel_vm_checks --scan-unprivileged   (the child of the permission check)
#include <fcntl.h>
#include <grp.h>
#include <linux/input.h>
#include <linux/uinput.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "dictation/session/voice_commands.h"
#include "dictation/typing/typing.h"
#include "host/application.h"
#include "host/channel.h"
#include "host/dictation_toggle.h"
#include "hotkey/devices.h"
#include "hotkey/keys.h"
#include "hotkey/state.h"
#include "state/token.h"
#include "support/gate.h"
#include "support/recording_app.h"

extern char** environ;

namespace murro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kTestKeyboardName = "vm test keyboard";

bool eventually(const std::function<bool()>& ok, std::chrono::milliseconds limit = 10s) {
    const auto end = Clock::now() + limit;
    while (!ok()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

std::string device_name(int fd) {
    char name[256] = {};
    if (::ioctl(fd, EVIOCGNAME(sizeof name - 1), name) < 0) return {};
    return name;
}

// The event node whose device has this name, if there is one now.
std::optional<fs::path> node_named(const std::string& name) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/dev/input", ec)) {
        if (!entry.path().filename().string().starts_with("event")) continue;
        const int fd = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) continue;
        const bool match = device_name(fd) == name;
        ::close(fd);
        if (match) return entry.path();
    }
    return std::nullopt;
}

std::optional<fs::path> wait_for_node(const std::string& name) {
    std::optional<fs::path> node;
    eventually([&] { return (node = node_named(name)).has_value(); });
    return node;
}

bool test_bit(const uint8_t* bits, unsigned n) {
    return (bits[n / 8] >> (n % 8)) & 1;
}

// What a program reading the node receives.
class NodeReader {
  public:
    explicit NodeReader(const fs::path& node)
        : fd_(::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {}
    ~NodeReader() {
        if (fd_ >= 0) ::close(fd_);
    }
    NodeReader(const NodeReader&) = delete;
    NodeReader& operator=(const NodeReader&) = delete;

    int fd() const { return fd_; }

    // Every event that arrives until `count` have come or nothing more comes for `quiet`.
    std::vector<KeyEvent> read(size_t count, std::chrono::milliseconds quiet = 3s) {
        std::vector<KeyEvent> out;
        while (out.size() < count) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(quiet.count())) <= 0) break;
            input_event ev[16];
            const ssize_t n = ::read(fd_, ev, sizeof ev);
            if (n <= 0) break;
            for (size_t i = 0; i < static_cast<size_t>(n) / sizeof(input_event); ++i)
                out.push_back({ev[i].type, ev[i].code, ev[i].value});
        }
        return out;
    }

  private:
    int fd_;
};

// A device of the test's own on /dev/uinput, under another name than ours.
class TestDevice {
  public:
    struct Spec {
        const char* name;
        std::vector<int> keys;
        std::vector<int> rels;  // relative axes: a mouse
        bool auto_repeat = false;
    };
    explicit TestDevice(const Spec& spec) {
        fd_ = ::open("/dev/uinput", O_RDWR | O_CLOEXEC);
        if (fd_ < 0) return;
        bool ok = ::ioctl(fd_, UI_SET_EVBIT, EV_KEY) == 0;
        if (spec.auto_repeat) ok = ok && ::ioctl(fd_, UI_SET_EVBIT, EV_REP) == 0;
        for (int code : spec.keys) ok = ok && ::ioctl(fd_, UI_SET_KEYBIT, code) == 0;
        if (!spec.rels.empty()) ok = ok && ::ioctl(fd_, UI_SET_EVBIT, EV_REL) == 0;
        for (int axis : spec.rels) ok = ok && ::ioctl(fd_, UI_SET_RELBIT, axis) == 0;
        uinput_setup setup{};
        setup.id.bustype = BUS_VIRTUAL;
        setup.id.vendor = 0x4242;
        setup.id.product = 0x0001;
        std::strncpy(setup.name, spec.name, UINPUT_MAX_NAME_SIZE - 1);
        ok = ok && ::ioctl(fd_, UI_DEV_SETUP, &setup) == 0 && ::ioctl(fd_, UI_DEV_CREATE) == 0;
        if (!ok) destroy();
    }
    ~TestDevice() { destroy(); }
    TestDevice(const TestDevice&) = delete;
    TestDevice& operator=(const TestDevice&) = delete;

    bool created() const { return fd_ >= 0; }

    // One key change and its report.
    void key(uint16_t code, int32_t value) {
        emit(EV_KEY, code, value);
        emit(EV_SYN, SYN_REPORT, 0);
    }
    // One step of a mouse and its report.
    void move(int32_t dx, int32_t dy) {
        emit(EV_REL, REL_X, dx);
        emit(EV_REL, REL_Y, dy);
        emit(EV_SYN, SYN_REPORT, 0);
    }

    // Closing the descriptor removes the device, as a keyboard pulled out would go.
    void destroy() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    void emit(uint16_t type, uint16_t code, int32_t value) {
        input_event ev{};
        ev.type = type;
        ev.code = code;
        ev.value = value;
        ASSERT_EQ(::write(fd_, &ev, sizeof ev), static_cast<ssize_t>(sizeof ev));
    }

    int fd_ = -1;
};

class TestKeyboard : public TestDevice {
  public:
    explicit TestKeyboard(bool auto_repeat = false)
        : TestDevice({kTestKeyboardName,
                      {KEY_ESC, KEY_ENTER, KEY_LEFTCTRL, KEY_RIGHTCTRL, KEY_A, KEY_V},
                      {},
                      auto_repeat}) {}
};

// The session's keyboard as dictation opens it, with the typing turned on.
class VirtualKeyboardCheck : public ::testing::Test {
  protected:
    Result<SessionContext> open() {
        TypingDeps deps;
        deps.live = &live_;
        auto [tx, rx] = make_channel<SegmentReplacement>();
        return open_session_context(Settings{}, tx, no_text_service(), deps);
    }

    std::atomic<bool> live_{true};
};

// --- before uinput is loaded ---------------------------------------------------------

std::string expected_open_error(const char* reason) {
    return std::string("can't open /dev/uinput to type (") + reason +
           ") — if this machine was just rebooted run `sudo modprobe uinput`; if freshly "
           "installed, log out and back in once for the input group";
}

TEST(WithoutUinput, OpeningTheKeyboardGivesTheUserTheWayOut) {
    auto [tx, rx] = make_channel<SegmentReplacement>();
    // No node at all, as without the module on a system that makes no static nodes.
    ASSERT_FALSE(fs::exists("/dev/uinput"));
    auto none = open_session_context(Settings{}, tx);
    ASSERT_FALSE(none.has_value());
    EXPECT_EQ(none.error().message, expected_open_error("No such file or directory"));

    // The static node that distributions make at boot, with no module behind it.
    ASSERT_EQ(::mknod("/dev/uinput", S_IFCHR | 0600, makedev(10, 223)), 0) << std::strerror(errno);
    auto unbacked = open_session_context(Settings{}, tx);
    ::unlink("/dev/uinput");
    ASSERT_FALSE(unbacked.has_value());
    EXPECT_EQ(unbacked.error().message, expected_open_error("No such device"));
}

// --- the virtual keyboard ------------------------------------------------------------

TEST_F(VirtualKeyboardCheck, TheKernelShowsItsIdentityAndKeys) {
    auto ctx = open();
    ASSERT_TRUE(ctx.has_value()) << ctx.error().message;
    const auto node = wait_for_node("murro typer");
    ASSERT_TRUE(node.has_value()) << "no event node answers the name \"murro typer\"";
    const int fd = ::open(node->c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);

    input_id id{};
    ASSERT_EQ(::ioctl(fd, EVIOCGID, &id), 0);
    EXPECT_EQ(id.bustype, BUS_USB);
    EXPECT_EQ(id.vendor, 0x1234);
    EXPECT_EQ(id.product, 0x5678);
    EXPECT_EQ(id.version, 0x111);

    uint8_t types[4] = {};
    ASSERT_GE(::ioctl(fd, EVIOCGBIT(0, sizeof types), types), 0);
    uint32_t type_bits = 0;
    std::memcpy(&type_bits, types, sizeof types);
    EXPECT_EQ(type_bits, (1u << EV_SYN) | (1u << EV_KEY));

    uint8_t keys[(KEY_MAX + 1) / 8] = {};
    ASSERT_GE(::ioctl(fd, EVIOCGBIT(EV_KEY, sizeof keys), keys), 0);
    std::vector<unsigned> wrong;
    for (unsigned code = 0; code <= KEY_MAX; ++code)
        if (test_bit(keys, code) != (code >= 1 && code <= 248)) wrong.push_back(code);
    EXPECT_TRUE(wrong.empty()) << wrong.size() << " key codes differ, the first " << wrong[0];
    ::close(fd);
    close_session_context(*ctx);
}

TEST_F(VirtualKeyboardCheck, KeysArriveAsTheExactEventSequence) {
    auto ctx = open();
    ASSERT_TRUE(ctx.has_value()) << ctx.error().message;
    const auto node = wait_for_node("murro typer");
    ASSERT_TRUE(node.has_value());
    NodeReader reader(*node);
    ASSERT_GE(reader.fd(), 0);
    const KeyEvent sync{EV_SYN, SYN_REPORT, 0};
    auto key = [](uint16_t code, int32_t value) { return KeyEvent{EV_KEY, code, value}; };

    struct Case {
        const char* what;
        std::function<void(TypingBackend&)> type;
        std::vector<KeyEvent> keys;  // each followed by a report
    };
    const Case cases[] = {
        {"a tap",
         [](TypingBackend& b) { tap_key(b, TypingKey::backspace, 1); },
         {key(KEY_BACKSPACE, 1), key(KEY_BACKSPACE, 0)}},
        {"a Shift+tap run",
         [](TypingBackend& b) { tap_key_with_shift(b, TypingKey::left, 2); },
         {key(KEY_LEFTSHIFT, 1), key(KEY_LEFT, 1), key(KEY_LEFT, 0), key(KEY_LEFT, 1),
          key(KEY_LEFT, 0), key(KEY_LEFTSHIFT, 0)}},
        // No wtype in the machine: the text goes through wl-copy and Ctrl+V.
        {"Ctrl+V",
         [](TypingBackend& b) { type_text(b, "pasted"); },
         {key(KEY_LEFTCTRL, 1), key(KEY_V, 1), key(KEY_V, 0), key(KEY_LEFTCTRL, 0)}},
    };
    for (const auto& c : cases) {
        std::vector<KeyEvent> expected;
        for (const auto& k : c.keys) {
            expected.push_back(k);
            expected.push_back(sync);
        }
        c.type(ctx->backend);
        EXPECT_EQ(reader.read(expected.size()), expected) << c.what;
        EXPECT_TRUE(reader.read(1, 300ms).empty()) << c.what << ": more events than written";
    }
    close_session_context(*ctx);
}

TEST_F(VirtualKeyboardCheck, ClosingTheBackendRemovesTheNode) {
    auto ctx = open();
    ASSERT_TRUE(ctx.has_value()) << ctx.error().message;
    const auto node = wait_for_node("murro typer");
    ASSERT_TRUE(node.has_value());
    close_session_context(*ctx);
    EXPECT_TRUE(eventually([&] { return !fs::exists(*node); })) << *node << " is still there";
    EXPECT_FALSE(node_named("murro typer").has_value());
    close_session_context(*ctx);  // twice is safe
}

// --- the key listeners ---------------------------------------------------------------

using ScanCheck = VirtualKeyboardCheck;

TEST_F(ScanCheck, TheScanFindsKeyboardsAndSkipsOurOwn) {
    auto ctx = open();
    ASSERT_TRUE(ctx.has_value()) << ctx.error().message;
    TestKeyboard keyboard;
    ASSERT_TRUE(keyboard.created());
    ASSERT_TRUE(wait_for_node("murro typer").has_value());
    ASSERT_TRUE(wait_for_node(kTestKeyboardName).has_value());

    std::vector<std::string> started;
    hotkey::scan_input_devices("/dev/input", [&](hotkey::InputDevice dev) -> Status {
        started.push_back(dev.name());
        return {};
    });
    EXPECT_EQ(std::count(started.begin(), started.end(), kTestKeyboardName), 1);
    EXPECT_EQ(std::count(started.begin(), started.end(), "murro typer"), 0);
    close_session_context(*ctx);
}

// The descriptors of this process that lead to input devices.
std::vector<std::string> input_descriptors(const fs::path& fd_dir) {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fd_dir, ec)) {
        const auto target = fs::read_symlink(e.path(), ec).string();
        if (target.starts_with("/dev/input/") || target == "/dev/uinput") out.push_back(target);
    }
    return out;
}

bool held_open(const fs::path& node) {
    const auto open = input_descriptors("/proc/self/fd");
    return std::find(open.begin(), open.end(), node.string()) != open.end();
}

// As the program runs it: the start-up scan's detached listeners feed the process-wide
// trigger, whose fire goes through the main loop to the registered toggle (signed in).
// The scan goes on watching: a keyboard connected after it (a dock, a Bluetooth keyboard
// after sleep) toggles dictation as well.
TEST(HotkeyWiring, ADoubleTapTogglesDictationOnKeyboardsConnectedBeforeAndAfterTheScan) {
    static std::atomic<int> toggles{0};
    test::TestMainLoop loop;
    test::RecordingApp app;
    host::store_app_handle(&app);
    host::register_dictation_toggle([] { ++toggles; });
    ASSERT_TRUE(store_token("vm-test-key"));
    ASSERT_TRUE(hotkey::apply_hotkey("DoubleCtrl"));
    auto double_tap = [](TestKeyboard& k) {
        for (int i = 0; i < 2; ++i) {
            k.key(KEY_LEFTCTRL, 1);
            k.key(KEY_LEFTCTRL, 0);
        }
    };

    std::optional<TestKeyboard> keyboard(std::in_place);
    ASSERT_TRUE(keyboard->created());
    const auto node = wait_for_node(kTestKeyboardName);
    ASSERT_TRUE(node.has_value());
    std::thread(hotkey::hotkey_scanner, fs::path("/dev/input")).detach();
    ASSERT_TRUE(eventually([&] { return held_open(*node); })) << "no listener opened " << *node;

    double_tap(*keyboard);
    ASSERT_TRUE(eventually([&] { return toggles == 1; })) << "toggled " << toggles << " times";
    std::this_thread::sleep_for(500ms);
    loop.sync();
    EXPECT_EQ(toggles.load(), 1);
    EXPECT_TRUE(app.log().empty());

    keyboard.reset();
    EXPECT_TRUE(eventually([&] { return !held_open(*node); })) << "the listener kept " << *node;

    // Connected after the scan, under whatever node the kernel gives it.
    keyboard.emplace();
    ASSERT_TRUE(keyboard->created());
    const auto later = wait_for_node(kTestKeyboardName);
    ASSERT_TRUE(later.has_value());
    ASSERT_TRUE(eventually([&] { return held_open(*later); })) << "no listener opened " << *later;
    double_tap(*keyboard);
    ASSERT_TRUE(eventually([&] { return toggles == 2; })) << "toggled " << toggles << " times";
    keyboard.reset();
    EXPECT_TRUE(eventually([&] { return !held_open(*later); })) << "the listener kept " << *later;
    host::store_app_handle(nullptr);
}

// Run as a user outside the input group, whom every event node refuses: the log says
// why the hotkey will not fire and how to mend it.
TEST(HotkeyWiring, AUserWhoMayNotReadTheKeyboardsIsToldWhy) {
    TestKeyboard keyboard;
    ASSERT_TRUE(keyboard.created());
    ASSERT_TRUE(wait_for_node(kTestKeyboardName).has_value());
    const fs::path home = "/tmp/outside-input-group";
    fs::create_directories(home);
    fs::permissions(home, fs::perms::all);

    const std::string home_env = "HOME=" + home.string();
    const char* argv[] = {"/proc/self/exe", "--scan-unprivileged", nullptr};
    const char* envp[] = {home_env.c_str(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, const_cast<char**>(argv),
                          const_cast<char**>(envp)),
              0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;

    std::string log;
    if (FILE* f = std::fopen((home / ".config/murro/murro.log").c_str(), "r")) {
        char buf[512];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) log.append(buf, n);
        std::fclose(f);
    }
    EXPECT_NE(log.find("] hotkey: no keyboard can be read (permission denied on "),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" in /dev/input), so the hotkey cannot fire — run `sudo usermod -aG "
                       "input $USER`, then log out and back in\n"),
              std::string::npos)
        << log;
}

// A listener thread on the test keyboard, feeding a trigger state of its own whose fire
// is recorded.
class ListenerCheck : public ::testing::Test {
  protected:
    void start(bool auto_repeat = false) {
        keyboard_.emplace(auto_repeat);
        ASSERT_TRUE(keyboard_->created());
        node_ = wait_for_node(kTestKeyboardName);
        ASSERT_TRUE(node_.has_value());
        hotkey::HotkeyHooks hooks;
        hooks.now = [this] {
            ++judged_;
            return Clock::now().time_since_epoch();
        };
        hooks.fire = [this] { ++fires_; };
        state_.emplace(hooks);
        ASSERT_TRUE(state_->apply("DoubleCtrl"));
        hotkey::scan_input_devices("/dev/input", [this](hotkey::InputDevice dev) -> Status {
            if (dev.name() != kTestKeyboardName) return {};
            listener_fd_ = ::fcntl(dev.fd(), F_DUPFD_CLOEXEC, 0);
            listener_ = std::thread([this, d = std::move(dev)]() mutable {
                hotkey::run_key_listener(std::move(d), *state_);
                ended_ = true;
            });
            return {};
        });
        ASSERT_TRUE(listener_.joinable()) << "the scan started no listener for the keyboard";
    }

    // The keyboard goes away; true when the listener ended within the bound.
    bool stop() {
        if (keyboard_) keyboard_->destroy();
        if (!listener_.joinable()) return true;
        const bool ended = eventually([&] { return ended_.load(); });
        if (listener_.joinable()) ended ? listener_.join() : listener_.detach();
        if (listener_fd_ >= 0) ::close(listener_fd_);
        listener_fd_ = -1;
        return ended;
    }

    void TearDown() override { EXPECT_TRUE(stop()) << "the listener outlived its keyboard"; }

    void tap(uint16_t code) {
        keyboard_->key(code, 1);
        keyboard_->key(code, 0);
    }

    std::optional<TestKeyboard> keyboard_;
    std::optional<fs::path> node_;
    std::optional<hotkey::HotkeyState> state_;
    std::thread listener_;
    int listener_fd_ = -1;  // shares the listener's open file
    std::atomic<bool> ended_{false};
    std::atomic<int> fires_{0};
    std::atomic<int> judged_{0};  // trigger releases the state has timed
};

TEST_F(ListenerCheck, TapsFarApartDoNotFire) {
    start();
    tap(KEY_LEFTCTRL);
    // The gap counts from when the listener judged the first tap, however slow the machine.
    ASSERT_TRUE(eventually([&] { return judged_ == 1; }));
    std::this_thread::sleep_for(900ms);
    tap(KEY_LEFTCTRL);
    ASSERT_TRUE(eventually([&] { return judged_ == 2; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fires_.load(), 0);
}

TEST_F(ListenerCheck, AnAutoRepeatDoesNotFire) {
    start(/*auto_repeat=*/true);
    NodeReader reader(*node_);
    // A tap, then Ctrl held: the kernel repeats it after 250 ms. Were a repeat taken for a
    // release, the hold would make the second tap of a double tap.
    tap(KEY_LEFTCTRL);
    keyboard_->key(KEY_LEFTCTRL, 1);
    std::this_thread::sleep_for(800ms);
    keyboard_->key(KEY_LEFTCTRL, 0);
    int repeats = 0;
    for (const auto& ev : reader.read(1000, 500ms))
        repeats += ev.type == EV_KEY && ev.code == KEY_LEFTCTRL && ev.value == 2;
    EXPECT_GT(repeats, 0) << "the kernel sent no auto-repeat";
    ASSERT_TRUE(eventually([&] { return judged_ == 2; }));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(fires_.load(), 0);
}

// Unplugged, the kernel itself sends the release of every held key before the node dies,
// though a reader may meet the dead node first. A revoked descriptor (as a session
// manager does to a session that goes to the background) ends the reads with no
// release at all.
TEST_F(ListenerCheck, AKeyboardGoneWithCtrlHeldLeavesNoKeyPressed) {
    for (const bool revoke : {false, true}) {
        SCOPED_TRACE(revoke ? "revoked" : "unplugged");
        ended_ = false;
        start();
        keyboard_->key(KEY_LEFTCTRL, 1);
        ASSERT_TRUE(eventually([&] { return !state_->pressed_keys().empty(); }));
        EXPECT_EQ(state_->pressed_keys(), std::vector<uint32_t>{hotkey::kVkCtrl});
        if (revoke)
            ASSERT_EQ(::ioctl(listener_fd_, EVIOCREVOKE, nullptr), 0);
        else
            keyboard_->destroy();
        ASSERT_TRUE(eventually([&] { return ended_.load(); }))
            << "the listener did not end when its keyboard went away";
        EXPECT_TRUE(state_->pressed_keys().empty());
        EXPECT_EQ(fires_.load(), 0);
        ASSERT_TRUE(stop());
    }
}

TEST_F(ListenerCheck, AChildStartedMeanwhileHoldsNoInputDevice) {
    start();
    TypingDeps deps;
    std::atomic<bool> live{true};
    deps.live = &live;
    auto [tx, rx] = make_channel<SegmentReplacement>();
    auto ctx = open_session_context(Settings{}, tx, no_text_service(), deps);
    ASSERT_TRUE(ctx.has_value()) << ctx.error().message;
    ASSERT_FALSE(input_descriptors("/proc/self/fd").empty());

    // A plain spawn that closes nothing itself, as any library in the process might do.
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    const char* argv[] = {"/proc/self/exe", "--list-fds", nullptr};
    pid_t pid = -1;
    const int rc =
        posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    ASSERT_EQ(rc, 0) << std::strerror(rc);
    std::string listed;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) listed.append(buf, n);
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_NE(listed.find("end of list"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("/dev/input/"), std::string::npos) << listed;
    EXPECT_EQ(listed.find("/dev/uinput"), std::string::npos) << listed;
    close_session_context(*ctx);
}

// --- the user's pointers -------------------------------------------------------------

// The scheduler's count of the times a thread went to sleep and was woken.
std::atomic<int> text_keys{0};

// A key the kernel already holds in the keyboard's buffer, unread by a listener held back
// before its read: the catch-up returns only once the key reached the text-key hook, and
// at once when the buffer is empty. A keyboard pulled out meanwhile is not waited for.
TEST_F(ListenerCheck, TheCatchUpReturnsOnceWhatTheKernelHeldReachedTheHooks) {
    start();
    state_->set_text_key_hook([] { ++text_keys; });
    tap(KEY_A);
    ASSERT_TRUE(eventually([] { return text_keys == 1; }));
    EXPECT_TRUE(hotkey::catch_up_listeners(0ms));

    hotkey::set_read_hold_hook([] { test::read_gate().pass(); });
    test::read_gate().set_open(false);
    keyboard_->key(KEY_A, 1);
    ASSERT_TRUE(eventually([] { return test::read_gate().someone_waits(); }));
    EXPECT_FALSE(hotkey::catch_up_listeners(50ms));
    std::thread opener([] {
        std::this_thread::sleep_for(50ms);
        test::read_gate().set_open(true);
    });
    EXPECT_TRUE(hotkey::catch_up_listeners(30s));
    EXPECT_EQ(text_keys.load(), 2);
    opener.join();
    EXPECT_TRUE(hotkey::catch_up_listeners(0ms));

    test::read_gate().set_open(false);
    keyboard_->key(KEY_A, 0);
    ASSERT_TRUE(eventually([] { return test::read_gate().someone_waits(); }));
    keyboard_->destroy();
    test::read_gate().set_open(true);
    EXPECT_TRUE(hotkey::catch_up_listeners(30s));
    EXPECT_TRUE(eventually([&] { return ended_.load(); }));
    hotkey::set_read_hold_hook(nullptr);
}

long voluntary_switches(pid_t tid) {
    std::FILE* f = std::fopen(fmt::format("/proc/self/task/{}/status", tid).c_str(), "r");
    if (!f) return -1;
    long n = -1;
    char line[256];
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "voluntary_ctxt_switches: %ld", &n) == 1) break;
    std::fclose(f);
    return n;
}

// A mouse is read by a pointer listener of its own, never as a keyboard; its presses are
// reported, its releases are not, and the kernel keeps its motion from the listener, so
// moving the mouse does not even wake the thread.
TEST(PointerCheck, AMouseIsReadForItsClicksAndItsMotionNeverWakesTheListener) {
    TestDevice mouse({"vm test mouse", {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE}, {REL_X, REL_Y}});
    ASSERT_TRUE(mouse.created());
    ASSERT_TRUE(wait_for_node("vm test mouse").has_value());

    std::vector<std::string> keyboards;
    std::atomic<int> presses{0};
    std::atomic<pid_t> tid{0};
    std::atomic<bool> ended{false};
    std::thread listener;
    hotkey::scan_input_devices(
        "/dev/input",
        hotkey::DeviceStarts{.keyboard = [&](hotkey::InputDevice dev) -> Status {
                                 keyboards.push_back(dev.name());
                                 return {};
                             },
                             .pointer = [&](hotkey::InputDevice dev) -> Status {
                                 if (dev.name() != "vm test mouse") return {};
                                 listener = std::thread([&, d = std::move(dev)]() mutable {
                                     tid = ::gettid();
                                     hotkey::run_pointer_listener(std::move(d), [&] { ++presses; });
                                     ended = true;
                                 });
                                 return {};
                             }});
    ASSERT_TRUE(listener.joinable()) << "the scan started no pointer listener for the mouse";
    EXPECT_EQ(std::count(keyboards.begin(), keyboards.end(), "vm test mouse"), 0);
    ASSERT_TRUE(eventually([&] { return tid != 0; }));

    mouse.key(BTN_LEFT, 1);
    ASSERT_TRUE(eventually([&] { return presses == 1; }));
    std::this_thread::sleep_for(100ms);  // the listener is back in its read
    const long before = voluntary_switches(tid);
    for (int i = 0; i < 100; ++i) {
        mouse.move(3, -2);
        std::this_thread::sleep_for(2ms);
    }
    mouse.key(BTN_LEFT, 0);
    std::this_thread::sleep_for(100ms);
    const long after = voluntary_switches(tid);
    ASSERT_GE(before, 0);
    // Unmasked, each of the hundred reports would wake it; a release wakes it at most once.
    EXPECT_LE(after - before, 2) << "the listener woke for motion";

    mouse.key(BTN_RIGHT, 1);
    mouse.key(BTN_RIGHT, 0);
    ASSERT_TRUE(eventually([&] { return presses == 2; }));
    mouse.destroy();
    ASSERT_TRUE(eventually([&] { return ended.load(); })) << "the listener outlived its mouse";
    listener.join();
    EXPECT_EQ(presses.load(), 2);
}

// One line per check on the console, whatever the rest of the output looks like.
class ResultLines : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo& info) override {
        const auto* r = info.result();
        const char* verdict = r->Passed() && !r->Skipped() ? "PASS" : "FAIL";
        std::printf("VMCHECK %s.%s %s\n", info.test_suite_name(), info.name(), verdict);
        std::fflush(stdout);
    }
};

}  // namespace
}  // namespace murro

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--scan-unprivileged") == 0) {
        // Nobody, in no group: the kernel refuses every event node.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) return 3;
        murro::hotkey::KeyboardWatch watch(
            "/dev/input", [](murro::hotkey::InputDevice) -> murro::Status { return {}; });
        watch.stop();  // the first pass only
        watch.run();
        return 0;
    }
    if (argc == 2 && std::strcmp(argv[1], "--list-fds") == 0) {
        for (const auto& target : murro::input_descriptors("/proc/self/fd"))
            std::printf("%s\n", target.c_str());
        std::printf("end of list\n");
        return 0;
    }
    const bool list = argc == 2 && std::strcmp(argv[1], "--list-checks") == 0;
    ::testing::InitGoogleTest(&argc, argv);
    if (list) {
        auto& unit = *::testing::UnitTest::GetInstance();
        for (int i = 0; i < unit.total_test_suite_count(); ++i) {
            const auto& suite = *unit.GetTestSuite(i);
            for (int j = 0; j < suite.total_test_count(); ++j)
                std::printf("%s.%s\n", suite.name(), suite.GetTestInfo(j)->name());
        }
        return 0;
    }
    ::testing::UnitTest::GetInstance()->listeners().Append(new murro::ResultLines);
    return RUN_ALL_TESTS();
}
