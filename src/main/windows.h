#pragma once
// The windowing side of the program's two windows and the tray: the layer-shell
// indicator, the tray icon and menu, the window icon. Main thread only unless said
// otherwise; the operations through App alone are in host/window_ops.h.
#include <memory>
#include <string_view>

#include "common/error.h"
#include "host/application.h"
#include "host/window_ops.h"

namespace murro::shell {
class Shell;
class Tray;
}  // namespace murro::shell

namespace murro {

// Main thread, before the indicator is realized: a layer-shell overlay surface on
// compositors that offer it, otherwise the log line.
void setup_layer_shell_indicator(shell::Shell& shell);

// Main thread: the tray icon and its menu ("open", separator, "signout", "quit").
Result<std::unique_ptr<shell::Tray>> build_tray(host::App& app);
void tray_menu_handler(host::App& app, std::string_view id);

// The compiled-in 32 x 32 RGBA window and tray icon (4,096 bytes).
const unsigned char* app_icon_rgba();
void set_default_window_icon();  // main thread

}  // namespace murro
