#pragma once
// The user's settings: one record, stored whole as settings.json in the configuration
// directory. No cache and no lock: each user loads it when needed, each writer saves
// the whole record, the last writer wins.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"

namespace murro {

struct Settings {
    std::string hotkey = "DoubleCtrl";
    std::string speak_language = "en";
    std::string ui_language = "en";
    bool auto_tidy = false;
    std::string indicator_style = "cursor";
    std::string command_word = "velmora";
    uint64_t tidy_batch_chars = 180;
    std::string translate_to;
    std::string tidy_prompt;
    bool show_tone = true;
    bool launch_at_login = true;
    bool hotkey_migrated = false;
    bool hotkey_migrated_f9_back = false;
    bool hotkey_migrated_dctrl = false;

    bool operator==(const Settings&) const = default;
};

inline constexpr int kSettingsFieldCount = 14;

Settings default_settings();

// The field's position 0..13 for an exact, case-sensitive key; -1 for any other key.
int match_settings_field(std::string_view key);

std::optional<std::filesystem::path> settings_path();

// Strict reader of one JSON text (object or array form). The error text says what
// was wrong; a top-level value of the wrong kind names the expected "struct Settings".
Result<Settings> parse_settings(std::string_view text);

// Never fails: a missing, unreadable, oversize (over 1 MiB), non-UTF-8 or invalid file
// gives the defaults. Whatever stands at the path (a directory, a FIFO, a device), the
// read neither aborts nor blocks.
Settings load_settings();

// Writes the record through a temporary file renamed into place, so a crash mid-save
// never leaves a truncated file. No configuration directory: success, nothing written.
// A symbolic link at settings.json stays: the file it points at is replaced, with its
// mode. A link is followed only to a regular file or to nothing: when a device, FIFO,
// socket or directory stands at the end, the save is refused and logged, and that node
// is left as it is. A file there that no load can read is first kept as "<name>.bad"
// (the first one only) and logged.
Status save_settings(const Settings& s);

// Removes the temporary files of saves that were killed mid-write (our own names only,
// beside settings.json and beside the file it links to). Called at start-up.
void remove_settings_leftovers();

// The exact bytes save_settings writes (two-space indent, field order, no final newline).
std::string settings_file_text(const Settings& s);

// The compact JSON of the get_settings reply.
std::string settings_compact_json(const Settings& s);

// The set_settings argument, read by the same rules as the file's value.
Result<Settings> read_settings_arg(const nlohmann::json& value);

}  // namespace murro
