#pragma once
// Turns a window into a layer-shell overlay surface on Wayland compositors that offer
// the protocol. Main thread only; the window must not be realized yet.
typedef struct _GtkWindow GtkWindow;

namespace murro::shell {

bool layer_shell_supported();

// Overlay layer, namespace as given, anchored to the bottom edge with a bottom margin.
void make_bottom_overlay(GtkWindow* window, const char* name_space, int bottom_margin);

}  // namespace murro::shell
