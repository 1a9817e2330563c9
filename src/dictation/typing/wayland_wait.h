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

}  // namespace murro
