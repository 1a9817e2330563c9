#include "state/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <variant>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/json_text.h"
#include "common/utf8.h"
#include "state/dirs.h"
#include "state/log.h"

namespace murro {
namespace fs = std::filesystem;
namespace {

// One row per field, in declaration order (the key order of every text we write). The
// member's type is the field's kind: text, flag or count.
struct Field {
    std::string_view name;
    std::variant<std::string Settings::*, bool Settings::*, uint64_t Settings::*> member;
};

constexpr std::array<Field, kSettingsFieldCount> kFields = {{
    {"hotkey", &Settings::hotkey},
    {"speak_language", &Settings::speak_language},
    {"ui_language", &Settings::ui_language},
    {"auto_tidy", &Settings::auto_tidy},
    {"indicator_style", &Settings::indicator_style},
    {"command_word", &Settings::command_word},
    {"tidy_batch_chars", &Settings::tidy_batch_chars},
    {"translate_to", &Settings::translate_to},
    {"tidy_prompt", &Settings::tidy_prompt},
    {"show_tone", &Settings::show_tone},
    {"launch_at_login", &Settings::launch_at_login},
    {"hotkey_migrated", &Settings::hotkey_migrated},
    {"hotkey_migrated_f9_back", &Settings::hotkey_migrated_f9_back},
    {"hotkey_migrated_dctrl", &Settings::hotkey_migrated_dctrl},
}};

// A settings file is a few hundred bytes; even a long tidy prompt stays far below this.
// Every load reads the whole file on the caller's thread, often the main one, so a
// larger file is refused rather than read (and not written in the first place).
constexpr size_t kMaxSettingsFileBytes = 1024 * 1024;

// Beyond this nesting a skipped value is refused rather than walked.
constexpr size_t kMaxDepth = 128;

// nlohmann/json's event reader with our rules on top: a known key twice, a value of the
// wrong kind, a fraction or exponent for the count, a fifteenth array element and
// nesting past kMaxDepth each end the parse. Values of unknown keys only need to be
// well-formed. The count keeps all 64 bits: the library reports a non-negative
// integer as unsigned.
class SettingsSax {
  public:
    Settings out;
    std::string error;
    bool number_overflow = false;

    bool null() { return value("null", nullptr, nullptr, nullptr); }
    bool boolean(bool v) {
        return value(
            "boolean",
            [&](bool Settings::*m) {
                out.*m = v;
                return true;
            },
            nullptr, nullptr);
    }
    bool number_integer(int64_t v) {
        // Only a literal with a minus sign arrives here; "-0" is zero.
        return value("number", nullptr, nullptr, [&](uint64_t Settings::*m, std::string_view name) {
            if (v != 0)
                return fail_with(
                    fmt::format("invalid value: negative integer, expected u64 for `{}`", name));
            out.*m = 0;
            return true;
        });
    }
    bool number_unsigned(uint64_t v) {
        return value("number", nullptr, nullptr, [&](uint64_t Settings::*m, std::string_view) {
            out.*m = v;
            return true;
        });
    }
    bool number_float(double, const std::string& literal) {
        return value("number", nullptr, nullptr, [&](uint64_t Settings::*, std::string_view name) {
            // An integer literal the library could not hold in 64 bits comes as a float.
            if (literal.find_first_of(".eE") == std::string::npos)
                return fail_with(fmt::format("number out of range for `{}`", name));
            return fail_with(
                fmt::format("invalid type: floating point, expected u64 for `{}`", name));
        });
    }
    bool string(std::string& v) {
        return value(
            "string", nullptr,
            [&](std::string Settings::*m) {
                out.*m = std::move(v);
                return true;
            },
            nullptr);
    }
    bool binary(nlohmann::json::binary_t&) { return fail_with("unexpected binary value"); }

    bool start_object(size_t) { return open(true); }
    bool start_array(size_t) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(std::string& k) {
        if (depth_ != 1) return true;
        const int index = match_settings_field(k);
        field_ = index;
        if (index < 0) return true;
        if (seen_[static_cast<size_t>(index)])
            return fail_with(fmt::format("duplicate field `{}`", k));
        seen_[static_cast<size_t>(index)] = true;
        return true;
    }

    bool parse_error(size_t position, const std::string&, const nlohmann::json::exception& ex) {
        // A number too large for a double is well-formed JSON; the caller retries with
        // such numbers tamed (406 is the library's "number overflow").
        number_overflow = ex.id == 406;
        std::string what = ex.what();
        if (what.starts_with("[json.exception.")) what.erase(0, what.find("] ") + 2);
        return fail_with(fmt::format("{} (byte {})", what, position));
    }

  private:
    size_t depth_ = 0;  // containers open
    bool top_object_ = false;
    int field_ = -1;       // object form: the field of the current key, -1 for unknown
    size_t elements_ = 0;  // array form: elements so far
    std::array<bool, kSettingsFieldCount> seen_{};

    bool fail_with(std::string what) {
        error = std::move(what);
        return false;
    }

    // The field the value at depth 1 fills, -1 for an unknown key's value, -2 when the
    // array has no room left.
    int field_for_value() {
        if (top_object_) return field_;
        if (elements_ >= kSettingsFieldCount) return -2;
        return static_cast<int>(elements_++);
    }

    template <class OnFlag, class OnText, class OnCount>
    bool value(std::string_view kind, OnFlag on_flag, OnText on_text, OnCount on_count) {
        if (depth_ == 0)
            return fail_with(fmt::format("invalid type: {}, expected struct Settings", kind));
        if (depth_ > kMaxDepth) return fail_with("recursion limit exceeded");
        if (depth_ > 1) return true;  // inside an unknown key's value
        const int index = field_for_value();
        if (index == -2)
            return fail_with("invalid length, expected struct Settings with 14 elements");
        if (index < 0) return true;
        const Field& f = kFields[static_cast<size_t>(index)];
        return std::visit(
            [&](auto member) -> bool {
                using M = decltype(member);
                if constexpr (std::is_same_v<M, bool Settings::*>) {
                    if constexpr (!std::is_same_v<OnFlag, std::nullptr_t>) return on_flag(member);
                    return wrong_kind(kind, "a boolean", f.name);
                } else if constexpr (std::is_same_v<M, std::string Settings::*>) {
                    if constexpr (!std::is_same_v<OnText, std::nullptr_t>) return on_text(member);
                    return wrong_kind(kind, "a string", f.name);
                } else {
                    if constexpr (!std::is_same_v<OnCount, std::nullptr_t>)
                        return on_count(member, f.name);
                    return wrong_kind(kind, "u64", f.name);
                }
            },
            f.member);
    }

    bool wrong_kind(std::string_view kind, std::string_view expected, std::string_view name) {
        return fail_with(
            fmt::format("invalid type: {}, expected {} for `{}`", kind, expected, name));
    }

    // A container at depth 1 is always of the wrong kind for a field; deeper, or as an
    // unknown key's value, it is walked and dropped.
    bool open(bool object) {
        if (depth_ == 0)
            top_object_ = object;
        else if (!value(object ? "map" : "sequence", nullptr, nullptr, nullptr))
            return false;
        ++depth_;
        return true;
    }

    bool close() {
        --depth_;
        return true;
    }
};

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// The length of the JSON number at the start of s (grammar only), or 0.
size_t json_number_length(std::string_view s) {
    size_t i = 0;
    if (i < s.size() && s[i] == '-') ++i;
    if (i >= s.size() || !is_digit(s[i])) return 0;
    if (s[i] == '0') {
        ++i;
    } else {
        while (i < s.size() && is_digit(s[i])) ++i;
    }
    if (i < s.size() && s[i] == '.') {
        ++i;
        if (i >= s.size() || !is_digit(s[i])) return 0;
        while (i < s.size() && is_digit(s[i])) ++i;
    }
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        if (i >= s.size() || !is_digit(s[i])) return 0;
        while (i < s.size() && is_digit(s[i])) ++i;
    }
    return i;
}

// The text with every number outside strings that no double holds (1e999, or an
// integer of hundreds of digits) written as 0.0: still a number, still not a count.
std::string tame_huge_numbers(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            const size_t start = i++;
            while (i < text.size() && text[i] != '"') i += text[i] == '\\' ? 2 : 1;
            i = std::min(i + 1, text.size());
            out.append(text.substr(start, i - start));
        } else if (c == '-' || is_digit(c)) {
            // The whole run of number characters, so a replacement never joins or splits
            // tokens: only a run that is exactly one number is replaced.
            const size_t end = std::min(text.find_first_not_of("0123456789+-.eE", i), text.size());
            const std::string run(text.substr(i, end - i));
            const bool huge = json_number_length(run) == run.size() &&
                              !std::isfinite(std::strtod(run.c_str(), nullptr));
            out += huge ? "0.0" : run;
            i = end;
        } else {
            out.push_back(c);
            ++i;
        }
    }
    return out;
}

Result<Settings> run_sax(std::string_view text, bool* overflow) {
    SettingsSax sax;
    const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &sax,
                                              nlohmann::json::input_format_t::json, true, false);
    if (overflow) *overflow = !ok && sax.number_overflow;
    if (!ok) return fail(std::move(sax.error));
    return std::move(sax.out);
}

// Follows a chain of symbolic links to the path it ends at (which need not exist yet).
std::expected<fs::path, int> link_target(fs::path p) {
    for (int hops = 0; hops < 40; ++hops) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return p;
        std::error_code ec;
        const fs::path next = fs::read_symlink(p, ec);
        if (ec) return std::unexpected(ec.value());
        // Relative to the link's own directory, left unnormalised for the kernel.
        p = next.is_absolute() ? next : p.parent_path() / next;
    }
    return std::unexpected(ELOOP);
}

// What a save would destroy at the end of the link chain, or null when it may write
// there: a regular file is replaced and nothing yet is created, but a rename over a
// device, FIFO or socket (as root, a link to /dev/null) would remove the node itself.
const char* unwritable_kind(const fs::path& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) return nullptr;  // nothing there, or the save says
    if (S_ISREG(st.st_mode)) return nullptr;
    if (S_ISDIR(st.st_mode)) return "a directory";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
    if (S_ISFIFO(st.st_mode)) return "a FIFO";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    return "not a regular file";
}

// A settings file that no load can read is still the user's: before a save replaces
// it, its bytes stay beside it as "<name>.bad". Only the first such file is kept; a
// later one is replaced (and the log says so).
Status keep_unreadable_file(const fs::path& file, const struct stat& st) {
    if (st.st_size == 0) return {};  // nothing to keep
    const auto bytes = read_regular_file(file, kMaxSettingsFileBytes);
    if (bytes && valid_utf8(*bytes) && parse_settings(*bytes)) return {};

    fs::path bad = file;
    bad += ".bad";
    const std::string name = file.filename().string();
    const std::string bad_name = bad.filename().string();
    // A second name for the same bytes: nothing to copy, whatever the size, and the
    // replace below only takes the original name away.
    if (::link(file.c_str(), bad.c_str()) == 0) {
        write_log_line(fmt::format("settings: {} could not be read; kept as {}", name, bad_name));
        return {};
    }
    int err = errno;
    if (err == EEXIST) {
        struct stat kept {};
        if (::lstat(bad.c_str(), &kept) == 0 && kept.st_dev == st.st_dev &&
            kept.st_ino == st.st_ino)
            return {};  // kept by an earlier save that then failed
        write_log_line(fmt::format(
            "settings: {} could not be read; replaced ({} holds an earlier one)", name, bad_name));
        return {};
    }
    // A file system without hard links: a copy, when the bytes could be read.
    if (bytes) {
        ReplaceOptions options;
        options.mode = st.st_mode & 0777;
        options.exact_mode = true;
        auto copied = replace_file(bad, *bytes, options);
        if (copied) {
            write_log_line(
                fmt::format("settings: {} could not be read; kept as {}", name, bad_name));
            return {};
        }
        err = copied.error().err;
    }
    return fail(
        fmt::format("cannot keep the unreadable {} as {}: {}", name, bad_name, std::strerror(err)));
}

void append_field_value(std::string& out, const Settings& s, const Field& f) {
    std::visit(
        [&](auto member) {
            using M = decltype(member);
            if constexpr (std::is_same_v<M, bool Settings::*>)
                out += s.*member ? "true" : "false";
            else if constexpr (std::is_same_v<M, std::string Settings::*>)
                append_json_string(out, s.*member);
            else
                out += fmt::format("{}", s.*member);
        },
        f.member);
}

}  // namespace

Settings default_settings() {
    return Settings{};
}

int match_settings_field(std::string_view key) {
    for (size_t i = 0; i < kFields.size(); ++i)
        if (kFields[i].name == key) return static_cast<int>(i);
    return -1;
}

std::optional<fs::path> settings_path() {
    auto dir = app_config_dir();
    if (!dir) return std::nullopt;
    return *dir / "settings.json";
}

Result<Settings> parse_settings(std::string_view text) {
    // The library would pass over a byte-order mark; the file format has none.
    if (text.starts_with("\xEF\xBB\xBF")) return fail("byte-order mark before the value");
    // The library takes a NUL byte for the end of the input and would pass over what
    // follows; in JSON text it is never valid (raw in a string it is a control character).
    if (const size_t nul = text.find('\0'); nul != std::string_view::npos)
        return fail(fmt::format("NUL byte at byte {}", nul));
    bool overflow = false;
    auto parsed = run_sax(text, &overflow);
    if (overflow) return run_sax(tame_huge_numbers(text), nullptr);
    return parsed;
}

Settings load_settings() {
    const auto path = settings_path();
    if (!path) return default_settings();
    auto bytes = read_regular_file(*path, kMaxSettingsFileBytes);
    if (!bytes || !valid_utf8(*bytes)) return default_settings();
    auto parsed = parse_settings(*bytes);
    return parsed ? *parsed : default_settings();
}

std::string settings_file_text(const Settings& s) {
    std::string out = "{";
    for (size_t i = 0; i < kFields.size(); ++i) {
        out += i == 0 ? "\n  \"" : ",\n  \"";
        out += kFields[i].name;
        out += "\": ";
        append_field_value(out, s, kFields[i]);
    }
    out += "\n}";
    return out;
}

std::string settings_compact_json(const Settings& s) {
    std::string out = "{";
    for (size_t i = 0; i < kFields.size(); ++i) {
        if (i) out.push_back(',');
        out.push_back('"');
        out += kFields[i].name;
        out += "\":";
        append_field_value(out, s, kFields[i]);
    }
    out.push_back('}');
    return out;
}

Status save_settings(const Settings& s) {
    const auto path = settings_path();
    if (!path) return {};
    const std::string text = settings_file_text(s);
    // Never write what load_settings would refuse to read.
    if (text.size() > kMaxSettingsFileBytes)
        return fail(fmt::format("settings too large to save ({} bytes, at most {})", text.size(),
                                kMaxSettingsFileBytes));
    const auto dir = path->parent_path();
    if (!create_dirs(dir))
        return fail(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));

    // Saves in this process take turns, so a file that is kept is kept (and told) once.
    static std::mutex save_mutex;
    std::lock_guard lock(save_mutex);

    // A symbolic link stays a link: the file it points at is the one replaced.
    auto target = link_target(*path);
    if (!target) return fail(std::strerror(target.error()));
    if (const char* kind = unwritable_kind(*target)) {
        const std::string why = fmt::format("{} is {}, not a regular file", target->string(), kind);
        write_log_line(fmt::format("settings: not saved: {}", why));
        return fail(fmt::format("settings not saved: {}", why));
    }

    ReplaceOptions options;
    struct stat st {};
    if (::lstat(target->c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        options.mode = st.st_mode & 0777;
        options.exact_mode = true;
        if (auto kept = keep_unreadable_file(*target, st); !kept) return kept;
    }

    // Written beside the file under a name of its own and renamed over it: a crash or a
    // full disk mid-save leaves the previous settings, never a truncated file, and two
    // saves at once cannot mix (the last rename wins).
    if (auto replaced = replace_file(*target, text, options); !replaced)
        return fail(std::strerror(replaced.error().err));
    return {};
}

void remove_settings_leftovers() {
    const auto path = settings_path();
    if (!path) return;
    (void)remove_stale_temp_files(path->parent_path(), path->filename().string());
    // Only beside a file of the user's: never combing /dev for a link to a device.
    if (auto target = link_target(*path); target && *target != *path && !unwritable_kind(*target))
        (void)remove_stale_temp_files(target->parent_path(), target->filename().string());
}

Result<Settings> read_settings_arg(const nlohmann::json& value) {
    return parse_settings(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace murro
