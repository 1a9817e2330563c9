#pragma once
// The arguments a desktop entry's Exec line stands for, read by the desktop-entry rules:
// spaces around "=" ignored, then the string escapes (\s \n \t \r \\), then the Exec
// quoting (double quotes, inside which \" \` \$ \\ stand for the character) and the
// field code "%%" for "%". Other field codes are not expected here and stay as they are.
// None when the line is not well formed (an unterminated quote, a stray escape).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murro::test {

inline std::optional<std::string> desktop_string_value(std::string_view raw) {
    size_t start = 0;
    // Key file readers drop every kind of white space before a value (GLib's
    // g_strchug: space, tab, form feed, vertical tab).
    while (start < raw.size() &&
           (raw[start] == ' ' || raw[start] == '\t' || raw[start] == '\f' || raw[start] == '\v'))
        ++start;
    std::string out;
    for (size_t i = start; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            out.push_back(raw[i]);
            continue;
        }
        if (++i == raw.size()) return std::nullopt;
        switch (raw[i]) {
            case 's':
                out.push_back(' ');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case '\\':
                out.push_back('\\');
                break;
            default:
                return std::nullopt;
        }
    }
    return out;
}

inline std::optional<std::vector<std::string>> desktop_exec_args(std::string_view raw) {
    auto value = desktop_string_value(raw);
    if (!value) return std::nullopt;
    const std::string& v = *value;
    std::vector<std::string> args;
    size_t i = 0;
    while (true) {
        while (i < v.size() && v[i] == ' ') ++i;
        if (i == v.size()) break;
        std::string arg;
        if (v[i] == '"') {
            ++i;
            while (true) {
                if (i == v.size()) return std::nullopt;
                const char c = v[i++];
                if (c == '"') break;
                if (c == '\\') {
                    if (i == v.size()) return std::nullopt;
                    const char e = v[i++];
                    if (e != '"' && e != '`' && e != '$' && e != '\\') return std::nullopt;
                    arg.push_back(e);
                } else if (c == '%' && i < v.size() && v[i] == '%') {
                    arg.push_back('%');
                    ++i;
                } else {
                    arg.push_back(c);
                }
            }
            if (i < v.size() && v[i] != ' ') return std::nullopt;
        } else {
            while (i < v.size() && v[i] != ' ') {
                const char c = v[i++];
                if (c == '"' || c == '\\') return std::nullopt;
                if (c == '%' && i < v.size() && v[i] == '%') ++i;
                arg.push_back(c);
            }
        }
        args.push_back(std::move(arg));
    }
    return args;
}

// The Exec value of a desktop entry's text, or none without one.
inline std::optional<std::string> desktop_exec_line(std::string_view entry) {
    size_t pos = 0;
    while (pos <= entry.size()) {
        const size_t end = std::min(entry.find('\n', pos), entry.size());
        std::string_view line = entry.substr(pos, end - pos);
        if (line.starts_with("Exec")) {
            line.remove_prefix(4);
            while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
            if (!line.empty() && line.front() == '=') return std::string(line.substr(1));
        }
        pos = end + 1;
    }
    return std::nullopt;
}

}  // namespace murro::test
