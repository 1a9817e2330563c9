#pragma once
// Bounded waits on a Wayland connection, shared by the connections the typing code keeps
// to the compositor: nothing here waits past its deadline.
#include <wayland-client.h>

#include <chrono>

namespace murro {

using WaylandDeadline = std::chrono::steady_clock::time_point;

// Waits until the connection's socket is ready for the poll events; false past the
// deadline or on an error.
bool wayland_wait_for(wl_display* display, short events, WaylandDeadline deadline);

// Writes out what libwayland holds, waiting while the socket is full.
bool wayland_flush(wl_display* display, WaylandDeadline deadline);

// A round trip: true once the compositor has handled every request sent before it and
// the events it sent before answering were dispatched.
bool wayland_roundtrip(wl_display* display, WaylandDeadline deadline);

// Wakes a thread that polls the eventfd.
void wake_event_fd(int event_fd);

// What one turn of a connection's own thread (wayland_serve_turn) came to.
enum class WaylandTurn {
    dispatched,  // events read and dispatched; nothing asked
    asked,       // the same, and the ask eventfd is readable (not read here)
    stopped,     // the stop eventfd is readable
    lost,        // the connection failed, or before_read said to stop
};

// One turn of a thread that reads a connection until told to stop: dispatches what is
// queued, flushes (the socket staying full past `flush_bound` loses the connection), then
// waits without bound for the compositor's events, the stop eventfd or the ask eventfd,
// and reads and dispatches the events. `before_read`, when given, runs once events are
// waiting and before they are read; false from it ends the turn as stopped.
WaylandTurn wayland_serve_turn(wl_display* display, int stop_fd, int ask_fd,
                               std::chrono::milliseconds flush_bound,
                               bool (*before_read)(void*) = nullptr, void* data = nullptr);

}  // namespace murro
