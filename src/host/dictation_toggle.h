#pragma once
// The dictation toggle, for callers that must not depend on the dictation side (the
// global hotkey). The program registers it once at start-up; it runs on the main thread.
#include <functional>

namespace murro::host {

// Registers the toggle; a later registration keeps the first.
void register_dictation_toggle(std::function<void()> toggle);

// Stops the running dictation or starts one. False when nothing is registered.
bool toggle_dictation();

}  // namespace murro::host
