#include "dictation/typing/wayland_wait.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace murro {

bool wayland_wait_for(wl_display* display, short events, WaylandDeadline deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd pfd{wl_display_get_fd(display), events, 0};
        const int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return false;
    }
}

bool wayland_flush(wl_display* display, WaylandDeadline deadline) {
    while (wl_display_flush(display) < 0) {
        if (errno != EAGAIN) return false;
        if (!wayland_wait_for(display, POLLOUT, deadline)) return false;
    }
    return true;
}

bool wayland_roundtrip(wl_display* display, WaylandDeadline deadline) {
    bool done = false;
    wl_callback* callback = wl_display_sync(display);
    static const wl_callback_listener listener = {
        [](void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; },
    };
    wl_callback_add_listener(callback, &listener, &done);
    bool ok = true;
    while (ok && !done) {
        if (wl_display_prepare_read(display) != 0) {
            ok = wl_display_dispatch_pending(display) >= 0;
            continue;
        }
        if (!wayland_flush(display, deadline) || !wayland_wait_for(display, POLLIN, deadline)) {
            wl_display_cancel_read(display);
            ok = false;
            break;
        }
        ok = wl_display_read_events(display) == 0 && wl_display_dispatch_pending(display) >= 0;
    }
    wl_callback_destroy(callback);
    return done;
}

void wake_event_fd(int event_fd) {
    const uint64_t one = 1;
    // An eventfd write of 1 cannot fail short of overflow.
    [[maybe_unused]] const ssize_t n = ::write(event_fd, &one, sizeof one);
}

WaylandTurn wayland_serve_turn(wl_display* display, int stop_fd, int ask_fd,
                               std::chrono::milliseconds flush_bound, bool (*before_read)(void*),
                               void* data) {
    for (;;) {
        while (wl_display_prepare_read(display) != 0)
            if (wl_display_dispatch_pending(display) < 0) return WaylandTurn::lost;
        if (!wayland_flush(display, std::chrono::steady_clock::now() + flush_bound)) {
            wl_display_cancel_read(display);
            return WaylandTurn::lost;
        }
        pollfd fds[3] = {
            {wl_display_get_fd(display), POLLIN, 0}, {stop_fd, POLLIN, 0}, {ask_fd, POLLIN, 0}};
        const int n = ::poll(fds, 3, -1);
        if (n < 0 && errno == EINTR) {
            wl_display_cancel_read(display);
            continue;
        }
        if (n < 0 || (fds[1].revents & POLLIN) != 0) {
            wl_display_cancel_read(display);
            return n < 0 ? WaylandTurn::lost : WaylandTurn::stopped;
        }
        if (fds[0].revents != 0) {
            if (before_read && !before_read(data)) {
                wl_display_cancel_read(display);
                return WaylandTurn::stopped;
            }
            if (wl_display_read_events(display) != 0) return WaylandTurn::lost;
        } else {
            wl_display_cancel_read(display);
        }
        if (wl_display_dispatch_pending(display) < 0) return WaylandTurn::lost;
        return (fds[2].revents & POLLIN) != 0 ? WaylandTurn::asked : WaylandTurn::dispatched;
    }
}

}  // namespace murro
