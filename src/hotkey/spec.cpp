/*
 * Turns hotkey texts into virtual-key lists. parse_hotkey first checks the whole trimmed text for
 * the DoubleCtrl word. Otherwise it splits the text on '+', then trims and upper-cases each piece
 * and hands it to lookup. lookup accepts single letters or digits, the named keys and F1 to F24.
 * trim falls back to ASCII white space when the text is not valid UTF-8.
 */
#include "hotkey/spec.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/utf8.h"

namespace murro::hotkey {
namespace {

bool is_ascii_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Unicode trimming needs decodable text; texts that reach us come from JSON or the
// settings reader and are valid UTF-8, but a stray byte must not crash the parser, so
// such a text is trimmed of ASCII white space only.
std::string trim(std::string_view s) {
    if (valid_utf8(s)) return trim_unicode(s);
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return std::string(s);
}

char ascii_upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return ascii_upper(x) == ascii_upper(y);
           });
}

struct Named {
    std::string_view name;
    uint32_t code;
};
constexpr Named kNames[] = {
    {"TAB", 9},      {"ENTER", 13}, {"RETURN", 13}, {"SHIFT", 16},  {"CTRL", 17},
    {"CONTROL", 17}, {"ALT", 18},   {"ESC", 27},    {"ESCAPE", 27}, {"SPACE", 32},
    {"WIN", 91},     {"META", 91},  {"SUPER", 91},
};

// Single letters and digits are their own ASCII codes ('A' is 65), which are also their virtual
// keys. F-keys map to 111 + n, so F9 gives 120 and F1 gives kVkF1, 112.
Result<uint32_t> lookup(const std::string& piece) {
    if (piece.size() == 1) {
        const char c = piece[0];
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return static_cast<uint32_t>(c);
    }
    for (const auto& n : kNames)
        if (piece == n.name) return n.code;
    if (piece.size() > 1 && piece[0] == 'F' &&
        std::all_of(piece.begin() + 1, piece.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        // Leading zeros are allowed ("F01"); a number too long to count is just bad.
        uint64_t n = 0;
        // huge stays set once n passes 1000, so a digit string long enough to overflow uint64_t is
        // still rejected. F0 and F25 fail the range test.
        bool huge = false;
        for (size_t i = 1; i < piece.size(); ++i) {
            n = n * 10 + static_cast<uint64_t>(piece[i] - '0');
            if (n > 1000) huge = true;
        }
        if (huge || n < 1 || n > 24) return fail("bad key " + piece);
        return static_cast<uint32_t>(111 + n);
    }
    return fail("unknown key " + piece);
}

}  // namespace

Result<HotkeySpec> parse_hotkey(std::string_view text) {
    if (ascii_iequal(trim(text), "DoubleCtrl")) return HotkeySpec{true, {17}};
    HotkeySpec spec;
    size_t start = 0;
    // The <= lets the piece after the last '+' (or the whole text when there is none) be read.
    // Empty pieces, as in "Ctrl++A", are skipped, and a repeated key is added once, so
    // "Ctrl+Control" gives one key.
    while (start <= text.size()) {
        size_t end = text.find('+', start);
        if (end == std::string_view::npos) end = text.size();
        std::string piece = trim(text.substr(start, end - start));
        start = end + 1;
        if (piece.empty()) continue;
        for (char& c : piece) c = ascii_upper(c);
        auto code = lookup(piece);
        if (!code) return std::unexpected(code.error());
        if (std::find(spec.keys.begin(), spec.keys.end(), *code) == spec.keys.end())
            spec.keys.push_back(*code);
    }
    if (spec.keys.empty() || spec.keys.size() > 3) return fail("Use 1 to 3 keys");
    return spec;
}

std::string format_key_list(const uint32_t* keys, size_t count) {
    std::string out = "[";
    for (size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        out += fmt::format("{:02x}", keys[i]);
    }
    out += ']';
    return out;
}

bool hotkey_text_is(std::string_view text, std::string_view word) {
    return ascii_iequal(trim(text), word);
}

}  // namespace murro::hotkey
