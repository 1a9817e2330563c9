#pragma once
// The log appender: "[HH:MM:SS] message\n" in UTC, appended to murro.log in the
// configuration directory. The file is opened and closed for every line and every
// failure is ignored: logging must never disturb what it describes. Never log a secret.
// The log holds what the user dictated: it is kept owner-only (0600), and a link or
// anything but a regular file at its name is never written; the first such refusal in a
// process is told on standard error.
#include <cstdint>
#include <string>
#include <string_view>

namespace murro {

// "[HH:MM:SS] " for a real-time clock reading in whole seconds since the epoch.
std::string log_time_prefix(int64_t unix_seconds);

void write_log_line(std::string_view message);

// Hands the line to a short-lived detached thread, so a key loop never waits on the file.
void log_line_thread(std::string message);

// Writes the line only when it differs from the previous call's text.
void log_on_change(std::string_view message);

}  // namespace murro
