#include "main/windows.h"

#include <gtk/gtk.h>

#include <chrono>
#include <thread>

#include "shell/layer_shell.h"
#include "shell/shell.h"
#include "shell/tray.h"
#include "state/log.h"
#include "state/token.h"

#ifndef MURRO_ICON_RGBA_PATH
#error "MURRO_ICON_RGBA_PATH must name the 32x32 RGBA icon"
#endif

__asm__(
    ".section .rodata\n"
    ".global murro_icon_rgba\n"
    "murro_icon_rgba:\n"
    ".incbin \"" MURRO_ICON_RGBA_PATH
    "\"\n"
    ".previous\n");
extern "C" const unsigned char murro_icon_rgba[];

namespace murro {

std::atomic<bool>& indicator_is_layer_surface() {
    static std::atomic<bool> flag{false};
    return flag;
}

void show_overlay(shell::App& app) {
    app.center(kOverlay);
    app.show(kOverlay);
    app.set_focus(kOverlay);
}

void hide_overlay(shell::App& app) {
    app.hide(kOverlay);
}

void minimize_overlay(shell::App& app) {
    app.minimize(kOverlay);
}

std::string_view indicator_position() {
    return "bottom-center";
}

std::pair<int, int> indicator_origin(const shell::Monitor& m, int outer_width) {
    const int32_t x = m.x + (m.width - outer_width) / 2;
    const int32_t y = m.y + m.height - kIndicatorBottomGap;
    return {x, y};
}

void place_indicator(shell::App& app, std::string_view) {
    if (indicator_is_layer_surface().load()) return;
    const auto monitor = app.primary_monitor();
    if (!monitor) return;
    const auto size = app.outer_size(kIndicator);
    const int width = size ? size->width : kIndicatorFallbackWidth;
    const auto [x, y] = indicator_origin(*monitor, width);
    app.set_position(kIndicator, x, y);
}

void apply_indicator_style(shell::App& app) {
    if (!app.has_window(kIndicator)) return;
    app.emit("indicator-style", "\"bar\"");
    app.set_size(kIndicator, kIndicatorListeningSize);
    place_indicator(app, indicator_position());
    app.show(kIndicator);
}

void hide_indicator(shell::App& app) {
    app.hide(kIndicator);
}

void release_always_on_top(shell::App& app, std::string label) {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    app.set_always_on_top(label, false);
}

void setup_layer_shell_indicator(shell::Shell& shell) {
    if (!shell::layer_shell_supported()) {
        write_log_line("indicator: layer-shell not supported here — using plain window");
        return;
    }
    GtkWindow* window = shell.gtk_window(kIndicator);
    if (!window || gtk_widget_get_realized(GTK_WIDGET(window))) return;
    shell::make_bottom_overlay(window, "murro-indicator", 80);
    indicator_is_layer_surface().store(true);
}

void tray_menu_handler(shell::App& app, std::string_view id) {
    if (id == "open") {
        show_overlay(app);
    } else if (id == "signout") {
        delete_token();
        show_overlay(app);
    } else if (id == "quit") {
        app.request_exit(0);
    }
}

Result<std::unique_ptr<shell::Tray>> build_tray(shell::App& app) {
    shell::TraySpec spec;
    spec.id = "murro-tray";
    spec.tooltip = "murro";
    spec.icon_rgba = app_icon_rgba();
    spec.items = {{"open", "Open murro"}, {"", ""}, {"signout", "Sign out"}, {"quit", "Quit"}};
    spec.on_item = [&app](const std::string& id) { tray_menu_handler(app, id); };
    return shell::Tray::create(spec);
}

const unsigned char* app_icon_rgba() {
    return murro_icon_rgba;
}

void set_default_window_icon() {
    GdkPixbuf* pix = gdk_pixbuf_new_from_data(murro_icon_rgba, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32,
                                              32 * 4, nullptr, nullptr);
    gtk_window_set_default_icon(pix);
    g_object_unref(pix);
}

}  // namespace murro
