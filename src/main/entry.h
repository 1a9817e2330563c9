#pragma once
// The command-line side of process entry: flags matched as whole arguments, the
// diagnostic caret probe, the smoke-test length and the start-at-login entry.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murro {

// True when some argument (the program path included) equals flag exactly.
bool has_flag(const std::vector<std::string>& args, std::string_view flag);

// An unsigned 64-bit decimal: one optional "+", then digits only; anything else is none.
std::optional<uint64_t> parse_unsigned_decimal(std::string_view text);

// N of the caret probe: the last argument read as above, else 10.
uint64_t caret_probe_seconds(const std::vector<std::string>& args);

// Seconds of the smoke-test recording from MURRO_SMOKE_SECS (null when unset), else 15.
uint64_t smoke_seconds(const char* value);

// How long the smoke test records for S seconds. A clock duration holds fewer seconds
// than S can name; beyond that it waits for as long as any clock can count.
std::chrono::seconds smoke_recording_time(uint64_t secs);

// Logs START, 2N probe lines with a pause after each, then END.
void run_caret_probe(uint64_t n, const std::function<void(std::chrono::milliseconds)>& sleep);

// The start-at-login entry: eight lines, no final line feed. The Exec path is quoted
// as the desktop-entry format asks when it holds a reserved character.
std::string autostart_entry_text(std::string_view exec_path);

// The path the entry starts: APPIMAGE when set (as UTF-8 text), else this executable.
std::string autostart_exec_path();

// <home>/.config/autostart/murro.desktop, or none without a home directory.
std::optional<std::filesystem::path> autostart_entry_path();

// Removes the entry and writes it again, 0644 exactly. Creates only the autostart
// directory itself (not .config, and not writable by others); returns false when the
// entry could not be written.
bool rewrite_autostart_entry(std::string_view exec_path);

}  // namespace murro
