#pragma once
// The program's own operations on its two windows ("overlay" and "indicator") and the
// tray. Every operation looks its window up by label, does nothing when it is missing
// and ignores its own errors. Callable from any thread unless marked main-thread only.
#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"
#include "shell/app.h"

namespace murro::shell {
class Shell;
class Tray;
}  // namespace murro::shell

namespace murro {

inline constexpr const char* kOverlay = "overlay";
inline constexpr const char* kIndicator = "indicator";

// Indicator sizes in logical pixels.
inline constexpr shell::Size kIndicatorStartingSize{160, 40};
inline constexpr shell::Size kIndicatorListeningSize{76, 40};
inline constexpr int kIndicatorFallbackWidth = 76;
inline constexpr int kIndicatorBottomGap = 130;  // above the monitor's bottom edge

// Set once at start-up when the indicator became a layer-shell surface; the compositor
// places it from then on.
std::atomic<bool>& indicator_is_layer_surface();

// Centre, show and focus the overlay.
void show_overlay(shell::App& app);
void hide_overlay(shell::App& app);
void minimize_overlay(shell::App& app);

std::string_view indicator_position();  // "bottom-center"

// Where the indicator goes on a monitor: horizontally centred, 130 px above the bottom.
std::pair<int, int> indicator_origin(const shell::Monitor& monitor, int outer_width);

void place_indicator(shell::App& app, std::string_view position);
void apply_indicator_style(shell::App& app);  // "indicator-style" "bar", 76 x 40, placed, shown
void hide_indicator(shell::App& app);

// Thread body: 600 ms later, always-on-top off for that window.
void release_always_on_top(shell::App& app, std::string label);

// Main thread, before the indicator is realized: a layer-shell overlay surface on
// compositors that offer it, otherwise the log line.
void setup_layer_shell_indicator(shell::Shell& shell);

// Main thread: the tray icon and its menu ("open", separator, "signout", "quit").
Result<std::unique_ptr<shell::Tray>> build_tray(shell::App& app);
void tray_menu_handler(shell::App& app, std::string_view id);

// The compiled-in 32 x 32 RGBA window and tray icon (4,096 bytes).
const unsigned char* app_icon_rgba();
void set_default_window_icon();  // main thread

}  // namespace murro
