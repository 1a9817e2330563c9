// The pointer listeners: a click can move the text cursor in the focused application,
// so whatever was typed before it may no longer end where the cursor stands.
#include <linux/input.h>

#include <atomic>
#include <cstdint>
#include <optional>

#include "hotkey/devices.h"
#include "hotkey/event_stream.h"

namespace murro::hotkey {
namespace {

std::atomic<void (*)()>& click_hook() {
    static std::atomic<void (*)()> hook{nullptr};
    return hook;
}

// A button whose press may move the text cursor or edit text: every mouse button; a
// pen's barrel buttons, which act as a right click or move the cursor in many setups;
// the buttons of a tablet pad (BTN_0 on), often bound to undo or other edits; and every
// other button code of a device read as a pointer, on the safe side. Not the codes that
// only tell a tool came near (BTN_TOOL_*) nor the touch (see the touch rules).
bool is_click_button(unsigned code) {
    if (code >= BTN_TOOL_PEN && code <= BTN_TOOL_QUADTAP)
        return code == BTN_STYLUS || code == BTN_STYLUS2 || code == BTN_STYLUS3;
    return (code >= BTN_MISC && code <= BTN_GEAR_UP) ||
           (code >= BTN_DPAD_UP && code <= BTN_DPAD_RIGHT) ||
           (code >= BTN_TRIGGER_HAPPY && code <= BTN_TRIGGER_HAPPY40);
}

// The key that tells a finger or pen on the surface: BTN_TOUCH, or on a device without
// it, the finger itself.
uint16_t touch_key(const InputDevice& dev) {
    return dev.has_key(BTN_TOUCH) ? BTN_TOUCH : BTN_TOOL_FINGER;
}

// A touchpad (fingers on a surface that is not the screen): a touch there moves the
// pointer or scrolls, and only a short one is a tap, which the desktop makes a click.
// A touch on a touchscreen or of a pen is a click by itself.
bool is_touchpad(const InputDevice& dev) {
    return dev.has_key(BTN_TOOL_FINGER) && !dev.has_key(BTN_TOOL_PEN) &&
           !dev.has_property(INPUT_PROP_DIRECT);
}

// Asks the kernel to hand this reader nothing but the buttons and the touch: it then
// drops motion for us and skips the wake-up of a report that carried nothing else, so a
// moving pointer costs this thread nothing. Where the kernel cannot, everything
// arrives and the listener skips it.
void mask_to_presses(const InputDevice& dev) {
    // The kernel takes masks in whole longs only.
    alignas(unsigned long) uint8_t types[sizeof(unsigned long)] = {};
    static_assert(EV_MAX < 8 * sizeof types);
    static_assert(kKeyBitmapBytes % sizeof(unsigned long) == 0);
    types[EV_KEY / 8] |= static_cast<uint8_t>(1u << (EV_KEY % 8));
    alignas(unsigned long) uint8_t keys[kKeyBitmapBytes] = {};
    auto allow = [&](unsigned code) { keys[code / 8] |= static_cast<uint8_t>(1u << (code % 8)); };
    for (unsigned code = 0; code < 8 * kKeyBitmapBytes; ++code)
        if (is_click_button(code)) allow(code);
    allow(touch_key(dev));
    input_mask key_mask{EV_KEY, sizeof keys, reinterpret_cast<uint64_t>(keys)};
    if (detail::ioctl_retry(dev.fd(), EVIOCSMASK, &key_mask) < 0) return;
    input_mask type_mask{0, sizeof types, reinterpret_cast<uint64_t>(types)};
    (void)detail::ioctl_retry(dev.fd(), EVIOCSMASK, &type_mask);
}

int64_t micros(const input_event& ev) {
    return static_cast<int64_t>(ev.input_event_sec) * 1'000'000 +
           static_cast<int64_t>(ev.input_event_usec);
}

}  // namespace

void run_pointer_listener(InputDevice dev, const std::function<void()>& on_press) {
    mask_to_presses(dev);
    const uint16_t touch = touch_key(dev);
    const bool touchpad = is_touchpad(dev);
    const int64_t tap_limit =
        std::chrono::duration_cast<std::chrono::microseconds>(kTouchpadTap).count();
    std::optional<int64_t> touched;  // on a touchpad: when the finger went down
    detail::read_event_stream(dev.fd(), [&](const input_event& ev) {
        if (ev.type != EV_KEY) {
            if (ev.type == EV_SYN && ev.code == SYN_DROPPED) on_press();
            return;
        }
        if (is_click_button(ev.code)) {
            if (ev.value == 1) on_press();
            return;
        }
        if (ev.code != touch) return;
        if (!touchpad) {
            if (ev.value == 1) on_press();
            return;
        }
        // The kernel's own times: a listener late to read cannot stretch a tap.
        if (ev.value == 1) {
            touched = micros(ev);
        } else if (ev.value == 0 && touched) {
            if (micros(ev) - *touched <= tap_limit) on_press();
            touched.reset();
        }
    });
}

void set_click_hook(void (*hook)()) {
    click_hook().store(hook);
}

void pointer_listener(InputDevice dev) {
    run_pointer_listener(std::move(dev), [] {
        if (const auto hook = click_hook().load()) hook();
    });
}

}  // namespace murro::hotkey
