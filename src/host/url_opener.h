#pragma once
// Opening a web page in the user's browser through the system's URL opener.
#include <string>

namespace murro::host {

// Tries xdg-open, gio open, gnome-open, kde-open in turn, waiting for each (bounded),
// and stops at the first that succeeds. False when none did.
bool open_url(const std::string& url);

}  // namespace murro::host
