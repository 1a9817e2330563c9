#include "state/settings.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/files.h"
#include "common/json_text.h"
#include "common/utf8.h"
#include "state/dirs.h"

namespace murro {
namespace {

constexpr std::array<std::string_view, kSettingsFieldCount> kFieldNames = {
    "hotkey",
    "speak_language",
    "ui_language",
    "auto_tidy",
    "indicator_style",
    "command_word",
    "tidy_batch_chars",
    "translate_to",
    "tidy_prompt",
    "show_tone",
    "launch_at_login",
    "hotkey_migrated",
    "hotkey_migrated_f9_back",
    "hotkey_migrated_dctrl"};

enum class Kind { Text, Flag, Count };

constexpr Kind field_kind(int i) {
    switch (i) {
        case 3:
        case 9:
        case 10:
        case 11:
        case 12:
        case 13:
            return Kind::Flag;
        case 6:
            return Kind::Count;
        default:
            return Kind::Text;
    }
}

std::string* text_field(Settings& s, int i) {
    switch (i) {
        case 0:
            return &s.hotkey;
        case 1:
            return &s.speak_language;
        case 2:
            return &s.ui_language;
        case 4:
            return &s.indicator_style;
        case 5:
            return &s.command_word;
        case 7:
            return &s.translate_to;
        case 8:
            return &s.tidy_prompt;
        default:
            return nullptr;
    }
}

bool* flag_field(Settings& s, int i) {
    switch (i) {
        case 3:
            return &s.auto_tidy;
        case 9:
            return &s.show_tone;
        case 10:
            return &s.launch_at_login;
        case 11:
            return &s.hotkey_migrated;
        case 12:
            return &s.hotkey_migrated_f9_back;
        case 13:
            return &s.hotkey_migrated_dctrl;
        default:
            return nullptr;
    }
}

// A strict reader for exactly the JSON the settings need: it sees duplicate keys,
// keeps full 64-bit integers, refuses a byte-order mark and validates skipped values.
class Reader {
  public:
    explicit Reader(std::string_view text) : s_(text) {}

    Result<Settings> read() {
        Settings out;
        skip_ws();
        if (at_end()) return error("EOF while parsing a value");
        const char c = s_[pos_];
        if (c == '{') {
            if (auto st = read_object(out); !st) return std::unexpected(st.error());
        } else if (c == '[') {
            if (auto st = read_array(out); !st) return std::unexpected(st.error());
        } else {
            return error(
                fmt::format("invalid type: {}, expected struct Settings", describe_value()));
        }
        skip_ws();
        if (!at_end()) return error("trailing characters");
        return out;
    }

  private:
    static constexpr int kMaxDepth = 128;

    std::string_view s_;
    size_t pos_ = 0;

    bool at_end() const { return pos_ >= s_.size(); }
    void skip_ws() {
        while (!at_end() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            ++pos_;
    }
    std::unexpected<Error> error(std::string what) const {
        return fail(fmt::format("{} at byte {}", what, pos_));
    }

    std::string describe_value() const {
        if (at_end()) return "end of input";
        switch (s_[pos_]) {
            case '"':
                return "string";
            case 't':
            case 'f':
                return "boolean";
            case 'n':
                return "null";
            case '{':
                return "map";
            case '[':
                return "sequence";
            default:
                if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) return "number";
                return "unexpected character";
        }
    }

    bool literal(std::string_view word) {
        if (s_.substr(pos_, word.size()) != word) return false;
        pos_ += word.size();
        return true;
    }

    static int hex(char c) {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    }

    bool read_hex4(unsigned& v) {
        if (s_.size() - pos_ < 4) return false;
        v = 0;
        for (int k = 0; k < 4; ++k) {
            const int h = hex(s_[pos_ + k]);
            if (h < 0) return false;
            v = v * 16 + static_cast<unsigned>(h);
        }
        pos_ += 4;
        return true;
    }

    static void append_utf8(std::string& out, char32_t cp) {
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }

    // At an opening quote; decodes into out (when given).
    Status read_string(std::string* out) {
        ++pos_;
        while (true) {
            if (at_end()) return error("EOF while parsing a string");
            const char c = s_[pos_];
            if (c == '"') {
                ++pos_;
                return {};
            }
            if (static_cast<unsigned char>(c) < 0x20) return error("control character in string");
            if (c != '\\') {
                // Copy a run of plain bytes at once; the input is known to be UTF-8.
                const size_t start = pos_;
                while (!at_end() && s_[pos_] != '"' && s_[pos_] != '\\' &&
                       static_cast<unsigned char>(s_[pos_]) >= 0x20)
                    ++pos_;
                if (out) out->append(s_.substr(start, pos_ - start));
                continue;
            }
            ++pos_;
            if (at_end()) return error("EOF while parsing a string");
            const char e = s_[pos_++];
            char plain = 0;
            switch (e) {
                case '"':
                    plain = '"';
                    break;
                case '\\':
                    plain = '\\';
                    break;
                case '/':
                    plain = '/';
                    break;
                case 'b':
                    plain = '\b';
                    break;
                case 'f':
                    plain = '\f';
                    break;
                case 'n':
                    plain = '\n';
                    break;
                case 'r':
                    plain = '\r';
                    break;
                case 't':
                    plain = '\t';
                    break;
                case 'u': {
                    unsigned hi;
                    if (!read_hex4(hi)) return error("invalid escape");
                    char32_t cp = hi;
                    if (hi >= 0xDC00 && hi <= 0xDFFF)
                        return error("lone leading surrogate in hex escape");
                    if (hi >= 0xD800 && hi <= 0xDBFF) {
                        unsigned lo;
                        if (s_.substr(pos_, 2) != "\\u")
                            return error("unexpected end of hex escape");
                        pos_ += 2;
                        if (!read_hex4(lo) || lo < 0xDC00 || lo > 0xDFFF)
                            return error("lone leading surrogate in hex escape");
                        cp = 0x10000 + ((hi - 0xD800) << 10) + (lo - 0xDC00);
                    }
                    if (out) append_utf8(*out, cp);
                    continue;
                }
                default:
                    return error("invalid escape");
            }
            if (out) out->push_back(plain);
        }
    }

    // Checks the JSON number grammar; reports whether it is a plain non-negative integer.
    struct Number {
        bool negative = false;
        bool integral = true;
        std::string_view digits;
    };
    Result<Number> read_number() {
        Number n;
        if (s_[pos_] == '-') {
            n.negative = true;
            ++pos_;
        }
        const size_t start = pos_;
        if (at_end() || s_[pos_] < '0' || s_[pos_] > '9') return error("invalid number");
        if (s_[pos_] == '0') {
            ++pos_;
        } else {
            while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        }
        n.digits = s_.substr(start, pos_ - start);
        if (!at_end() && s_[pos_] == '.') {
            n.integral = false;
            ++pos_;
            if (at_end() || s_[pos_] < '0' || s_[pos_] > '9') return error("invalid number");
            while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        }
        if (!at_end() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
            n.integral = false;
            ++pos_;
            if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
            if (at_end() || s_[pos_] < '0' || s_[pos_] > '9') return error("invalid number");
            while (!at_end() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
        }
        return n;
    }

    Status skip_value(int depth) {
        if (depth > kMaxDepth) return error("recursion limit exceeded");
        skip_ws();
        if (at_end()) return error("EOF while parsing a value");
        const char c = s_[pos_];
        if (c == '"') return read_string(nullptr);
        if (c == 't') return literal("true") ? Status{} : error("expected value");
        if (c == 'f') return literal("false") ? Status{} : error("expected value");
        if (c == 'n') return literal("null") ? Status{} : error("expected value");
        if (c == '-' || (c >= '0' && c <= '9')) {
            auto n = read_number();
            if (!n) return std::unexpected(n.error());
            return {};
        }
        if (c == '[') {
            ++pos_;
            skip_ws();
            if (!at_end() && s_[pos_] == ']') {
                ++pos_;
                return {};
            }
            while (true) {
                if (auto st = skip_value(depth + 1); !st) return st;
                skip_ws();
                if (at_end()) return error("EOF while parsing a list");
                if (s_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                if (s_[pos_] == ']') {
                    ++pos_;
                    return {};
                }
                return error("expected `,` or `]`");
            }
        }
        if (c == '{') {
            ++pos_;
            skip_ws();
            if (!at_end() && s_[pos_] == '}') {
                ++pos_;
                return {};
            }
            while (true) {
                skip_ws();
                if (at_end() || s_[pos_] != '"') return error("key must be a string");
                if (auto st = read_string(nullptr); !st) return st;
                skip_ws();
                if (at_end() || s_[pos_] != ':') return error("expected `:`");
                ++pos_;
                if (auto st = skip_value(depth + 1); !st) return st;
                skip_ws();
                if (at_end()) return error("EOF while parsing an object");
                if (s_[pos_] == ',') {
                    ++pos_;
                    continue;
                }
                if (s_[pos_] == '}') {
                    ++pos_;
                    return {};
                }
                return error("expected `,` or `}`");
            }
        }
        return error("expected value");
    }

    Status read_field(Settings& out, int index) {
        skip_ws();
        if (at_end()) return error("EOF while parsing a value");
        const auto name = kFieldNames[static_cast<size_t>(index)];
        switch (field_kind(index)) {
            case Kind::Text: {
                if (s_[pos_] != '"')
                    return error(fmt::format("invalid type: {}, expected a string for `{}`",
                                             describe_value(), name));
                std::string value;
                if (auto st = read_string(&value); !st) return st;
                *text_field(out, index) = std::move(value);
                return {};
            }
            case Kind::Flag: {
                if (literal("true")) {
                    *flag_field(out, index) = true;
                    return {};
                }
                if (literal("false")) {
                    *flag_field(out, index) = false;
                    return {};
                }
                return error(fmt::format("invalid type: {}, expected a boolean for `{}`",
                                         describe_value(), name));
            }
            case Kind::Count: {
                const char c = s_[pos_];
                if (c != '-' && (c < '0' || c > '9'))
                    return error(fmt::format("invalid type: {}, expected u64 for `{}`",
                                             describe_value(), name));
                auto n = read_number();
                if (!n) return std::unexpected(n.error());
                if (!n->integral)
                    return error(
                        fmt::format("invalid type: floating point, expected u64 for `{}`", name));
                uint64_t v = 0;
                for (char d : n->digits) {
                    const uint64_t digit = static_cast<uint64_t>(d - '0');
                    if (v > (UINT64_MAX - digit) / 10)
                        return error(fmt::format("number out of range for `{}`", name));
                    v = v * 10 + digit;
                }
                if (n->negative && v != 0)
                    return error(fmt::format(
                        "invalid value: negative integer, expected u64 for `{}`", name));
                out.tidy_batch_chars = v;
                return {};
            }
        }
        return {};
    }

    Status read_object(Settings& out) {
        ++pos_;
        std::array<bool, kSettingsFieldCount> seen{};
        skip_ws();
        if (!at_end() && s_[pos_] == '}') {
            ++pos_;
            return {};
        }
        while (true) {
            skip_ws();
            if (at_end() || s_[pos_] != '"') return error("key must be a string");
            std::string key;
            if (auto st = read_string(&key); !st) return st;
            skip_ws();
            if (at_end() || s_[pos_] != ':') return error("expected `:`");
            ++pos_;
            const int index = match_settings_field(key);
            if (index < 0) {
                if (auto st = skip_value(1); !st) return st;
            } else {
                if (seen[static_cast<size_t>(index)])
                    return error(fmt::format("duplicate field `{}`", key));
                seen[static_cast<size_t>(index)] = true;
                if (auto st = read_field(out, index); !st) return st;
            }
            skip_ws();
            if (at_end()) return error("EOF while parsing an object");
            if (s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (s_[pos_] == '}') {
                ++pos_;
                return {};
            }
            return error("expected `,` or `}`");
        }
    }

    Status read_array(Settings& out) {
        ++pos_;
        skip_ws();
        if (!at_end() && s_[pos_] == ']') {
            ++pos_;
            return {};
        }
        int index = 0;
        while (true) {
            if (index >= kSettingsFieldCount)
                return error("invalid length, expected struct Settings with 14 elements");
            if (auto st = read_field(out, index); !st) return st;
            ++index;
            skip_ws();
            if (at_end()) return error("EOF while parsing a list");
            if (s_[pos_] == ',') {
                ++pos_;
                continue;
            }
            if (s_[pos_] == ']') {
                ++pos_;
                return {};
            }
            return error("expected `,` or `]`");
        }
    }
};

void append_field_value(std::string& out, const Settings& s, int i) {
    Settings& m = const_cast<Settings&>(s);
    switch (field_kind(i)) {
        case Kind::Text:
            append_json_string(out, *text_field(m, i));
            break;
        case Kind::Flag:
            out += *flag_field(m, i) ? "true" : "false";
            break;
        case Kind::Count:
            out += fmt::format("{}", s.tidy_batch_chars);
            break;
    }
}

}  // namespace

Settings default_settings() {
    return Settings{};
}

int match_settings_field(std::string_view key) {
    for (size_t i = 0; i < kFieldNames.size(); ++i)
        if (kFieldNames[i] == key) return static_cast<int>(i);
    return -1;
}

std::optional<std::filesystem::path> settings_path() {
    auto dir = app_config_dir();
    if (!dir) return std::nullopt;
    return *dir / "settings.json";
}

Result<Settings> parse_settings(std::string_view text) {
    return Reader(text).read();
}

Settings load_settings() {
    const auto path = settings_path();
    if (!path) return default_settings();
    std::ifstream in(*path, std::ios::binary);
    if (!in) return default_settings();
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad() || !valid_utf8(bytes)) return default_settings();
    auto parsed = parse_settings(bytes);
    return parsed ? *parsed : default_settings();
}

std::string settings_file_text(const Settings& s) {
    std::string out = "{";
    for (int i = 0; i < kSettingsFieldCount; ++i) {
        out += i == 0 ? "\n  \"" : ",\n  \"";
        out += kFieldNames[static_cast<size_t>(i)];
        out += "\": ";
        append_field_value(out, s, i);
    }
    out += "\n}";
    return out;
}

std::string settings_compact_json(const Settings& s) {
    std::string out = "{";
    for (int i = 0; i < kSettingsFieldCount; ++i) {
        if (i) out.push_back(',');
        out.push_back('"');
        out += kFieldNames[static_cast<size_t>(i)];
        out += "\":";
        append_field_value(out, s, i);
    }
    out.push_back('}');
    return out;
}

Status save_settings(const Settings& s) {
    const auto path = settings_path();
    if (!path) return {};
    const auto dir = path->parent_path();
    if (!create_dirs(dir))
        return fail(fmt::format("cannot create {}: {}", dir.string(), std::strerror(errno)));

    // Written beside the file under a name of its own and renamed over it: a crash or a
    // full disk mid-save leaves the previous settings, never a truncated file, and two
    // saves at once cannot mix (the last rename wins).
    if (auto st = replace_file(*path, settings_file_text(s)); !st)
        return fail(std::strerror(st.error().err));
    return {};
}

Result<Settings> read_settings_arg(const nlohmann::json& value) {
    return parse_settings(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace murro
