#include "main/entry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "common/files.h"
#include "common/utf8.h"
#include "state/dirs.h"
#include "state/log.h"

namespace murro {

bool has_flag(const std::vector<std::string>& args, std::string_view flag) {
    for (const auto& a : args)
        if (a == flag) return true;
    return false;
}

std::optional<uint64_t> parse_unsigned_decimal(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

uint64_t caret_probe_seconds(const std::vector<std::string>& args) {
    if (args.empty()) return 10;
    return parse_unsigned_decimal(args.back()).value_or(10);
}

uint64_t smoke_seconds(const char* value) {
    if (!value) return 15;
    const std::string_view text(value);
    if (!valid_utf8(text)) return 15;
    return parse_unsigned_decimal(text).value_or(15);
}

std::chrono::seconds smoke_recording_time(uint64_t secs) {
    using Rep = std::chrono::seconds::rep;
    return std::chrono::seconds(
        static_cast<Rep>(std::min<uint64_t>(secs, std::numeric_limits<Rep>::max())));
}

void run_caret_probe(uint64_t n, const std::function<void(std::chrono::milliseconds)>& sleep) {
    write_log_line("caret-probe: START");
    // 2N saturates: N near 2^64 simply probes for as long as anyone waits.
    const uint64_t lines =
        n > std::numeric_limits<uint64_t>::max() / 2 ? std::numeric_limits<uint64_t>::max() : 2 * n;
    for (uint64_t i = 0; i < lines; ++i) {
        write_log_line("caret-probe: caret probing is Windows-only (no UIA here)");
        sleep(std::chrono::milliseconds(500));
    }
    write_log_line("caret-probe: END");
}

namespace {

// Quoting of one Exec argument, then the escaping every string value gets.
std::string desktop_exec_arg(std::string_view arg) {
    static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
    std::string quoted;
    // Control characters are quoted too: key file readers drop white space such as a
    // form feed in front of a value, and some split arguments on it.
    const bool plain = !arg.empty() && arg.find_first_of(kReserved) == std::string_view::npos &&
                       std::none_of(arg.begin(), arg.end(), [](char c) {
                           return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
                       });
    if (plain) {
        quoted = arg;
    } else {
        quoted.push_back('"');
        for (char c : arg) {
            if (c == '"' || c == '`' || c == '$' || c == '\\') quoted.push_back('\\');
            quoted.push_back(c);
        }
        quoted.push_back('"');
    }
    std::string out;
    for (char c : quoted) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '%':
                out += "%%";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::string autostart_entry_text(std::string_view exec_path) {
    return fmt::format(
        "[Desktop Entry]\nType=Application\nVersion=1.0\nName=murro\nComment=murrostartup script\n"
        "Exec={} --startup\nStartupNotify=false\nTerminal=false",
        desktop_exec_arg(exec_path));
}

std::string autostart_exec_path() {
    // Set but empty counts as unset, or the entry would start nothing.
    if (const char* app = std::getenv("APPIMAGE"); app && *app && valid_utf8(app)) return app;
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string() : self.string();
}

std::optional<std::filesystem::path> autostart_entry_path() {
    auto home = home_dir();
    if (!home) return std::nullopt;
    return *home / ".config" / "autostart" / "murro.desktop";
}

bool rewrite_autostart_entry(std::string_view exec_path) {
    const auto path = autostart_entry_path();
    if (!path) return false;
    const auto dir = path->parent_path();
    // The entry runs as this user at every login: nobody else may write it or the
    // directory it is made in, whatever umask the session started us with.
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 && ::mkdir(dir.c_str(), 0755) != 0) return false;
    // Writes killed mid-replace (a crash, a power cut at start-up) left their temporary
    // files beside the entry; only this start-up rewrite would ever clear them.
    (void)remove_stale_temp_files(dir, path->filename().string());
    // Replaced whole: whatever was there (a file, a symlink) gives way to the new entry,
    // and a crash mid-write never leaves a broken one.
    ReplaceOptions options;
    options.mode = 0644;
    options.exact_mode = true;
    return replace_file(*path, autostart_entry_text(exec_path), options).has_value();
}

}  // namespace murro
