/*
 * Turns key presses and releases from every keyboard listener into hotkey fires against one
 * installed trigger. apply parses text, and install swaps a whole Trigger in under its lock and
 * clears any tap or combination in progress. handle_key_event copies that trigger once per event
 * and updates the shared held-key set. It then sends one-key triggers (plain or double tap) to
 * handle_single and longer ones to handle_combination. suspend_capture mutes all of this, and the
 * next key event lifts a suspension older than kStaleSuspension. Time, logging and firing go
 * through the hooks, each falling back to the monotonic clock or to nothing when unset.
 */
#include "hotkey/state.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "hotkey/keys.h"
#include "state/log.h"

namespace murro::hotkey {

bool HotkeyState::KeySet::contains(uint32_t c) const {
    // Only the first n slots count; slots past n can still hold codes shifted out by remove.
    return std::find(v.begin(), v.begin() + n, c) != v.begin() + n;
}

void HotkeyState::KeySet::add(uint32_t c) {
    // A full set or a second press of a held key leaves it unchanged.
    if (n < v.size() && !contains(c)) v[n++] = c;
}

void HotkeyState::KeySet::remove(uint32_t c) {
    auto end = v.begin() + n;
    auto it = std::find(v.begin(), end, c);
    // The tail shifts left by one: removing 5 from {3,5,7} leaves {3,7}. A code not in the set is
    // ignored.
    if (it == end) return;
    std::copy(it + 1, end, it);  // keeps the order the keys went down in
    --n;
}

HotkeyState::HotkeyState(HotkeyHooks hooks) : hooks_(std::move(hooks)) {}

std::chrono::nanoseconds HotkeyState::now() const {
    // An injected clock wins; otherwise CLOCK_MONOTONIC, which wall-clock changes do not move, so
    // tap gaps and suspension ages stay meaningful.
    if (hooks_.now) return hooks_.now();
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

void HotkeyState::log(std::string line) const {
    if (hooks_.log) hooks_.log(std::move(line));
}

void HotkeyState::fire() const {
    if (hooks_.fire) hooks_.fire();
}

void HotkeyState::install(const HotkeySpec& spec, std::string_view text) {
    Trigger t;
    t.double_tap = spec.double_tap;
    // Keys past the third are dropped, so a four-key spec installs only its first three.
    t.count = static_cast<uint8_t>(std::min<size_t>(spec.keys.size(), t.keys.size()));
    std::copy_n(spec.keys.begin(), t.count, t.keys.begin());
    // A new double-tap trigger starts with no remembered first tap, so a release under the old
    // trigger cannot pair with one under the new.
    if (spec.double_tap) {
        std::lock_guard lock(last_tap_mu_);
        last_tap_.reset();
    }
    {
        std::lock_guard lock(trigger_mu_);
        trigger_ = t;
    }
    tap_candidate_.store(false);
    combination_complete_.store(false);
    if (spec.double_tap)
        log("hotkey: trigger set to double-tap Ctrl");
    else
        log(fmt::format("hotkey: trigger set to {} (from {})", format_key_list(spec.keys), text));
}

Status HotkeyState::apply(std::string_view text) {
    auto spec = parse_hotkey(text);
    // On a parse error install is skipped and the old trigger stays.
    if (!spec) return std::unexpected(spec.error());
    install(*spec, text);
    return {};
}

Trigger HotkeyState::trigger() const {
    std::lock_guard lock(trigger_mu_);
    return trigger_;
}

std::vector<uint32_t> HotkeyState::pressed_keys() const {
    std::lock_guard lock(pressed_mu_);
    return {pressed_.v.begin(), pressed_.v.begin() + pressed_.n};
}

void HotkeyState::suspend_capture(bool on) {
    suspended_.store(on);
    // Reset so each suspension logs its ignored line at most once.
    ignored_line_logged_.store(false);
    {
        std::lock_guard lock(suspended_since_mu_);
        if (on)
            suspended_since_ = now();
        else
            suspended_since_.reset();
    }
    // Events during a suspension never reach pressed_, so keys held when it starts would otherwise
    // stay held after it ends.
    if (on) {
        {
            std::lock_guard lock(pressed_mu_);
            pressed_.n = 0;
        }
        tap_candidate_.store(false);
        combination_complete_.store(false);
    }
}

void HotkeyState::forget_keys(std::span<const uint32_t> codes) {
    if (codes.empty()) return;
    {
        std::lock_guard lock(pressed_mu_);
        for (uint32_t c : codes) pressed_.remove(c);
    }
    tap_candidate_.store(false);
}

namespace {

// Keys that neither edit text nor move the cursor: modifiers, locks, Escape, F1..F24.
bool leaves_text_alone(uint16_t c) {
    switch (c) {
        case 1:    // Escape
        case 29:   // Left Ctrl
        case 97:   // Right Ctrl
        case 42:   // Left Shift
        case 54:   // Right Shift
        case 56:   // Left Alt
        case 100:  // Right Alt
        case 125:  // Left Meta
        case 126:  // Right Meta
        case 58:   // Caps Lock
        case 69:   // Num Lock
        case 70:   // Scroll Lock
            return true;
        default:
            return (c >= 59 && c <= 68) || c == 87 || c == 88 || (c >= 183 && c <= 194);
    }
}

}  // namespace

void HotkeyState::handle_press(uint16_t linux_code) {
    const auto hook = text_key_hook_.load();
    // No hook, a modifier, lock, function or Escape key, or a suspension all end here; trigger
    // keys are dropped next.
    if (!hook || leaves_text_alone(linux_code) || suspended_.load()) return;
    // A Linux code with no virtual-key mapping cannot be a trigger key and goes straight to the
    // hook.
    if (const auto vk = vk_from_linux(linux_code)) {
        const Trigger t = trigger();
        const auto keys = t.list();
        if (std::find(keys.begin(), keys.end(), *vk) != keys.end()) return;
    }
    hook();
}

void HotkeyState::handle_key_event(uint32_t code, bool pressed) {
    // The whole event is judged on one copy of the trigger.
    const Trigger t = trigger();
    if (t.count == 0) return;
    const auto keys = t.list();
    const bool is_trigger = std::find(keys.begin(), keys.end(), code) != keys.end();

    if (suspended_.load()) {
        std::optional<std::chrono::nanoseconds> since;
        {
            std::lock_guard lock(suspended_since_mu_);
            since = suspended_since_;
        }
        // Only a suspension older than 20 s is lifted, and this same event then runs through the
        // normal path below.
        if (since && now() - *since > kStaleSuspension) {
            log("hotkey: stale capture suspension cleared");
            suspend_capture(false);
        } else {
            // The exchange lets only the first ignored trigger press of a suspension reach the
            // log.
            if (pressed && is_trigger && !ignored_line_logged_.exchange(true))
                log("hotkey: ignored — capture is suspended (recording a new hotkey)");
            return;
        }
    }

    {
        std::lock_guard lock(pressed_mu_);
        if (pressed)
            pressed_.add(code);
        else
            pressed_.remove(code);
    }

    if (t.count == 1)
        handle_single(code, pressed, keys[0], t.double_tap);
    else
        handle_combination(code, pressed, is_trigger, t);
}

void HotkeyState::handle_single(uint32_t code, bool pressed, uint32_t trigger_key,
                                bool double_tap) {
    if (pressed) {
        // Every press sets the candidate to whether it was the trigger key, so Ctrl then C spoils
        // the tap.
        tap_candidate_.store(code == trigger_key);
        return;
    }
    if (code != trigger_key) return;
    // The exchange consumes the candidate, so one press yields at most one tap.
    if (!tap_candidate_.exchange(false)) return;
    if (!double_tap) {
        fire();
        return;
    }
    const auto t = now();
    bool fired = false;
    {
        std::lock_guard lock(last_tap_mu_);
        if (!last_tap_) {
            last_tap_ = t;
        } else {
            // Another keyboard's listener may have stamped a later time than ours.
            const auto gap = t > *last_tap_ ? t - *last_tap_ : std::chrono::nanoseconds(0);
            // Releases at 1.0 s and 1.3 s give 300 ms and fire; the stamp is cleared so a third
            // tap starts a new pair. At 1.0 s and 1.5 s (500 ms) the later release becomes the new
            // first tap.
            if (gap <= kDoubleTapWindow) {
                last_tap_.reset();
                fired = true;
            } else {
                last_tap_ = t;
            }
        }
    }
    // Fired after the lock is released, so the hook never runs under last_tap_mu_.
    if (fired) fire();
}

void HotkeyState::handle_combination(uint32_t code, bool pressed, bool is_trigger,
                                     const Trigger& t) {
    KeySet held;
    {
        std::lock_guard lock(pressed_mu_);
        // Working on a copy keeps pressed_mu_ held only for the copy.
        held = pressed_;
    }
    bool all = true;
    for (uint32_t k : t.list()) all = all && held.contains(k);
    // The exchange makes the fire edge-triggered: only the press that completes the combination
    // fires, extra presses while it is held do not, and releasing any trigger key rearms it.
    const bool was = combination_complete_.exchange(all);
    const bool fires = pressed && all && !was;
    if (is_trigger)
        log(fmt::format("hotkey: {} vk=0x{:02x} pressed={} all={} was={} -> {}",
                        pressed ? "down" : "up", code, format_key_list(held.v.data(), held.n), all,
                        was, fires ? "FIRE" : "-"));
    if (fires) fire();
}

// The process-wide state.

HotkeyState& hotkey_state() {
    // Never destroyed: detached listener threads may still use it at exit.
    static auto* state = new HotkeyState(HotkeyHooks{
        .now = {},
        .log = [](std::string line) { log_line_thread(std::move(line)); },
        .fire = [] { fire_hotkey(); },
    });
    // The function-local static is built once even under concurrent first calls from listener
    // threads; its empty now hook selects the monotonic clock.
    return *state;
}

// Each process-wide operation forwards to that single state.
Status apply_hotkey(std::string_view text) {
    return hotkey_state().apply(text);
}
void handle_key_event(uint32_t code, bool pressed) {
    hotkey_state().handle_key_event(code, pressed);
}
void suspend_capture(bool on) {
    hotkey_state().suspend_capture(on);
}
void set_text_key_hook(void (*hook)()) {
    hotkey_state().set_text_key_hook(hook);
}

}  // namespace murro::hotkey
