#pragma once
// Keyboards read straight from the kernel's event devices, so the hotkey works under
// any display server and whatever has the focus. Devices are never grabbed: every key
// still reaches the focused application.
//
//   std::thread(hotkey_scanner, "/dev/input").detach();   // once, at start-up
//
// The scan makes one pass over the directory and starts one detached listener thread
// per keyboard; each listener reads its device until the device goes away and hands
// every mapped press and release to handle_key_event. No GTK here: a test program can
// link this against real kernel devices.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/error.h"
#include "hotkey/state.h"

namespace murro::hotkey {

inline constexpr uint16_t kKeyEnter = 28;      // KEY_ENTER: what makes a device a keyboard
inline constexpr size_t kKeyBitmapBytes = 96;  // KEY_MAX 767

// An open event device and what was learnt about it when it was opened.
class InputDevice {
  public:
    InputDevice() = default;
    InputDevice(InputDevice&& other) noexcept;
    InputDevice& operator=(InputDevice&& other) noexcept;
    ~InputDevice();

    int fd() const { return fd_; }
    const std::string& name() const { return name_; }  // lower-cased; empty when none
    bool has_event_type(unsigned type) const;
    bool has_key(uint16_t code) const;

    // The keys held when the device was opened (all up when the kernel would not say).
    const std::array<uint8_t, kKeyBitmapBytes>& key_state() const { return key_state_; }

    // Opens the node read-write, else read-only, close-on-exec (no child we start may
    // read the keyboards), and asks the kernel what the device is. A failed capability
    // query fails the open; a device without a name is no failure.
    static Result<InputDevice> open(const std::filesystem::path& node);

  private:
    int fd_ = -1;
    std::string name_;
    uint32_t ev_bits_ = 0;
    std::array<uint8_t, kKeyBitmapBytes> key_bits_{};
    std::array<uint8_t, kKeyBitmapBytes> key_state_{};
};

// A keyboard the hotkey reads: it has KEY_ENTER and is not a virtual keyboard (our own
// "murro typer", or any "uinput" device), whose keystrokes must never fire the hotkey.
bool is_hotkey_keyboard(const InputDevice& device);

// Starts a listener for one keyboard; an error when no thread could be started.
using StartListener = std::function<Status(InputDevice)>;

// One pass over `root` in directory order: every "event*" node that opens and is a
// keyboard goes to `start`. A listener that cannot be started is logged and ends only
// that device's turn.
void scan_input_devices(const std::filesystem::path& root, const StartListener& start);

// The scan thread's body: one pass, a detached listener thread per keyboard, feeding
// the process-wide hotkey state.
void hotkey_scanner(const std::filesystem::path& root = "/dev/input");

// Reads the device until a read fails or ends, feeding `state`. Dropped events are
// recovered from the kernel's key state; auto-repeat and keys outside the key map never
// reach the state. When the device goes away, the keys it still held are forgotten, so
// an unplugged keyboard cannot leave Ctrl held down.
void run_key_listener(InputDevice device, HotkeyState& state);

// The listener thread's body, on the process-wide state.
void hotkey_listener(InputDevice device);

}  // namespace murro::hotkey
