#pragma once
// The program's own operations on its two windows ("overlay" and "indicator") through
// the App interface. Every operation looks its window up by label, does nothing when it
// is missing and ignores its own errors. Callable from any thread.
#include <atomic>
#include <string>
#include <utility>

#include "host/application.h"

namespace murro::host {

inline constexpr const char* kOverlay = "overlay";
inline constexpr const char* kIndicator = "indicator";

// Indicator sizes in logical pixels.
inline constexpr Size kIndicatorStartingSize{160, 40};
inline constexpr Size kIndicatorListeningSize{76, 40};
inline constexpr int kIndicatorFallbackWidth = 76;
inline constexpr int kIndicatorBottomGap = 130;  // above the monitor's bottom edge

// Set once at start-up when the indicator became a layer-shell surface; the compositor
// places it from then on.
std::atomic<bool>& indicator_is_layer_surface();

// Centre, show and focus the overlay.
void show_overlay(App& app);
void hide_overlay(App& app);
void minimize_overlay(App& app);

// Where the indicator goes on a monitor: horizontally centred, 130 px above the bottom.
std::pair<int, int> indicator_origin(const Monitor& monitor, int outer_width);

// At indicator_origin on the primary monitor, unless the compositor places it.
void place_indicator(App& app);
void apply_indicator_style(App& app);  // "indicator-style" "bar", 76 x 40, placed, shown
void hide_indicator(App& app);

// Thread body: 600 ms later, always-on-top off for that window.
void release_always_on_top(App& app, std::string label);

}  // namespace murro::host
