// The session's virtual keyboard "murro typer" on /dev/uinput.
#include <fcntl.h>
#include <linux/uinput.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "dictation/typing/typing_ports.h"

namespace murro {
namespace {

static_assert(sizeof(input_event) == 24, "the kernel reads 24-byte input_event records");

class UinputKeyboard final : public KeySink {
  public:
    explicit UinputKeyboard(int fd) : fd_(fd) {}
    ~UinputKeyboard() override {
        // Closing the descriptor removes the device.
        if (fd_ >= 0) ::close(fd_);
    }
    UinputKeyboard(const UinputKeyboard&) = delete;
    UinputKeyboard& operator=(const UinputKeyboard&) = delete;

    bool write_event(const KeyEvent& e) override {
        input_event ev{};
        ev.type = e.type;
        ev.code = e.code;
        ev.value = e.value;
        ssize_t n;
        do {
            n = ::write(fd_, &ev, sizeof ev);
        } while (n < 0 && errno == EINTR);
        return n == static_cast<ssize_t>(sizeof ev);
    }

  private:
    int fd_;
};

}  // namespace

std::string uinput_open_error(int os_error) {
    return fmt::format(
        "can't open /dev/uinput to type ({}) — if this machine was just rebooted run `sudo "
        "modprobe uinput`; if freshly installed, log out and back in once for the input group",
        std::strerror(os_error));
}

Result<std::unique_ptr<KeySink>> open_uinput_keyboard(const char* path) {
    // Close-on-exec: wl-copy's long-lived clipboard server must not keep the device.
    const int fd = ::open(path, O_RDWR | O_CLOEXEC);
    if (fd < 0) return fail(uinput_open_error(errno));

    auto set_up = [fd]() -> int {
        if (::ioctl(fd, UI_SET_EVBIT, EV_KEY) < 0) return errno;
        for (int code = 1; code <= 248; ++code)
            if (::ioctl(fd, UI_SET_KEYBIT, code) < 0) return errno;
        uinput_setup setup{};
        setup.id.bustype = BUS_USB;
        setup.id.vendor = 0x1234;
        setup.id.product = 0x5678;
        setup.id.version = 0x111;
        std::strncpy(setup.name, "murro typer", UINPUT_MAX_NAME_SIZE - 1);
        setup.ff_effects_max = 0;
        if (::ioctl(fd, UI_DEV_SETUP, &setup) < 0) return errno;
        if (::ioctl(fd, UI_DEV_CREATE) < 0) return errno;
        return 0;
    };
    if (const int err = set_up(); err != 0) {
        ::close(fd);
        return fail(std::strerror(err));
    }
    return std::unique_ptr<KeySink>(new UinputKeyboard(fd));
}

}  // namespace murro
