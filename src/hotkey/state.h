#pragma once
// The trigger: which keys fire the hotkey, the keys held down over all keyboards, and
// the pause while the page records a new hotkey.
//
// Thread safety: handle_key_event and forget_keys run concurrently on every key
// listener's thread; install and suspend_capture run on the main thread. Each lock
// below is held for one read, copy or update, never together with another, and never
// while logging or firing. Nothing here blocks on the log file or the main loop: log
// lines and the fire go through the hooks, which must return at once.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "hotkey/spec.h"

namespace murro::hotkey {

// Releases of a single trigger key at most this far apart make a double tap.
inline constexpr std::chrono::nanoseconds kDoubleTapWindow = std::chrono::milliseconds(400);
// A recording that never ended stops muting the trigger after this long.
inline constexpr std::chrono::nanoseconds kStaleSuspension = std::chrono::seconds(20);

struct HotkeyHooks {
    // Monotonic time; the kernel's event timestamps are not used.
    std::function<std::chrono::nanoseconds()> now;
    // A log line from a key loop or the installer: must not wait on the file.
    std::function<void(std::string)> log;
    // The trigger fired: must not wait on the main loop.
    std::function<void()> fire;
};

// The installed trigger, swapped in whole so no event is judged on half of it.
struct Trigger {
    bool double_tap = false;
    uint8_t count = 0;  // 0: nothing installed yet, every key event is ignored
    std::array<uint32_t, 3> keys{};

    std::span<const uint32_t> list() const { return {keys.data(), count}; }
};

class HotkeyState {
  public:
    // Missing hooks: the monotonic clock, no log, no fire.
    explicit HotkeyState(HotkeyHooks hooks = {});

    // Installs a parsed trigger; `text` is the caller's text, quoted in the log line.
    void install(const HotkeySpec& spec, std::string_view text);

    // Parses and installs; on a parse error nothing changes and the error is returned.
    Status apply(std::string_view text);

    // One press or release of a mapped key, from any keyboard.
    void handle_key_event(uint32_t code, bool pressed);

    // Mutes the trigger while the page records a new hotkey.
    void suspend_capture(bool on);

    // Every press of a Linux key code, from any keyboard. A key that edits text or moves
    // the cursor in the focused application (not a modifier, lock, function or Escape
    // key, not a key of the trigger) goes to the text-key hook.
    void handle_press(uint16_t linux_code);
    // Called on a key listener's thread; must return at once. Null: none.
    void set_text_key_hook(void (*hook)()) { text_key_hook_.store(hook); }

    // A keyboard went away holding these keys: they are no longer held, and whatever
    // tap was under way is spoilt (the keyboard's end is no key release).
    void forget_keys(std::span<const uint32_t> codes);

    Trigger trigger() const;
    std::vector<uint32_t> pressed_keys() const;
    bool capture_suspended() const { return suspended_.load(); }

  private:
    struct KeySet {
        // 56 distinct virtual keys come out of the key map; room for all of them.
        std::array<uint32_t, 64> v{};
        size_t n = 0;
        bool contains(uint32_t c) const;
        void add(uint32_t c);
        void remove(uint32_t c);
    };

    std::chrono::nanoseconds now() const;
    void log(std::string line) const;
    void fire() const;
    void handle_single(uint32_t code, bool pressed, uint32_t trigger_key, bool double_tap);
    void handle_combination(uint32_t code, bool pressed, bool is_trigger, const Trigger& t);

    HotkeyHooks hooks_;

    mutable std::mutex trigger_mu_;
    Trigger trigger_;

    mutable std::mutex pressed_mu_;
    KeySet pressed_;

    std::atomic<bool> tap_candidate_{false};

    std::mutex last_tap_mu_;
    std::optional<std::chrono::nanoseconds> last_tap_;

    std::atomic<bool> combination_complete_{false};

    std::atomic<bool> suspended_{false};
    std::atomic<void (*)()> text_key_hook_{nullptr};
    std::mutex suspended_since_mu_;
    std::optional<std::chrono::nanoseconds> suspended_since_;
    std::atomic<bool> ignored_line_logged_{false};
};

// The process-wide state that the key listeners share. Its hooks: the monotonic clock,
// log lines handed to short-lived threads, and fire_hotkey.
HotkeyState& hotkey_state();

// Posts on_hotkey_fired to the main loop with the stored application handle; never
// waits on the main loop. Dropped while no handle is stored or no loop can be posted to.
void fire_hotkey();

// The process-wide operations.
Status apply_hotkey(std::string_view text);
// The user's keystrokes into the focused application, from every key listener.
void set_text_key_hook(void (*hook)());
void handle_key_event(uint32_t code, bool pressed);
void suspend_capture(bool on);

}  // namespace murro::hotkey
