/*
 * Sets up the tray icon and menu, the indicator window's layer-shell placement and the default
 * window icon, all from one 32 x 32 RGBA image linked into the program at build time. build_tray
 * and set_default_window_icon both read those embedded bytes. The tray's item callback holds a
 * reference to the App and routes each item id to tray_menu_handler.
 */
#include "main/windows.h"

#include <gtk/gtk.h>

#include "main/app.h"
#include "shell/gobject_ptr.h"
#include "shell/layer_shell.h"
#include "shell/shell.h"
#include "shell/tray.h"
#include "state/log.h"
#include "state/token.h"

#ifndef MURRO_ICON_RGBA_PATH
#error "MURRO_ICON_RGBA_PATH must name the 32x32 RGBA icon"
#endif

// The assembler copies the named file's bytes verbatim into read-only data under a global label,
// and .previous switches back to the earlier section. The size is not checked here, and the
// readers below take 32 * 32 * 4 = 4,096 bytes.
__asm__(
    ".section .rodata\n"
    ".global murro_icon_rgba\n"
    "murro_icon_rgba:\n"
    ".incbin \"" MURRO_ICON_RGBA_PATH
    "\"\n"
    ".previous\n");
extern "C" const unsigned char murro_icon_rgba[];

namespace murro {

using namespace host;

void setup_layer_shell_indicator(shell::Shell& shell) {
    if (!shell::layer_shell_supported()) {
        write_log_line("indicator: layer-shell not supported here — using plain window");
        return;
    }
    GtkWindow* window = shell.gtk_window(kIndicator);
    // Returns when there is no indicator window, or when it is already realized and the surface
    // role can no longer be given.
    if (!window || gtk_widget_get_realized(GTK_WIDGET(window))) return;
    shell::make_bottom_overlay(window, "murro-indicator", 80);
    // Set only after make_bottom_overlay has run, so the flag is true only for a real layer
    // surface.
    indicator_is_layer_surface().store(true);
}

void tray_menu_handler(host::App& app, std::string_view id) {
    if (id == "open") {
        show_overlay(app);
    } else if (id == "signout") {
        delete_token();
        show_overlay(app);
    } else if (id == "quit") {
        // A dictation under way types its last words first, as at a log-out.
        end_after_dictation(app, "Quit");
    }
}

Result<std::unique_ptr<shell::Tray>> build_tray(host::App& app) {
    shell::TraySpec spec;
    spec.id = "murro-tray";
    spec.tooltip = "murro";
    spec.icon_rgba = app_icon_rgba();
    // The empty id and label pair is the menu separator.
    spec.items = {{"open", "Open murro"}, {"", ""}, {"signout", "Sign out"}, {"quit", "Quit"}};
    spec.on_item = [&app](const std::string& id) { tray_menu_handler(app, id); };
    return shell::Tray::create(spec);
}

const unsigned char* app_icon_rgba() {
    return murro_icon_rgba;
}

void set_default_window_icon() {
    const shell::GObjectPtr<GdkPixbuf> pix(gdk_pixbuf_new_from_data(
        murro_icon_rgba, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr));
    gtk_window_set_default_icon(pix.get());
}

}  // namespace murro
