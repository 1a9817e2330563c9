#pragma once
// The hotkey text: "DoubleCtrl" (a double tap of Ctrl) or one to three key names joined
// by "+", such as "Ctrl+Shift+A" or "F9". Names are matched ignoring the case of ASCII
// letters; white space around the whole text and around each name does not count.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace murro::hotkey {

struct HotkeySpec {
    bool double_tap = false;
    std::vector<uint32_t> keys;  // 1 to 3 distinct virtual keys, in the order named

    bool operator==(const HotkeySpec&) const = default;
};

// Errors, with the name as looked up (trimmed, upper-cased): "unknown key CTL",
// "bad key F25" (F and a number outside 1..24), "Use 1 to 3 keys".
Result<HotkeySpec> parse_hotkey(std::string_view text);

// "[11, 10, 41]": each code in lower-case hexadecimal, at least two digits.
std::string format_key_list(const uint32_t* keys, size_t count);
inline std::string format_key_list(const std::vector<uint32_t>& keys) {
    return format_key_list(keys.data(), keys.size());
}

// The text with Unicode white space trimmed at both ends equals `word` ignoring the
// case of ASCII letters.
bool hotkey_text_is(std::string_view text, std::string_view word);

}  // namespace murro::hotkey
