#pragma once
// Reading an event device, shared by the key and pointer listeners (not part of the
// hotkey's public header).
#include <linux/input.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace murro::hotkey::detail {

static_assert(sizeof(input_event) == 24, "64-bit input_event layout expected");

inline bool test_bit(const uint8_t* bits, unsigned n) {
    return (bits[n / 8] >> (n % 8)) & 1;
}

inline int ioctl_retry(int fd, unsigned long request, void* arg) {
    int rc;
    do rc = ::ioctl(fd, request, arg);
    while (rc < 0 && errno == EINTR);
    return rc;
}

// Blocking reads of the device until one fails or the stream ends, handing each record
// to `on_event` in order. The kernel hands out whole records; a partial one (only ever
// from a stand-in node) is kept until the rest arrives.
template <class OnEvent>
void read_event_stream(int fd, OnEvent&& on_event) {
    alignas(input_event) uint8_t buf[64 * sizeof(input_event)];
    size_t have = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buf + have, sizeof buf - have);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // unplugged (an error) or the end of the stream
        have += static_cast<size_t>(n);
        const size_t whole = have / sizeof(input_event);
        for (size_t i = 0; i < whole; ++i) {
            input_event ev;
            std::memcpy(&ev, buf + i * sizeof ev, sizeof ev);
            on_event(ev);
        }
        const size_t used = whole * sizeof(input_event);
        std::memmove(buf, buf + used, have - used);
        have -= used;
    }
}

}  // namespace murro::hotkey::detail
