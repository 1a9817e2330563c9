#include "hotkey/keys.h"

#include <array>

namespace murro::hotkey {
namespace {

// Indexed by Linux key code; 0 means "not a hotkey key". Codes from 127 up are all
// outside the map.
constexpr std::array<uint8_t, 127> make_table() {
    std::array<uint8_t, 127> t{};
    t[1] = 27;  // Esc
    for (int i = 0; i < 9; ++i) t[2 + i] = static_cast<uint8_t>('1' + i);
    t[11] = '0';
    t[15] = 9;  // Tab
    constexpr char row1[] = "QWERTYUIOP";
    for (int i = 0; i < 10; ++i) t[16 + i] = static_cast<uint8_t>(row1[i]);
    t[28] = 13;  // Enter
    t[29] = 17;  // left Ctrl
    constexpr char row2[] = "ASDFGHJKL";
    for (int i = 0; i < 9; ++i) t[30 + i] = static_cast<uint8_t>(row2[i]);
    t[42] = 16;  // left Shift
    constexpr char row3[] = "ZXCVBNM";
    for (int i = 0; i < 7; ++i) t[44 + i] = static_cast<uint8_t>(row3[i]);
    t[54] = 16;                                                              // right Shift
    t[56] = 18;                                                              // left Alt
    t[57] = 32;                                                              // Space
    for (int i = 0; i < 10; ++i) t[59 + i] = static_cast<uint8_t>(112 + i);  // F1..F10
    t[87] = 122;                                                             // F11
    t[88] = 123;                                                             // F12
    t[97] = 17;                                                              // right Ctrl
    t[100] = 18;                                                             // right Alt
    t[125] = 91;                                                             // left Meta
    t[126] = 91;                                                             // right Meta
    return t;
}

constexpr auto kTable = make_table();

}  // namespace

std::optional<uint32_t> vk_from_linux(uint16_t code) {
    if (code >= kTable.size() || kTable[code] == 0) return std::nullopt;
    return kTable[code];
}

}  // namespace murro::hotkey
