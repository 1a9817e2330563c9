#pragma once
// The two doors through which typing reaches the outside world, kept narrow so that
// tests can stand in for what this machine lacks:
//   - KeySink: the virtual keyboard. The real ones are the compositor's own virtual
//     keyboard (Wayland), which also types text, and, where the compositor has none, a
//     /dev/uinput device taking 24-byte input_event records; tests record the events.
//   - ProcessRunner: runs wtype, wl-copy and wl-paste. The real one spawns them; tests
//     may record the calls.
//   - FocusWatch: tells when the keyboard focus moves to another window, and which
//     application has it. The real one reads the compositor's window list; tests may
//     move the focus themselves.
//   - PasteClipboard: the clipboard the paste fall-back pastes from, telling when an
//     application has fetched the paste. The real one serves it through the
//     compositor's clipboard control.
// None is shared between threads: one session thread uses its own (the real FocusWatch
// reads the compositor on a thread of its own; its count crosses over, the focused
// app_id under a mutex, and a catch-up is asked of that thread and awaited).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/process.h"

namespace murro {

// One key event as the kernel sees it, without the time stamp (always zero here).
struct KeyEvent {
    uint16_t type = 0;
    uint16_t code = 0;
    int32_t value = 0;

    bool operator==(const KeyEvent&) const = default;
};

// How a keyboard that types text enters a character beyond U+FFFF (an emoji, a flag).
enum class AstralEntry : uint8_t {
    // A key whose keysym is the character. Right where the client reads the whole keysym
    // (GTK, Qt, terminals); Chromium-based clients read it cut to 16 bits and show
    // another character (U+1F468 as U+F468).
    keysym,
    // The toolkit's own code-point entry: Ctrl+Shift+U, the hex digits, then space, which
    // ends it and is not typed. Right in GTK and in Chromium (measured under sway); a
    // client without it (Qt, terminals) would show the keys themselves.
    code_point,
};

class KeySink {
  public:
    virtual ~KeySink() = default;
    // Writes one event; false when the write failed (the caller ignores it).
    virtual bool write_event(const KeyEvent& event) = 0;
    // Ends a batch of events: a keyboard that queues them sends them now and waits until
    // they were taken; false when that failed.
    virtual bool end_batch() { return true; }
    // True when the last batch or text went out but was not confirmed in time: a
    // compositor that stalls hands the keys on once it runs again, so they may still
    // arrive. Such keys are never sent again another way, and what they touch is no
    // longer counted on.
    virtual bool unconfirmed() const { return false; }
    // Whether each event needs a pause after it (the kernel device); a keyboard that
    // hands its events over in order needs none.
    virtual bool paced() const { return true; }
    // Whether this keyboard types text itself, in the same ordered stream as its keys.
    virtual bool types_text() const { return false; }
    // Types the text (valid UTF-8), entering characters beyond U+FFFF as told; an error
    // when it could not, and then the caller falls back to another way.
    virtual Status type_text(std::string_view, AstralEntry) {
        return fail("this keyboard types no text");
    }
    // The characters the session will most likely type (valid UTF-8), most likely first:
    // a keyboard that types text readies them now rather than as each first appears.
    virtual void expect_characters(std::string_view) {}
};

// The real virtual keyboard "murro typer": opens the device node (close-on-exec), enables
// EV_KEY and the key codes 1..248, sets the identity and creates the device. A failed
// open gives uinput_open_error's text; a failed set-up step the OS error's text.
Result<std::unique_ptr<KeySink>> open_uinput_keyboard(const char* path = "/dev/uinput");

// The compositor's own virtual keyboard, for the whole session: one connection to the
// Wayland display in WAYLAND_DISPLAY, a keymap of our own that grows with the characters
// typed. Fails (with a reason) where the compositor lacks the protocol. Every wait on the
// compositor is bounded by `bound`; past it the keyboard is given up.
Result<std::unique_ptr<KeySink>> open_wayland_keyboard(
    std::chrono::milliseconds bound = std::chrono::seconds(5));

// The session's keyboard: the compositor's own where it has one, else /dev/uinput.
Result<std::unique_ptr<KeySink>> open_session_keyboard();

// The error text for a failed open of /dev/uinput, given errno.
std::string uinput_open_error(int os_error);

// Follows which window has the keyboard focus, for a session's lifetime.
class FocusWatch {
  public:
    virtual ~FocusWatch() = default;
    // Moves on each time the focused window changes: another window takes the focus, or
    // the focused one goes away or loses it. Any thread; never blocks.
    virtual uint64_t focus_changes() const = 0;
    // The app_id of the window that has the focus; empty when none has it or it is not
    // known. Any thread; never waits on the compositor.
    virtual std::string focused_app_id() const { return {}; }
    // Waits until every focus change the compositor made before this call is counted
    // and told by the two above: a watch that reads the compositor on its own may lag it
    // by a few milliseconds, and keys sent meanwhile go to the newly focused window.
    // False when that took longer than `bound` (a compositor that stalls); true at once
    // for a watch that is always current, and for one whose list was lost (the loss was
    // counted as a change). Any thread.
    virtual bool catch_up(std::chrono::milliseconds) { return true; }
};

// The compositor's window list (zwlr_foreign_toplevel_manager_v1) on a connection and a
// thread of its own, which reads it as it changes; catch_up is a round trip on that
// connection. Fails (with a reason) where the compositor offers no such list. The first
// listing is awaited within `bound`. `reader_lag` holds each read back that long after
// the compositor's events arrive, as a busy machine may (tests; the program uses none).
Result<std::unique_ptr<FocusWatch>> open_toplevel_focus_watch(
    std::chrono::milliseconds bound = std::chrono::seconds(5),
    std::chrono::milliseconds reader_lag = std::chrono::milliseconds(0));

// The session's focus watch: the compositor's window list where there is one; none on a
// display that is not Wayland, and none with one log line where the compositor has no list.
std::unique_ptr<FocusWatch> open_session_focus_watch();

// The clipboard the paste fall-back pastes from, served by this process, so that it
// knows when an application has fetched a paste: an application inserts a paste only
// once it has read it all, and handles keys that come meanwhile first.
class PasteClipboard {
  public:
    virtual ~PasteClipboard() = default;
    // Makes the text (valid UTF-8) the clipboard's content, offered as text, until
    // another replaces it; true once the compositor has taken it, within `bound`.
    virtual bool set(std::string_view text, std::chrono::milliseconds bound) = 0;
    // How many times the text set last was fetched and written out whole. Any thread.
    virtual uint64_t fetches() const = 0;
    // Waits until fetches() has passed `seen`; false when `bound` passed first.
    virtual bool wait_fetched(uint64_t seen, std::chrono::milliseconds bound) = 0;
};

// The compositor's clipboard control (zwlr_data_control_manager_v1) on a connection and
// a thread of its own, which serves every fetch as it comes. Fails (with a reason) where
// the compositor offers no such control; waits on the compositor are bounded by `bound`.
Result<std::unique_ptr<PasteClipboard>> open_data_control_clipboard(
    std::chrono::milliseconds bound = std::chrono::seconds(5));

// The session's paste clipboard: the compositor's clipboard control where there is one;
// none on a display that is not Wayland, and none with one log line where the compositor
// has no such control (pastes then go through wl-copy).
std::unique_ptr<PasteClipboard> open_session_clipboard();

class ProcessRunner {
  public:
    virtual ~ProcessRunner() = default;
    // Runs the program and waits for it within the options' timeout, as run_program
    // does; a failure means the program could not be started.
    virtual std::expected<ProcessOutcome, StartFailure> run(const std::vector<std::string>& argv,
                                                            const RunOptions& options) = 0;
};

// The real runner: run_program. Shared by all sessions; run() may be called from any
// thread.
ProcessRunner& system_process_runner();

}  // namespace murro
