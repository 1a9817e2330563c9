#pragma once
// The global hotkey's places in start-up.
#include <filesystem>

#include "state/settings.h"

namespace murro {

// After the application handle is stored: the scan thread, not waited for (its
// listeners ignore every key until a trigger is installed).
void start_hotkey_scanner(const std::filesystem::path& root = "/dev/input");

// Start-up's migrations, then the trigger installed from the settings.
void install_hotkey_at_start(Settings& settings);

}  // namespace murro
