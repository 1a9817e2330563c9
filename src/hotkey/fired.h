#pragma once
// A fired trigger on the main thread.
#include "host/application.h"

namespace murro::hotkey {

// Signed in: toggles dictation. Not signed in: shows the overlay and gives it the focus
// (the sign-in view is where the user has to go first).
void on_hotkey_fired(host::App& app);

}  // namespace murro::hotkey
