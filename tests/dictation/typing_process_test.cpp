// The typing backend's real outside parts: the uinput keyboard's ioctls and records
// (through the LD_PRELOAD shim) and the real child-process runner with recording
// stand-ins for wtype, wl-copy and wl-paste on PATH.
#include <fcntl.h>
#include <linux/input.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dictation/typing/typing.h"
#include "support/test_home.h"

namespace murro {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

// Stand-ins (on a PATH of their own) record their arguments (one per line), what fd 0 is, their
// locale variables and their open descriptors into $STANDIN_DIR, and exit with $<NAME>_EXIT.
constexpr const char* kWtype = R"(#!/bin/sh
PATH=/usr/bin:/bin
d=$STANDIN_DIR
: > "$d/wtype.args"
for a in "$@"; do printf '%s\n' "$a" >> "$d/wtype.args"; done
readlink /proc/$$/fd/0 > "$d/wtype.stdin"
printf 'LC_ALL=%s LC_CTYPE=%s\n' "${LC_ALL-unset}" "${LC_CTYPE-unset}" > "$d/wtype.env"
exit ${WTYPE_EXIT:-0}
)";
// Records its open descriptors into wl-copy.fds, then acts by WLCOPY_MODE: read stores standard
// input as the clipboard, noread leaves the pipe unread, and hang replaces the shell with a sleep
// so it neither reads nor ends within a test's time.
constexpr const char* kWlCopy = R"(#!/bin/sh
PATH=/usr/bin:/bin
d=$STANDIN_DIR
ls -l /proc/$$/fd/ > "$d/wl-copy.fds"
case "${WLCOPY_MODE:-read}" in
  read) cat > "$d/clipboard" ;;
  noread) ;;
  hang) exec sleep 60 ;;
esac
exit ${WLCOPY_EXIT:-0}
)";
// Exits 9 unless called with --no-newline, and writes a line to stderr before the clipboard, so
// the saved clipboard matching exactly shows that stderr is kept out of the text and that the flag
// was passed.
constexpr const char* kWlPaste = R"(#!/bin/sh
PATH=/usr/bin:/bin
[ "$1" = "--no-newline" ] || exit 9
[ "${WLPASTE_MODE:-}" = hang ] && exec sleep 60
echo "a complaint on stderr" >&2
cat "$STANDIN_DIR/clipboard"
)";

class TypingProcessTest : public ::testing::Test {
  protected:
    void SetUp() override {
        dir = home.root() / "standins";
        fs::create_directories(dir);
        // owner_all makes each script executable; without it the runner would fail to start them
        // and typing would take the missing-program path.
        for (const auto& [name, body] :
             {std::pair{"wtype", kWtype}, {"wl-copy", kWlCopy}, {"wl-paste", kWlPaste}}) {
            test::write_file(dir / name, body);
            fs::permissions(dir / name, fs::perms::owner_all);
        }
        // Seeds the clipboard that open_typing_backend reads through wl-paste, which later checks
        // expect back as saved_clipboard.
        test::write_file(dir / "clipboard", "saved by the user");
        ::setenv("STANDIN_DIR", dir.c_str(), 1);
        old_path = std::getenv("PATH");
        // Only the stand-ins: the real programs, if installed, must not be found.
        ::setenv("PATH", dir.c_str(), 1);
        device_file = home.root() / "uinput.out";
        ::setenv("MURRO_UINPUT_SHIM_OUT", device_file.c_str(), 1);
        // A UTF-8 LANG is the default here, so wtype receives no locale override unless a test
        // sets LC_ALL otherwise.
        for (const char* v :
             {"MURRO_UINPUT_SHIM_OPEN_ERRNO", "MURRO_UINPUT_SHIM_FAIL", "WTYPE_EXIT", "WLCOPY_MODE",
              "WLCOPY_EXIT", "WLPASTE_MODE", "LC_ALL", "WAYLAND_DISPLAY"})
            ::unsetenv(v);
        ::setenv("LANG", "C.UTF-8", 1);
        live.store(true);
        // Zero pauses, so the backend's key and settle waits cost nothing in these tests.
        deps.timings.key_pause = {};
        deps.timings.settle = {};
        deps.live = &live;
    }
    // Only PATH needs restoring here; the other variables are reset by the next SetUp.
    void TearDown() override { ::setenv("PATH", old_path.c_str(), 1); }

    std::string read(const std::string& name) const { return test::read_file(dir / name); }
    std::string log() const { return home.log(); }

    // The key events written to the device so far, without the sync reports.
    std::vector<input_event> written_keys() const {
        // Each record is 24 bytes (a 64-bit input_event), with zero timestamps. Every sync report
        // must follow at least one key, so Shift+Left twice gives 6 key events in 12 records.
        const std::string bytes = test::read_file(device_file);
        EXPECT_EQ(bytes.size() % 24, 0u);
        std::vector<input_event> out;
        for (size_t at = 0; at + 24 <= bytes.size(); at += 24) {
            input_event ev;
            // Copied out rather than cast, since the string's bytes carry no input_event
            // alignment.
            std::memcpy(&ev, bytes.data() + at, 24);
            EXPECT_EQ(ev.input_event_sec, 0);
            EXPECT_EQ(ev.input_event_usec, 0);
            if (ev.type == EV_SYN) {
                EXPECT_FALSE(out.empty());
                continue;
            }
            out.push_back(ev);
        }
        return out;
    }

    test::TestHome home;
    fs::path dir, device_file;
    std::string old_path;
    std::atomic<bool> live{true};
    TypingDeps deps;
};

// The shim logs each ioctl to a .ioctl file beside the device output; the expected order is EV_KEY
// (1) enabled, key bits 1 through 248, device setup, then creation.
TEST_F(TypingProcessTest, VirtualKeyboardIsSetUpInOrderAndWritesRealRecords) {
    auto backend = open_typing_backend(deps);
    ASSERT_TRUE(backend.has_value()) << backend.error().message;
    std::vector<std::string> expected = {"UI_SET_EVBIT 1"};
    for (int code = 1; code <= 248; ++code)
        expected.push_back(fmt::format("UI_SET_KEYBIT {}", code));
    expected.push_back(
        "UI_DEV_SETUP bus=3 vendor=0x1234 product=0x5678 version=0x111 name=murro typer ff=0");
    expected.push_back("UI_DEV_CREATE");
    std::vector<std::string> lines;
    std::ifstream in(device_file.string() + ".ioctl");
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    EXPECT_EQ(lines, expected);

    // The descriptor is close-on-exec: wl-copy's lasting server must not hold the device.
    bool found = false;
    // Finds the descriptor whose link is the shim's device file and checks it carries FD_CLOEXEC.
    for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(e.path(), ec) != device_file) continue;
        found = true;
        const int fd = std::stoi(e.path().filename().string());
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(backend->saved_clipboard, std::optional<std::string>("saved by the user"));

    // 42 is Left Shift and 105 is Left: Shift is pressed around both taps, not around each one.
    tap_key_with_shift(*backend, TypingKey::left, 2);
    const auto keys = written_keys();
    ASSERT_EQ(keys.size(), 6u);
    EXPECT_EQ(test::read_file(device_file).size(), 12u * 24u);
    const std::pair<int, int> want[] = {{42, 1}, {105, 1}, {105, 0}, {105, 1}, {105, 0}, {42, 0}};
    for (size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(keys[i].type, EV_KEY);
        EXPECT_EQ(keys[i].code, want[i].first);
        EXPECT_EQ(keys[i].value, want[i].second);
    }
    close_typing_backend(*backend);
}

// A WAYLAND_DISPLAY naming no socket leaves no virtual keyboard, so text goes to wtype, with "--"
// before it so the text is never read as an option, and keys go to uinput.
TEST_F(TypingProcessTest, WithoutTheCompositorsKeyboardKeysGoToUinputAndTextToWtype) {
    ::setenv("WAYLAND_DISPLAY", (home.root() / "no-compositor").c_str(), 1);
    auto backend = open_typing_backend(deps);
    ::unsetenv("WAYLAND_DISPLAY");
    ASSERT_TRUE(backend.has_value()) << backend.error().message;
    EXPECT_FALSE(backend->device->types_text());
    EXPECT_THAT(log(), HasSubstr("type: no Wayland virtual keyboard ("));
    EXPECT_TRUE(type_text(*backend, "hi"));
    EXPECT_EQ(read("wtype.args"), "-s\n60\n-d\n6\n--\nhi\n");
    tap_key(*backend, TypingKey::backspace, 1);
    ASSERT_EQ(written_keys().size(), 2u);
    EXPECT_EQ(written_keys()[0].code, KEY_BACKSPACE);
}

// Error 2 is ENOENT; the shim then fails each set-up step with EINVAL, and the descriptor scan
// shows that no failed open leaves the device open.
TEST_F(TypingProcessTest, KeyboardFailuresCarryTheirTexts) {
    ::setenv("MURRO_UINPUT_SHIM_OPEN_ERRNO", "2", 1);
    auto a = open_typing_backend(deps);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().message, uinput_open_error(ENOENT));
    EXPECT_THAT(a.error().message, HasSubstr("(No such file or directory)"));
    ::unsetenv("MURRO_UINPUT_SHIM_OPEN_ERRNO");

    // Each set-up step that fails gives the OS error's text and closes the device.
    for (const char* step : {"UI_SET_EVBIT", "UI_SET_KEYBIT", "UI_DEV_SETUP", "UI_DEV_CREATE"}) {
        SCOPED_TRACE(step);
        ::setenv("MURRO_UINPUT_SHIM_FAIL", step, 1);
        auto b = open_typing_backend(deps);
        ASSERT_FALSE(b.has_value());
        EXPECT_EQ(b.error().message, "Invalid argument");
        for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
            std::error_code ec;
            EXPECT_NE(fs::read_symlink(e.path(), ec), device_file);
        }
    }
}

// Character counts in the log: "-known" gives 6 and "-" gives 1; wtype's stdin is /dev/null and no
// locale variable is added while LANG is UTF-8.
TEST_F(TypingProcessTest, WtypeTypesDashTextsLiterallyWithStdinClosed) {
    auto backend = open_typing_backend(deps);
    ASSERT_TRUE(backend.has_value());
    for (const char* text : {"-known", "-"}) {
        type_text(*backend, text);
        EXPECT_EQ(read("wtype.args"), fmt::format("-s\n60\n-d\n6\n--\n{}\n", text));
        EXPECT_EQ(read("wtype.stdin"), "/dev/null\n");
    }
    EXPECT_THAT(log(), HasSubstr("type: typed 6 chars via wtype\n"));
    EXPECT_THAT(log(), HasSubstr("type: typed 1 chars via wtype\n"));
    EXPECT_THAT(log(), Not(HasSubstr("falling back")));
    EXPECT_EQ(read("wtype.env"), "LC_ALL=unset LC_CTYPE=unset\n");
}

// With LC_ALL=C only LC_CTYPE=C.UTF-8 is passed and LC_ALL is dropped; with a UTF-8 LANG and no
// LC_ALL nothing is added.
TEST_F(TypingProcessTest, WtypeGetsAUtf8LocaleWhenTheInheritedOneIsNot) {
    auto backend = open_typing_backend(deps);
    ASSERT_TRUE(backend.has_value());
    ::setenv("LC_ALL", "C", 1);
    type_text(*backend, "héllo");
    ::unsetenv("LC_ALL");
    EXPECT_EQ(read("wtype.env"), "LC_ALL=unset LC_CTYPE=C.UTF-8\n");
    ::setenv("LANG", "en_US.UTF-8", 1);
    type_text(*backend, "héllo");
    EXPECT_EQ(read("wtype.env"), "LC_ALL=unset LC_CTYPE=unset\n");
}

// Exit 127 from a wtype that ran and a wtype that cannot be started give different log lines, and
// both fall back to pasting.
TEST_F(TypingProcessTest, MissingAndFailingWtypeAreToldApartThenPasted) {
    auto backend = open_typing_backend(deps);
    ASSERT_TRUE(backend.has_value());
    ::setenv("WTYPE_EXIT", "127", 1);
    type_text(*backend, "exit code");
    EXPECT_THAT(log(), HasSubstr("type: wtype exited 127 — falling back to clipboard paste\n"));
    EXPECT_EQ(read("clipboard"), "exit code");

    fs::remove(dir / "wtype");
    type_text(*backend, "שלום 👍🏽");
    EXPECT_THAT(log(), HasSubstr("type: wtype unavailable (No such file or directory) — falling "
                                 "back to clipboard paste\n"));
    // 7 chars counts code points: four Hebrew letters, a space, the thumbs-up and its skin-tone
    // modifier.
    EXPECT_THAT(log(), HasSubstr("type: pasting 7 chars via Ctrl+V\n"));
    EXPECT_EQ(read("clipboard"), "שלום 👍🏽");
    // wl-copy inherited nothing but the standard streams.
    EXPECT_THAT(read("wl-copy.fds"), Not(HasSubstr(device_file.string())));
    EXPECT_THAT(read("wl-copy.fds"), Not(HasSubstr("murro.log")));
    const auto keys = written_keys();
    // Each paste is Ctrl down, V down, V up, Ctrl up, so indices 4 and 5 begin the second paste.
    ASSERT_EQ(keys.size(), 8u);  // Ctrl+V twice
    EXPECT_EQ(keys[4].code, KEY_LEFTCTRL);
    EXPECT_EQ(keys[5].code, KEY_V);

    close_typing_backend(*backend);  // our paste changed the clipboard: the user's comes back
    EXPECT_EQ(read("clipboard"), "saved by the user");
}

// A wl-paste that hangs is cut off by the 400 ms clipboard timeout, and the backend opens with no
// saved clipboard instead of waiting.
TEST_F(TypingProcessTest, ClipboardProgramsThatHangOrDieNeitherStallNorKill) {
    deps.timings.clipboard_timeout = std::chrono::milliseconds(400);
    ::setenv("WLPASTE_MODE", "hang", 1);
    const auto t0 = std::chrono::steady_clock::now();
    auto backend = open_typing_backend(deps);
    ASSERT_TRUE(backend.has_value());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
    EXPECT_FALSE(backend->saved_clipboard.has_value());

    // A wl-copy that never reads and never ends: bounded, reported as a failure.
    ::setenv("WLCOPY_MODE", "hang", 1);
    // A 1 MiB payload is larger than a pipe buffer, so writing to a child that never reads would
    // block without a bound.
    EXPECT_FALSE(copy_to_clipboard(system_process_runner(), std::string(1 << 20, 'x'),
                                   std::chrono::milliseconds(400)));

    // A wl-copy that exits without reading: the broken pipe must not end this process
    // (SIGPIPE keeps its default action here, as in a program that never ignored it).
    ::signal(SIGPIPE, SIG_DFL);
    ::setenv("WLCOPY_MODE", "noread", 1);
    ::setenv("WLCOPY_EXIT", "1", 1);
    // Five 1 MiB writes to a child that exits without reading; a broken pipe with SIGPIPE at its
    // default action would end the test process here.
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(copy_to_clipboard(system_process_runner(), std::string(1 << 20, 'x')));
    // A SIGPIPE held back by a blocked mask would show as pending, so none may be.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

}  // namespace
}  // namespace murro
