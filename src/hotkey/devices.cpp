#include "hotkey/devices.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/input.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "common/thread.h"
#include "hotkey/event_stream.h"
#include "hotkey/keys.h"
#include "state/log.h"

namespace murro::hotkey {
namespace {

using detail::ioctl_retry;
using detail::test_bit;

static_assert(kKeyBitmapBytes == (KEY_MAX + 1) / 8);

// Bitmap sizes of the event types whose capabilities the kernel reports (EV_SYN's is
// the type map itself; EV_REP and EV_PWR have none and the kernel refuses to say).
struct TypeBits {
    unsigned type;
    size_t bytes;
};
constexpr TypeBits kTypeBits[] = {
    {EV_KEY, kKeyBitmapBytes},   {EV_REL, (REL_MAX + 8) / 8}, {EV_ABS, (ABS_MAX + 8) / 8},
    {EV_MSC, (MSC_MAX + 8) / 8}, {EV_SW, (SW_MAX + 8) / 8},   {EV_LED, (LED_MAX + 8) / 8},
    {EV_SND, (SND_MAX + 8) / 8}, {EV_FF, (FF_MAX + 8) / 8},
};

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return s;
}

}  // namespace

InputDevice::InputDevice(InputDevice&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)),
      node_(std::move(o.node_)),
      name_(std::move(o.name_)),
      ev_bits_(o.ev_bits_),
      props_(o.props_),
      key_bits_(o.key_bits_),
      key_state_(o.key_state_),
      keepsake_(std::move(o.keepsake_)) {}

InputDevice& InputDevice::operator=(InputDevice&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(o.fd_, -1);
        node_ = std::move(o.node_);
        name_ = std::move(o.name_);
        ev_bits_ = o.ev_bits_;
        props_ = o.props_;
        key_bits_ = o.key_bits_;
        key_state_ = o.key_state_;
        keepsake_ = std::move(o.keepsake_);
    }
    return *this;
}

InputDevice::~InputDevice() {
    // The keepsake goes after this body, so whoever waits for it finds the node closed.
    if (fd_ >= 0) ::close(fd_);
}

bool InputDevice::has_event_type(unsigned type) const {
    return type < 32 && (ev_bits_ >> type) & 1;
}

bool InputDevice::has_key(uint16_t code) const {
    return code <= KEY_MAX && test_bit(key_bits_.data(), code);
}

bool InputDevice::has_property(unsigned prop) const {
    return prop < 32 && (props_ >> prop) & 1;
}

Result<InputDevice> InputDevice::open(const std::filesystem::path& node, bool* refused) {
    // Non-blocking only while opening, so a node that is no device (a FIFO without a
    // writer) cannot hang the scan; the listener's reads block.
    int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) fd = ::open(node.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (refused) *refused = fd < 0 && (errno == EACCES || errno == EPERM);
    if (fd < 0) return fail(fmt::format("cannot open {}: {}", node.string(), std::strerror(errno)));
    InputDevice dev;
    dev.fd_ = fd;
    dev.node_ = node;
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) < 0)
        return fail(fmt::format("{}: cannot make reads blocking", node.string()));

    auto query_failed = [&](const char* what) {
        return fail(
            fmt::format("{}: {} query failed: {}", node.string(), what, std::strerror(errno)));
    };
    uint8_t types[4] = {};
    if (ioctl_retry(fd, EVIOCGBIT(0, sizeof types), types) < 0) return query_failed("event type");
    std::memcpy(&dev.ev_bits_, types, sizeof types);

    char name[256] = {};
    if (ioctl_retry(fd, EVIOCGNAME(sizeof name - 1), name) >= 0)
        dev.name_ = ascii_lower(std::string(name, ::strnlen(name, sizeof name)));

    input_id id{};
    if (ioctl_retry(fd, EVIOCGID, &id) < 0) return query_failed("identity");
    int version = 0;
    if (ioctl_retry(fd, EVIOCGVERSION, &version) < 0) return query_failed("driver version");
    uint8_t props[(INPUT_PROP_MAX + 8) / 8] = {};
    static_assert(sizeof props == sizeof dev.props_);
    if (ioctl_retry(fd, EVIOCGPROP(sizeof props), props) < 0) return query_failed("property");
    std::memcpy(&dev.props_, props, sizeof props);

    for (const auto& tb : kTypeBits) {
        if (!dev.has_event_type(tb.type)) continue;
        uint8_t bits[kKeyBitmapBytes] = {};
        if (ioctl_retry(fd, EVIOCGBIT(tb.type, tb.bytes), bits) < 0)
            return query_failed("capability");
        if (tb.type == EV_KEY) std::memcpy(dev.key_bits_.data(), bits, kKeyBitmapBytes);
    }
    // The reader's key state starts from the device's own; unknown means all up.
    if (dev.has_event_type(EV_KEY) &&
        ioctl_retry(fd, EVIOCGKEY(kKeyBitmapBytes), dev.key_state_.data()) < 0)
        dev.key_state_.fill(0);
    return dev;
}

bool is_virtual_device(const InputDevice& dev) {
    return dev.name().find("murro typer") != std::string::npos ||
           dev.name().find("uinput") != std::string::npos;
}

bool is_hotkey_keyboard(const InputDevice& dev) {
    return !is_virtual_device(dev) && dev.has_event_type(EV_KEY) && dev.has_key(kKeyEnter);
}

bool is_user_pointer(const InputDevice& dev) {
    if (is_virtual_device(dev) || !dev.has_event_type(EV_KEY) || dev.has_key(kKeyEnter))
        return false;
    if (!dev.has_event_type(EV_REL) && !dev.has_event_type(EV_ABS)) return false;
    // A tablet pad has no mouse button and no touch: its buttons start at BTN_0, and the
    // kernel gives it BTN_STYLUS too so that the desktop takes it for a pad.
    for (uint16_t code :
         {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE, BTN_TOUCH, BTN_TOOL_FINGER, BTN_0, BTN_STYLUS})
        if (dev.has_key(code)) return true;
    return false;
}

namespace {

// Opens one node and hands it to the start of its kind.
void offer_node(const std::filesystem::path& node, const DeviceStarts& starts, ScanCounts& counts) {
    bool refused = false;
    auto dev = InputDevice::open(node, &refused);
    if (refused) ++counts.refused;
    if (!dev) return;
    if (starts.keyboard && is_hotkey_keyboard(*dev)) {
        ++counts.keyboards;
        if (auto st = starts.keyboard(std::move(*dev)); !st)
            write_log_line(fmt::format("hotkey: no key listener for {}: {}", node.string(),
                                       st.error().message));
    } else if (starts.pointer && is_user_pointer(*dev)) {
        ++counts.pointers;
        if (auto st = starts.pointer(std::move(*dev)); !st)
            write_log_line(fmt::format("hotkey: no pointer listener for {}: {}", node.string(),
                                       st.error().message));
    }
}

}  // namespace

ScanCounts scan_input_devices(const std::filesystem::path& root, const StartListener& start) {
    return scan_input_devices(root, DeviceStarts{.keyboard = start, .pointer = {}});
}

ScanCounts scan_input_devices(const std::filesystem::path& root, const DeviceStarts& starts) {
    ScanCounts counts;
    DIR* dir = ::opendir(root.c_str());
    if (!dir) return counts;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry) break;  // the end, or a read error: either way the pass is over
        const std::string_view file = entry->d_name;
        if (file == "." || file == "..") continue;
        if (!file.starts_with("event")) continue;
        offer_node(root / file, starts, counts);
    }
    ::closedir(dir);
    return counts;
}

// The nodes that have a listener, shared with the listeners' devices: a device's
// keepsake frees its node when the device closes. A claim names the file it read (device
// and inode of the node): a name the kernel has since given to a newer device is a
// different file, so the claim is stale, while the same file seen again (a permission
// change, the name's events read after the pass had already read it) needs no second
// listener. A claim number tells a listener whose node was taken over by a newer device
// (the old one not yet noticed gone) not to free the newer one's claim.
struct KeyboardWatch::Nodes {
    struct Claim {
        uint64_t number;
        dev_t dev;
        ino_t ino;
        DeviceKind kind;
    };
    std::mutex mu;
    std::map<std::string, Claim> claims;
    uint64_t next_claim = 0;
    size_t max[2];

    Nodes(size_t max_keyboards, size_t max_pointers) : max{max_keyboards, max_pointers} {}

    // Under mu.
    size_t count(DeviceKind kind) const {
        size_t n = 0;
        for (const auto& [node, claim] : claims) n += claim.kind == kind;
        return n;
    }

    // Whether the file now under `node` is the one read.
    bool reads(const std::string& node) {
        struct stat st {};
        if (::stat(node.c_str(), &st) != 0) return false;
        std::lock_guard lock(mu);
        auto it = claims.find(node);
        return it != claims.end() && it->second.dev == st.st_dev && it->second.ino == st.st_ino;
    }
    // The file under `node` is gone; its claim goes unless the name already holds the
    // file read (the removal was an older one's).
    void forget_unless_read(const std::string& node) {
        if (reads(node)) return;
        std::lock_guard lock(mu);
        claims.erase(node);
    }
    void release(const std::string& node, uint64_t claim) {
        std::lock_guard lock(mu);
        if (auto it = claims.find(node); it != claims.end() && it->second.number == claim)
            claims.erase(it);
    }
    size_t size() {
        std::lock_guard lock(mu);
        return claims.size();
    }
    size_t size(DeviceKind kind) {
        std::lock_guard lock(mu);
        return count(kind);
    }
};

KeyboardWatch::KeyboardWatch(std::filesystem::path root, StartListener start, size_t max_keyboards)
    : KeyboardWatch(std::move(root), DeviceStarts{.keyboard = std::move(start), .pointer = {}},
                    max_keyboards) {}

KeyboardWatch::KeyboardWatch(std::filesystem::path root, DeviceStarts starts, size_t max_keyboards,
                             size_t max_pointers)
    : root_(std::move(root)),
      starts_(std::move(starts)),
      nodes_(std::make_shared<Nodes>(max_keyboards, max_pointers)),
      stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

KeyboardWatch::~KeyboardWatch() {
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

void KeyboardWatch::stop() {
    const uint64_t one = 1;
    if (stop_fd_ >= 0) (void)!::write(stop_fd_, &one, sizeof one);
}

size_t KeyboardWatch::listened() const {
    return nodes_->size();
}

size_t KeyboardWatch::listened(DeviceKind kind) const {
    return nodes_->size(kind);
}

DeviceStarts KeyboardWatch::claiming_starts() {
    DeviceStarts out;
    if (starts_.keyboard) out.keyboard = claiming_start(DeviceKind::keyboard);
    if (starts_.pointer) out.pointer = claiming_start(DeviceKind::pointer);
    return out;
}

// The claim is taken between the filters and the start, so only devices of the kind
// count against its bound.
StartListener KeyboardWatch::claiming_start(DeviceKind kind) {
    return [this, kind](InputDevice dev) -> Status {
        const size_t k = static_cast<size_t>(kind);
        const std::string node = dev.node().string();
        struct stat st {};
        if (::fstat(dev.fd(), &st) != 0) return {};
        uint64_t number;
        {
            std::lock_guard lock(nodes_->mu);
            const auto held = nodes_->claims.find(node);
            if (held != nodes_->claims.end() && held->second.dev == st.st_dev &&
                held->second.ino == st.st_ino)
                return {};  // already read
            // A stale claim on the name is taken over, not added to.
            const bool stale_of_kind = held != nodes_->claims.end() && held->second.kind == kind;
            if (!stale_of_kind && nodes_->count(kind) >= nodes_->max[k]) {
                if (!full_logged_[k])
                    write_log_line(fmt::format(
                        "hotkey: not reading {}: {} {} are read already", node, nodes_->max[k],
                        kind == DeviceKind::keyboard ? "keyboards" : "pointers"));
                full_logged_[k] = true;
                return {};
            }
            number = nodes_->next_claim++;
            nodes_->claims.insert_or_assign(node, Nodes::Claim{number, st.st_dev, st.st_ino, kind});
        }
        // Nothing to own: the deleter alone frees the claim when the device closes.
        dev.keep_until_closed(std::shared_ptr<void>(
            nullptr, [nodes = nodes_, node, number](void*) { nodes->release(node, number); }));
        return kind == DeviceKind::keyboard ? starts_.keyboard(std::move(dev))
                                            : starts_.pointer(std::move(dev));
    };
}

void KeyboardWatch::run() {
    // The watch is set before the pass, so a device that comes during the pass is seen
    // by one or the other (or both: a node already read is not read twice).
    const int in = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    int wd = -1;
    if (in >= 0)
        wd = ::inotify_add_watch(in, root_.c_str(),
                                 IN_CREATE | IN_ATTRIB | IN_MOVED_TO | IN_DELETE | IN_MOVED_FROM |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR);
    const int watch_errno = errno;
    const DeviceStarts start = claiming_starts();

    const ScanCounts first = scan_input_devices(root_, start);
    if (first.keyboards == 0 && first.refused > 0)
        write_log_line(fmt::format(
            "hotkey: no keyboard can be read (permission denied on {} device{} in {}), so the "
            "hotkey cannot fire — run `sudo usermod -aG input $USER`, then log out and back in",
            first.refused, first.refused == 1 ? "" : "s", root_.string()));

    if (wd < 0) {
        // A missing directory has no keyboards to watch for; anything else is worth a line.
        if (watch_errno != ENOENT)
            write_log_line(fmt::format(
                "hotkey: keyboards connected from now on are not read until murro restarts "
                "(cannot watch {}: {})",
                root_.string(), std::strerror(watch_errno)));
        if (in >= 0) ::close(in);
        return;
    }

    alignas(inotify_event) char buf[4096];
    for (bool going = true; going;) {
        pollfd fds[2] = {{in, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (fds[1].revents) break;
        const ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
            if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
                going = false;  // the directory itself is gone
                break;
            }
            if (ev->mask & IN_Q_OVERFLOW) {
                // Changes were lost: look at everything again.
                (void)scan_input_devices(root_, start);
                continue;
            }
            const std::string_view file = ev->len ? std::string_view(ev->name) : "";
            if (!file.starts_with("event")) continue;
            const std::string node = (root_ / file).string();
            if (ev->mask & (IN_DELETE | IN_MOVED_FROM)) {
                // The device is gone; the node's name may come back with another one.
                nodes_->forget_unless_read(node);
                continue;
            }
            // A node already read needs no second look when udev changes its permissions.
            if (nodes_->reads(node)) continue;
            ScanCounts counts;
            offer_node(node, start, counts);
        }
    }
    ::close(in);
}

void hotkey_scanner(const std::filesystem::path& root) {
    KeyboardWatch watch(root, DeviceStarts{
                                  .keyboard = [](InputDevice dev) -> Status {
                                      return start_detached_thread(hotkey_listener, std::move(dev));
                                  },
                                  .pointer = [](InputDevice dev) -> Status {
                                      return start_detached_thread(pointer_listener,
                                                                   std::move(dev));
                                  },
                              });
    watch.run();
}

namespace {

// The key state the reader keeps, and its translation into hotkey events.
class KeyTracker {
  public:
    KeyTracker(const std::array<uint8_t, kKeyBitmapBytes>& initial, HotkeyState& state)
        : known_(initial), state_(state) {}

    void key(uint16_t code, int32_t value) {
        // Auto-repeat changes nothing: holding a key does nothing.
        if (value != 0 && value != 1) return;
        if (code > KEY_MAX) return;
        set(code, value == 1);
        if (auto vk = vk_from_linux(code)) state_.handle_key_event(*vk, value == 1);
        if (value == 1) state_.handle_press(code);
    }

    // After dropped events: deliver what changed meanwhile, from the kernel's own state.
    void resync(int fd) {
        std::array<uint8_t, kKeyBitmapBytes> now{};
        if (ioctl_retry(fd, EVIOCGKEY(kKeyBitmapBytes), now.data()) < 0) return;
        for (uint16_t code = 0; code <= KEY_MAX; ++code) {
            const bool down = test_bit(now.data(), code);
            if (down == test_bit(known_.data(), code)) continue;
            key(code, down ? 1 : 0);
        }
    }

    // The mapped keys still held, for when the device goes away.
    std::vector<uint32_t> held() const {
        std::vector<uint32_t> out;
        for (uint16_t code = 0; code <= KEY_MAX; ++code)
            if (test_bit(known_.data(), code))
                if (auto vk = vk_from_linux(code)) out.push_back(*vk);
        return out;
    }

  private:
    void set(uint16_t code, bool down) {
        const uint8_t mask = static_cast<uint8_t>(1u << (code % 8));
        if (down)
            known_[code / 8] |= mask;
        else
            known_[code / 8] &= static_cast<uint8_t>(~mask);
    }

    std::array<uint8_t, kKeyBitmapBytes> known_;
    HotkeyState& state_;
};

}  // namespace

void run_key_listener(InputDevice dev, HotkeyState& state) {
    KeyTracker tracker(dev.key_state(), state);
    bool dropping = false;
    detail::read_event_stream(dev.fd(), [&](const input_event& ev) {
        if (ev.type == EV_SYN && ev.code == SYN_DROPPED) {
            dropping = true;
            return;
        }
        if (dropping) {
            // What came before the next report is incomplete: skip it and read the key
            // state afresh.
            if (ev.type == EV_SYN && ev.code == SYN_REPORT) {
                dropping = false;
                tracker.resync(dev.fd());
            }
            return;
        }
        if (ev.type == EV_KEY) tracker.key(ev.code, ev.value);
    });
    const auto held = tracker.held();
    state.forget_keys(held);
}

void hotkey_listener(InputDevice dev) {
    run_key_listener(std::move(dev), hotkey_state());
}

}  // namespace murro::hotkey
