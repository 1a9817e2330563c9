#pragma once
// A real field under headless sway (see test_in_field in e2e_lib.sh): the field writes its
// whole text to the file in MURRO_FIELD_FILE on every change, takes requests on the FIFOs
// in MURRO_WORK, and counts the Escape keys it receives in MURRO_FIELD_FILE.mark: a mark
// sent after everything else tells when the field has applied all keys before it.
#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "dictation/typing/typing.h"
#include "support/files.h"

namespace murro::test {

// The test's field's text file; a second field (SecondField) has its own.
inline std::string field_file() {
    return std::getenv("MURRO_FIELD_FILE");
}

inline std::string read_field(const std::string& file = field_file()) {
    return read_file(file);
}

// Waits (bounded, generously) until the field holds the text; returns what it holds.
inline std::string wait_for_field(const std::string& want, const std::string& file = field_file()) {
    std::string got;
    for (int i = 0; i < 600; ++i) {
        got = read_field(file);
        if (got == want) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return got;
}

// Sends a request line to the field and waits (bounded) for its answer; false when the
// field did not answer. Read-write opens of a FIFO never block, even without the field.
inline bool request_field(int code) {
    const std::filesystem::path work = std::getenv("MURRO_WORK");
    const int keys = ::open((work / "keys.fifo").c_str(), O_RDWR | O_CLOEXEC);
    const int acks = ::open((work / "acks.fifo").c_str(), O_RDWR | O_CLOEXEC);
    bool ok = keys >= 0 && acks >= 0;
    const std::string line = std::to_string(code) + " 0 0\n";
    ok = ok && ::write(keys, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    std::string ack;
    while (ok && ack.find('\n') == std::string::npos) {
        pollfd pfd{acks, POLLIN, 0};
        char buf[16];
        ssize_t n = 0;
        ok = ::poll(&pfd, 1, 60000) > 0 && (n = ::read(acks, buf, sizeof buf)) > 0;
        if (ok) ack.append(buf, static_cast<size_t>(n));
    }
    if (keys >= 0) ::close(keys);
    if (acks >= 0) ::close(acks);
    return ok;
}

// Sets the field's whole text, the cursor at its end.
inline bool preset_field(const std::string& text) {
    write_file(std::string(std::getenv("MURRO_FIELD_FILE")) + ".preset", text);
    return request_field(998);
}

inline int field_marks(const std::string& file = field_file()) {
    const std::string n = read_file(file + ".mark");
    return n.empty() ? 0 : std::stoi(n);
}

// Presses Escape on the keyboard and waits (bounded) until the field has counted it:
// every key sent before it has been applied. False when the mark never arrived.
inline bool mark_field(KeySink& keyboard, const std::string& file = field_file()) {
    const int before = field_marks(file);
    keyboard.write_event(KeyEvent{EV_KEY, KEY_ESC, 1});
    keyboard.write_event(KeyEvent{EV_KEY, KEY_ESC, 0});
    if (!keyboard.end_batch()) return false;
    for (int i = 0; i < 1200; ++i) {
        if (field_marks(file) > before) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// The field's text once it holds the text wanted (or the bound passed) and a mark sent
// after it has arrived: a key or a paste still on its way would have changed it.
inline std::string settled_field(KeySink& keyboard, const std::string& want,
                                 const std::string& file = field_file()) {
    wait_for_field(want, file);
    if (!mark_field(keyboard, file))
        return "(the field never counted the mark) " + read_field(file);
    return read_field(file);
}

// Waits (bounded) until the field has had the keyboard focus for a moment: it writes
// <text file>.ready then. Remove that file first to await the focus coming back.
inline bool wait_for_focus(const std::string& file = field_file()) {
    for (int i = 0; i < 600; ++i) {
        if (std::filesystem::exists(file + ".ready")) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

// Has the compositor (MURRO_SWAY_PID, its IPC socket where sway puts it) give the keyboard
// focus to the window of this process, as a user's shortcut does; returns once it has
// (swaymsg waits for the command's reply), false when it did not.
inline bool focus_window_of(pid_t pid) {
    const char* sway = std::getenv("MURRO_SWAY_PID");
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!sway || !runtime || pid <= 0) return false;
    RunOptions swaymsg;
    swaymsg.timeout = std::chrono::seconds(30);
    swaymsg.capture_stdout = true;
    swaymsg.inherit_stderr = true;
    swaymsg.environment = {{"SWAYSOCK", std::string(runtime) + "/sway-ipc." +
                                            std::to_string(::getuid()) + "." + sway + ".sock"}};
    const auto got = system_process_runner().run(
        {"swaymsg", "[pid=" + std::to_string(pid) + "] focus"}, swaymsg);
    return got && got->success();
}

// A second window of the field program (MURRO_FIELD_BIN), opened as a user opens one:
// the compositor gives it the focus. Its text goes to <MURRO_WORK>/<name>.txt. Closed,
// and its process reaped, when the object goes.
class SecondField {
  public:
    explicit SecondField(const std::string& name)
        : file_(std::string(std::getenv("MURRO_WORK")) + "/" + name + ".txt") {
        const std::string keys = file_ + ".keys", acks = file_ + ".acks";
        write_file(file_, "");
        std::filesystem::remove(file_ + ".ready");
        ::mkfifo(keys.c_str(), 0600);
        ::mkfifo(acks.c_str(), 0600);
        const char* bin = std::getenv("MURRO_FIELD_BIN");
        if (!bin) return;
        const char* argv[] = {bin, file_.c_str(), keys.c_str(), acks.c_str(), nullptr};
        if (::posix_spawn(&pid_, bin, nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
            pid_ = -1;
    }
    ~SecondField() { close(); }
    SecondField(const SecondField&) = delete;
    SecondField& operator=(const SecondField&) = delete;

    const std::string& file() const { return file_; }
    bool focused() const { return pid_ > 0 && wait_for_focus(file_); }
    // Gives it the focus again and waits until it has had it for a moment.
    bool refocus() const {
        std::filesystem::remove(file_ + ".ready");
        return focus_window_of(pid_) && focused();
    }
    pid_t pid() const { return pid_; }
    void close() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

  private:
    std::string file_;
    pid_t pid_ = -1;
};

// The session keyboard with its text turned off at will: the backend then types text as
// it does where the keyboard types none (a /dev/uinput keyboard), through wtype or the
// paste, while its keys (BackSpace, Ctrl+V) still go through this keyboard.
class SwitchableTextKeyboard final : public KeySink {
  public:
    explicit SwitchableTextKeyboard(std::unique_ptr<KeySink> inner) : inner_(std::move(inner)) {}
    bool write_event(const KeyEvent& e) override { return inner_->write_event(e); }
    bool end_batch() override { return inner_->end_batch(); }
    bool paced() const override { return inner_->paced(); }
    bool types_text() const override { return text_on && inner_->types_text(); }
    Status type_text(std::string_view text, AstralEntry astral) override {
        return inner_->type_text(text, astral);
    }
    void expect_characters(std::string_view text) override { inner_->expect_characters(text); }

    bool text_on = true;

  private:
    std::unique_ptr<KeySink> inner_;
};

// The program's typing deps around the session keyboard, its text switchable; `keyboard`
// is left pointing at it. A loaded test machine can be slow to hand the clipboard over.
inline TypingDeps switchable_keyboard_deps(std::atomic<bool>& live,
                                           SwitchableTextKeyboard*& keyboard) {
    TypingDeps deps;
    deps.open_keyboard = [&keyboard]() -> Result<std::unique_ptr<KeySink>> {
        auto inner = open_session_keyboard();
        if (!inner) return std::unexpected(inner.error());
        auto outer = std::make_unique<SwitchableTextKeyboard>(std::move(*inner));
        keyboard = outer.get();
        return std::unique_ptr<KeySink>(std::move(outer));
    };
    deps.live = &live;
    deps.timings.clipboard_timeout = std::chrono::seconds(30);
    return deps;
}

// wtype on PATH fails while this lives: text the keyboard does not type is pasted.
class FailingWtype {
  public:
    FailingWtype() : old_(std::getenv("PATH")) {
        const auto dir = std::filesystem::path(std::getenv("MURRO_WORK")) / "failing-wtype";
        write_file(dir / "wtype", "#!/bin/sh\nexit 1\n");
        std::filesystem::permissions(dir / "wtype", std::filesystem::perms(0755));
        ::setenv("PATH", (dir.string() + ":" + old_).c_str(), 1);
    }
    ~FailingWtype() { ::setenv("PATH", old_.c_str(), 1); }
    FailingWtype(const FailingWtype&) = delete;
    FailingWtype& operator=(const FailingWtype&) = delete;

  private:
    std::string old_;
};

// A keyboard of the compositor held for the whole test, as a desktop always has one: the
// seat then never gains or loses its keyboard with a session's, which a client takes up
// only after keys already sent to it are lost. Returns once the field has counted a mark
// from it (marks sent before the field took it up are lost, so one goes every half
// second); none when it never did.
inline std::unique_ptr<KeySink> hold_a_keyboard() {
    auto keyboard = open_wayland_keyboard();
    if (!keyboard) return nullptr;
    const int before = field_marks();
    for (int i = 0; i < 120; ++i) {
        KeySink& k = **keyboard;
        k.write_event(KeyEvent{EV_KEY, KEY_ESC, 1});
        k.write_event(KeyEvent{EV_KEY, KEY_ESC, 0});
        if (!k.end_batch()) return nullptr;
        for (int j = 0; j < 10; ++j) {
            if (field_marks() > before) return std::move(*keyboard);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return nullptr;
}

}  // namespace murro::test
