#pragma once
// Reading an event device, shared by the key and pointer listeners (not part of the
// hotkey's public header).
#include <linux/input.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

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

// A running listener as catch_up_listeners sees it: from its start until it ends, how many
// reads it began and how many it has handed on. Registered for the listener's whole run;
// the end is marked before the device closes, so a catch-up that polls the descriptor
// after that (when its number may name another file) goes by the mark, not the poll.
struct ListenerProgress;
class ListenerTurn {
  public:
    explicit ListenerTurn(int fd);
    ~ListenerTurn();
    ListenerTurn(const ListenerTurn&) = delete;
    ListenerTurn& operator=(const ListenerTurn&) = delete;

    // The device has events: the test hook may hold the thread back here.
    void woken() const;
    // Right before read(): the events it takes are on their way from now.
    void reading();
    // Every event of that read went to the hooks.
    void handed_on();

  private:
    std::shared_ptr<ListenerProgress> progress_;
};

// Reads of the device until one fails or the stream ends, handing each record to
// `on_event` in order. The kernel hands out whole records; a partial one (only ever from
// a stand-in node) is kept until the rest arrives. The thread waits in poll() rather than
// in read(), so that between reads nothing taken from the device is on its way.
template <class OnEvent>
void read_event_stream(int fd, OnEvent&& on_event) {
    ListenerTurn turn(fd);
    alignas(input_event) uint8_t buf[64 * sizeof(input_event)];
    size_t have = 0;
    for (;;) {
        pollfd ready{fd, POLLIN, 0};
        if (::poll(&ready, 1, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        turn.woken();
        turn.reading();
        const ssize_t n = ::read(fd, buf + have, sizeof buf - have);
        if (n <= 0) {
            turn.handed_on();
            if (n < 0 && errno == EINTR) continue;
            return;  // unplugged (an error) or the end of the stream
        }
        have += static_cast<size_t>(n);
        const size_t whole = have / sizeof(input_event);
        for (size_t i = 0; i < whole; ++i) {
            input_event ev;
            std::memcpy(&ev, buf + i * sizeof ev, sizeof ev);
            on_event(ev);
        }
        turn.handed_on();
        const size_t used = whole * sizeof(input_event);
        std::memmove(buf, buf + used, have - used);
        have -= used;
    }
}

}  // namespace murro::hotkey::detail
