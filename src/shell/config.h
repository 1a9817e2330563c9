#pragma once
// What the program settles at build time for the shell: product name, version,
// identifier and the windows, each created hidden at start-up from one table and
// addressed by its label everywhere else.
#include <optional>
#include <string>
#include <vector>

#include "host/application.h"

namespace murro::shell {

using host::Size;

struct WindowConfig {
    std::string label;
    std::string page;   // URL path under murro://localhost/, without the leading "/"
    std::string title;  // empty: the shell's default
    Size size;
    std::optional<Size> min_size;
    bool center = false;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;
    bool fullscreen = false;
    bool maximized = false;
    bool focus = true;      // takes the focus when first shown
    bool focusable = true;  // accepts the focus at all
    bool visible = false;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    bool shadow = true;
};

struct AppConfig {
    std::string product_name;
    std::string version;
    std::string identifier;  // reverse-domain; the single-instance bus name derives from it
    std::string description;
    std::vector<WindowConfig> windows;

    const WindowConfig* window(const std::string& label) const;
};

// The program's configuration (murro, its version, "overlay" and "indicator").
AppConfig make_app_config();

// The single-instance names derived from an identifier.
std::string single_instance_bus_name(const std::string& identifier);     // <id>.SingleInstance
std::string single_instance_object_path(const std::string& identifier);  // /a/b_c/d/SingleInstance
inline constexpr const char* kSingleInstanceInterface = "org.SingleInstance.DBus";

}  // namespace murro::shell
