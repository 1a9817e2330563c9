#pragma once
// Start-up's rewrites of hotkey settings left by older versions, then the trigger
// installed from the (possibly rewritten) text. Runs on the main thread.
#include "hotkey/state.h"
#include "state/settings.h"

namespace murro::hotkey {

// Each one-time rewrite sets its flag and saves the settings (a save error is ignored);
// then the text is installed, and a text that does not parse is replaced, installed,
// stored and saved as "DoubleCtrl".
void run_hotkey_migrations(Settings& settings, HotkeyState& state);
inline void run_hotkey_migrations(Settings& settings) {
    run_hotkey_migrations(settings, hotkey_state());
}

}  // namespace murro::hotkey
