/*
 * Wraps gtk-layer-shell to pin a window to the bottom edge on the overlay layer.
 * gtk_layer_init_for_window comes first, since the other layer calls apply to a window already set
 * up for the protocol.
 */
#include "shell/layer_shell.h"

#include <gtk-layer-shell.h>
#include <gtk/gtk.h>

namespace murro::shell {

bool layer_shell_supported() {
    return gtk_layer_is_supported();
}

void make_bottom_overlay(GtkWindow* window, const char* name_space, int bottom_margin) {
    gtk_layer_init_for_window(window);
    gtk_layer_set_layer(window, GTK_LAYER_SHELL_LAYER_OVERLAY);
    gtk_layer_set_namespace(window, name_space);
    gtk_layer_set_anchor(window, GTK_LAYER_SHELL_EDGE_BOTTOM, TRUE);
    gtk_layer_set_margin(window, GTK_LAYER_SHELL_EDGE_BOTTOM, bottom_margin);
}

}  // namespace murro::shell
