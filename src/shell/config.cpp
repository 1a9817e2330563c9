/*
 * Fills in the program's fixed configuration and derives the D-Bus names that keep one instance
 * running. The identifier and description come from build macros, with defaults when the build
 * sets none. The overlay is a centred, resizable, undecorated window; the indicator is a small,
 * transparent, always-on-top window kept off the taskbar.
 */
#include "shell/config.h"

#include "common/version.h"
#include "host/window_ops.h"

#ifndef MURRO_APP_IDENTIFIER
#define MURRO_APP_IDENTIFIER "app.murro.desktop"
#endif
#ifndef MURRO_APP_DESCRIPTION
#define MURRO_APP_DESCRIPTION "Dictation for the Linux desktop: speak and your words are typed"
#endif

namespace murro::shell {

// Linear search in configuration order. Returns the first window with that label, or null when
// none has it.
const WindowConfig* AppConfig::window(const std::string& label) const {
    for (const auto& w : windows)
        if (w.label == label) return &w;
    return nullptr;
}

AppConfig make_app_config() {
    AppConfig c;
    c.product_name = "murro";
    c.version = std::string(app_version);
    c.identifier = MURRO_APP_IDENTIFIER;
    c.description = MURRO_APP_DESCRIPTION;

    // Fields not set here keep WindowConfig's defaults. So `visible` stays false and the window is
    // created hidden.
    WindowConfig overlay;
    overlay.label = host::kOverlay;
    overlay.page = "overlay/index.html";
    overlay.title = c.product_name;
    overlay.size = {780, 420};
    overlay.min_size = Size{420, 300};
    overlay.center = true;
    overlay.resizable = true;
    overlay.focus = true;
    overlay.decorations = false;
    overlay.transparent = false;
    overlay.always_on_top = false;
    overlay.skip_taskbar = false;
    overlay.shadow = true;
    c.windows.push_back(overlay);

    // The indicator gets no title, which leaves the shell's default.
    WindowConfig indicator;
    indicator.label = host::kIndicator;
    indicator.page = "indicator/index.html";
    indicator.size = {150, 40};
    indicator.center = false;
    indicator.resizable = false;
    indicator.focus = false;
    indicator.decorations = false;
    indicator.transparent = true;
    indicator.always_on_top = true;
    indicator.skip_taskbar = true;
    indicator.shadow = false;
    c.windows.push_back(indicator);
    return c;
}

std::string single_instance_bus_name(const std::string& identifier) {
    return identifier + ".SingleInstance";
}

// Example: "app.murro.desktop" gives bus name "app.murro.desktop.SingleInstance" and object path
// "/app/murro/desktop/SingleInstance". A hyphen, as in "a.b-c.d", becomes an underscore:
// "/a/b_c/d/SingleInstance".
std::string single_instance_object_path(const std::string& identifier) {
    std::string path = "/" + single_instance_bus_name(identifier);
    for (auto& c : path) {
        if (c == '.') c = '/';
        if (c == '-') c = '_';
    }
    return path;
}

}  // namespace murro::shell
