#pragma once
// Keyboards read straight from the kernel's event devices, so the hotkey works under
// any display server and whatever has the focus. Devices are never grabbed: every key
// still reaches the focused application.
//
//   start_detached_thread(hotkey_scanner, "/dev/input");   // once, at start-up
//
// The scan makes one pass over the directory and starts one detached listener thread
// per keyboard, then watches the directory, so a keyboard connected later (a dock, a
// Bluetooth keyboard after sleep) is read too. Each listener reads its device until the
// device goes away and hands every mapped press and release to handle_key_event. No GTK
// here: a test program can link this against real kernel devices.
//
// The user's pointers (mice, touchpads, touchscreens, pen tablets and their pads) are read too,
// each by a listener of its own that only tells the click hook when a button goes down: a click can
// move the text cursor in the focused application. Pointers are no keyboards to the hotkey: they
// never reach the trigger and never count as keyboards.
#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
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
    const std::filesystem::path& node() const { return node_; }
    const std::string& name() const { return name_; }  // lower-cased; empty when none
    bool has_event_type(unsigned type) const;
    bool has_key(uint16_t code) const;
    bool has_property(unsigned prop) const;  // INPUT_PROP_*

    // The keys held when the device was opened (all up when the kernel would not say).
    const std::array<uint8_t, kKeyBitmapBytes>& key_state() const { return key_state_; }

    // Opens the node read-write, else read-only, close-on-exec (no child we start may
    // read the keyboards), and asks the kernel what the device is. A failed capability
    // query fails the open; a device without a name is no failure. `refused` tells
    // whether the node could not be opened for want of permission.
    static Result<InputDevice> open(const std::filesystem::path& node, bool* refused = nullptr);

    // Kept alive while the device is open and let go right after it is closed.
    void keep_until_closed(std::shared_ptr<void> keepsake) { keepsake_ = std::move(keepsake); }

  private:
    int fd_ = -1;
    std::filesystem::path node_;
    std::string name_;
    uint32_t ev_bits_ = 0;
    uint32_t props_ = 0;
    std::array<uint8_t, kKeyBitmapBytes> key_bits_{};
    std::array<uint8_t, kKeyBitmapBytes> key_state_{};
    std::shared_ptr<void> keepsake_;
};

// A virtual device: our own "murro typer", or any "uinput" device. Never read, so the
// keystrokes we type can neither fire the hotkey nor count as the user's.
bool is_virtual_device(const InputDevice& device);

// A keyboard the hotkey reads: it has KEY_ENTER and is not a virtual device.
bool is_hotkey_keyboard(const InputDevice& device);

// A pointer of the user's whose clicks are watched: it moves something (relative or
// absolute axes) and has a mouse button, a touch, a pen's barrel button or a tablet pad's
// buttons, and is neither a keyboard (a keyboard's node goes to the key listener) nor a
// virtual device.
bool is_user_pointer(const InputDevice& device);

// Starts a listener for one device; an error when no thread could be started.
using StartListener = std::function<Status(InputDevice)>;

// Where each kind of device goes. An empty start: that kind is not read.
struct DeviceStarts {
    StartListener keyboard;
    StartListener pointer;
};

// What one pass found.
struct ScanCounts {
    int keyboards = 0;  // keyboards handed to their start
    int pointers = 0;   // pointers handed to theirs
    int refused = 0;    // "event*" nodes this process has no permission to open
};

// One pass over `root` in directory order: every "event*" node that opens and is a
// keyboard goes to `starts.keyboard`, a pointer to `starts.pointer`. A listener that
// cannot be started is logged and ends only that device's turn.
ScanCounts scan_input_devices(const std::filesystem::path& root, const DeviceStarts& starts);
// The keyboards only.
ScanCounts scan_input_devices(const std::filesystem::path& root, const StartListener& start);

// Most keyboards and pointers read at once, so a program that makes virtual devices in a
// loop cannot make this process start threads without end.
inline constexpr size_t kMaxKeyboards = 32;
inline constexpr size_t kMaxPointers = 16;

enum class DeviceKind : uint8_t { keyboard = 0, pointer = 1 };

// Keeps the keyboards (and, given a start for them, the pointers) under `root` read
// while it runs: one pass over the nodes there,
// then every node that appears later, or whose permissions change (udev opens a new node
// to the user just after the kernel makes it), goes through the same filters. A node has
// one listener at a time; the end of that listener (its device went away) frees the node
// for whatever device the kernel puts there next, so a keyboard unplugged and plugged in
// again is read again. The watch blocks in the kernel between changes: no polling.
//
// When the first pass finds nodes it may not open and no keyboard it can, one log line
// says why the hotkey will not fire and how to mend it.
//
// Thread safety: run on one thread; stop and listened from any.
class KeyboardWatch {
  public:
    KeyboardWatch(std::filesystem::path root, StartListener start,
                  size_t max_keyboards = kMaxKeyboards);
    KeyboardWatch(std::filesystem::path root, DeviceStarts starts,
                  size_t max_keyboards = kMaxKeyboards, size_t max_pointers = kMaxPointers);
    ~KeyboardWatch();
    KeyboardWatch(const KeyboardWatch&) = delete;
    KeyboardWatch& operator=(const KeyboardWatch&) = delete;

    // The pass, then the watch, until stop() or until `root` itself goes away. When the
    // directory cannot be watched (the kernel's inotify limits), that is logged and the
    // pass is all. A stop() that came before run() leaves the pass only.
    void run();
    void stop();

    // The nodes that have a listener now, of every kind or of one.
    size_t listened() const;
    size_t listened(DeviceKind kind) const;

  private:
    struct Nodes;
    // The kind's start behind a claim on the device's node.
    StartListener claiming_start(DeviceKind kind);
    DeviceStarts claiming_starts();

    std::filesystem::path root_;
    DeviceStarts starts_;
    std::shared_ptr<Nodes> nodes_;
    int stop_fd_ = -1;
    bool full_logged_[2] = {false, false};
};

// The scan thread's body: the watch over `root`, a detached listener thread per
// keyboard, feeding the process-wide hotkey state, and one per pointer, telling the
// process-wide click hook. Returns only when `root` goes away.
void hotkey_scanner(const std::filesystem::path& root = "/dev/input");

// Reads the device until a read fails or ends, feeding `state`. Dropped events are
// recovered from the kernel's key state; auto-repeat and keys outside the key map never
// reach the state. When the device goes away, the keys it still held are forgotten, so
// an unplugged keyboard cannot leave Ctrl held down.
void run_key_listener(InputDevice device, HotkeyState& state);

// The listener thread's body, on the process-wide state.
void hotkey_listener(InputDevice device);

// Reads a pointer until a read fails or ends, calling `on_press` (on this thread) for
// every press of a mouse button, a pen's barrel button or another button (a tablet
// pad's), every touch of a touchscreen or pen, and every tap on
// a touchpad (a touch lifted within kTouchpadTap; a longer one moves the pointer or
// scrolls). Events lost to a full buffer count as a press, since one may have been among
// them. Motion is masked in the kernel where it allows, so moving the pointer does not
// wake the thread.
inline constexpr std::chrono::milliseconds kTouchpadTap{180};
void run_pointer_listener(InputDevice device, const std::function<void()>& on_press);

// The process-wide click hook: called on a pointer listener's thread, must return at
// once. Null: none.
void set_click_hook(void (*hook)());

// The pointer listener thread's body, on the process-wide click hook.
void pointer_listener(InputDevice device);

// Brings every running key and pointer listener up to date with its device: returns true
// once each has read and handed to its hooks every event that its device held when the
// call began, false when `bound` passed first. Events that arrive meanwhile may keep it
// waiting for them too, within the bound. A listener that ends meanwhile (its device went
// away) is not waited for. When no device holds anything and no listener is
// between a read and its hooks, it returns after one zero-timeout poll over the devices.
// Any thread; never holds a listener up.
bool catch_up_listeners(std::chrono::milliseconds bound);

// Called on a listener's thread between its device having events and reading them; tests
// hold a listener back with it, as a busy machine keeps the thread off the CPU. Null: none.
void set_read_hold_hook(void (*hook)());

}  // namespace murro::hotkey
