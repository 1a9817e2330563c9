/*
 * Wraps App calls for the overlay and indicator windows; the indicator gets a bottom-centred
 * origin on the primary monitor unless the layer-shell flag says the compositor places it.
 */
#include "host/window_ops.h"

#include <chrono>
#include <thread>

namespace murro::host {

std::atomic<bool>& indicator_is_layer_surface() {
    static std::atomic<bool> flag{false};
    return flag;
}

void show_overlay(App& app) {
    app.center(kOverlay);
    app.show(kOverlay);
    app.set_focus(kOverlay);
}

void hide_overlay(App& app) {
    app.hide(kOverlay);
}

void minimize_overlay(App& app) {
    app.minimize(kOverlay);
}

std::pair<int, int> indicator_origin(const Monitor& m, int outer_width) {
    // A monitor at 0,0 of 1920 x 1080 with a 76-wide window gives x = (1920 - 76) / 2 = 922 and y
    // = 1080 - 130 = 950.
    const int32_t x = m.x + (m.width - outer_width) / 2;
    const int32_t y = m.y + m.height - kIndicatorBottomGap;
    return {x, y};
}

void place_indicator(App& app) {
    if (indicator_is_layer_surface().load()) return;
    const auto monitor = app.primary_monitor();
    if (!monitor) return;
    const auto size = app.outer_size(kIndicator);
    // No known outer size: assume the listening width.
    const int width = size ? size->width : kIndicatorFallbackWidth;
    const auto [x, y] = indicator_origin(*monitor, width);
    app.set_position(kIndicator, x, y);
}

void apply_indicator_style(App& app) {
    if (!app.has_window(kIndicator)) return;
    app.emit("indicator-style", "\"bar\"");
    app.set_size(kIndicator, kIndicatorListeningSize);
    place_indicator(app);
    app.show(kIndicator);
}

void hide_indicator(App& app) {
    app.hide(kIndicator);
}

void release_always_on_top(App& app, std::string label) {
    // Blocks its calling thread for the delay, so it belongs on a thread of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    app.set_always_on_top(label, false);
}

}  // namespace murro::host
