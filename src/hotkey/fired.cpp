/*
 * Moves a fired hotkey onto the main thread: fire_hotkey posts on_hotkey_fired there, which
 * toggles dictation when a token is stored, or else shows and focuses the overlay if it exists.
 */
#include "hotkey/fired.h"

#include <fmt/format.h>

#include "host/dictation_toggle.h"
#include "host/main_loop.h"
#include "host/window_ops.h"
#include "hotkey/state.h"
#include "state/log.h"
#include "state/token.h"

namespace murro::hotkey {

void fire_hotkey() {
    // Without an app handle the press is dropped.
    host::App* app = host::app_handle();
    if (!app) return;
    (void)host::post_to_main([app] { on_hotkey_fired(*app); });
}

void on_hotkey_fired(host::App& app) {
    const bool signed_in = load_token().has_value();
    write_log_line(fmt::format("hotkey: fired (signed_in={})", signed_in));
    if (signed_in) {
        (void)host::toggle_dictation();
        return;
    }
    if (app.has_window(host::kOverlay)) {
        app.show(host::kOverlay);
        app.set_focus(host::kOverlay);
    }
}

}  // namespace murro::hotkey
