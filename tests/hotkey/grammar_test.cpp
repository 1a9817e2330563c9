// The hotkey text grammar and the key map, as tables.
#include <gtest/gtest.h>

#include <set>

#include "hotkey/keys.h"
#include "hotkey/spec.h"

namespace murro::hotkey {
namespace {

// One row of the grammar table. keys holds the expected codes in the order the text names them,
// with repeats dropped: "a+A" gives one 65. An empty keys marks the row as a failure, and error
// must then match the message exactly.
struct ParseCase {
    std::string text;
    bool double_tap;
    std::vector<uint32_t> keys;  // empty: an error is expected
    std::string error;
};

// The rows pin down several rules. Unicode spaces around the text are trimmed. Only ASCII letters
// change case. Aliases collapse to one code. Empty pieces between plus signs are skipped, so "Ctrl
// + + A" is two keys. F takes 1 to 24, with leading zeros allowed. The double tap matches only as
// the whole text, so "Double Ctrl" fails as a single unknown piece.
TEST(HotkeyGrammar, Table) {
    const ParseCase cases[] = {
        {"DoubleCtrl", true, {17}, ""},
        {" doublectrl ", true, {17}, ""},
        {"\u3000DOUBLECTRL\u00a0\t", true, {17}, ""},  // Unicode white space around it
        {"Double Ctrl", false, {}, "unknown key DOUBLE CTRL"},
        {"Double+Ctrl", false, {}, "unknown key DOUBLE"},
        {"ctrl+shift+a", false, {17, 16, 65}, ""},
        {"Ctrl + + A", false, {17, 65}, ""},
        {" ctrl + alt ", false, {17, 18}, ""},
        {"Ctrl+Control", false, {17}, ""},
        {"a+A", false, {65}, ""},
        {"F9", false, {120}, ""},
        {"f1", false, {112}, ""},
        {"F01", false, {112}, ""},
        {"F24", false, {135}, ""},
        {"F", false, {70}, ""},  // a lone F is the letter
        {"0+9", false, {48, 57}, ""},
        {"tab+enter+return", false, {9, 13}, ""},
        {"esc+escape+space", false, {27, 32}, ""},
        {"win+meta+super", false, {91}, ""},
        {"\u2003Alt\u2003+\u2003Space", false, {18, 32}, ""},
        {"A+B+C+D", false, {}, "Use 1 to 3 keys"},
        {"Ctrl+Q+W+E", false, {}, "Use 1 to 3 keys"},
        {"", false, {}, "Use 1 to 3 keys"},
        {"+", false, {}, "Use 1 to 3 keys"},
        {" + + ", false, {}, "Use 1 to 3 keys"},
        {"A+B+C+D+Foo", false, {}, "unknown key FOO"},  // the piece decides before the count
        {"F0", false, {}, "bad key F0"},
        {"F25", false, {}, "bad key F25"},
        {"F000", false, {}, "bad key F000"},
        {"F99999999999999999999999", false, {}, "bad key F99999999999999999999999"},
        {"F1A", false, {}, "unknown key F1A"},
        {"ctl", false, {}, "unknown key CTL"},
        {"Ctrl+ctl+F0", false, {}, "unknown key CTL"},  // the first bad piece decides
        {"Ctrl+F0+ctl", false, {}, "bad key F0"},
        {"ß+ctrl", false, {}, "unknown key ß"},     // only ASCII letters change case
        {"F１", false, {}, "unknown key F１"},      // a full-width digit is no digit
        {"A\xff", false, {}, "unknown key A\xff"},  // a stray byte is only named back
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // parse_hotkey returns a value-or-error result. A failing row compares only
        // error().message; a passing row compares both double_tap and the key list.
        auto got = parse_hotkey(c.text);
        if (c.keys.empty()) {
            // A failed ASSERT ends the whole test, not just this row, so error() is never read
            // from a successful result.
            ASSERT_FALSE(got.has_value());
            EXPECT_EQ(got.error().message, c.error);
        } else {
            // Streaming the message shows the parser's own reason when a row that should pass is
            // refused.
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(got->double_tap, c.double_tap);
            EXPECT_EQ(got->keys, c.keys);
        }
    }
}

TEST(HotkeyGrammar, KeyListForm) {
    // Each code is printed as two zero-padded hex digits: 17, 16, 65 become 11, 10, 41, 9 becomes
    // 09, and 135 becomes 87.
    EXPECT_EQ(format_key_list(std::vector<uint32_t>{17, 16, 65}), "[11, 10, 41]");
    EXPECT_EQ(format_key_list(std::vector<uint32_t>{9, 135}), "[09, 87]");
    EXPECT_EQ(format_key_list(std::vector<uint32_t>{}), "[]");
}

// Walks every 16-bit code, so the test proves two things: each listed code maps to its value, and
// every code outside the table maps to nothing.
TEST(HotkeyKeyMap, ExactlyTheHotkeyKeys) {
    // Several codes share a value: 29 and 97 give 17, 42 and 54 give 16, 56 and 100 give 18, and
    // 125 and 126 give 91. The {0, 0} row uses value 0 to mean that code 0 must map to nothing.
    const std::map<uint16_t, uint32_t> expected = {
        {1, 27},   {2, 49},   {3, 50},   {4, 51},   {5, 52},   {6, 53},   {7, 54},   {8, 55},
        {9, 56},   {10, 57},  {11, 48},  {15, 9},   {16, 81},  {17, 87},  {18, 69},  {19, 82},
        {20, 84},  {21, 89},  {22, 85},  {23, 73},  {24, 79},  {25, 80},  {28, 13},  {29, 17},
        {30, 65},  {31, 83},  {32, 68},  {33, 70},  {34, 71},  {35, 72},  {36, 74},  {37, 75},
        {38, 76},  {42, 16},  {44, 90},  {45, 88},  {46, 67},  {47, 86},  {48, 66},  {49, 78},
        {50, 77},  {54, 16},  {56, 18},  {57, 32},  {59, 112}, {60, 113}, {61, 114}, {62, 115},
        {63, 116}, {64, 117}, {65, 118}, {66, 119}, {67, 120}, {68, 121}, {87, 122}, {88, 123},
        {97, 17},  {100, 18}, {125, 91}, {126, 91}, {0, 0},
    };
    size_t mapped = 0;
    // The counter is 32-bit because a uint16_t would wrap after 0xffff and the loop would never
    // end.
    for (uint32_t code = 0; code <= 0xffff; ++code) {
        auto vk = vk_from_linux(static_cast<uint16_t>(code));
        auto it = expected.find(static_cast<uint16_t>(code));
        if (it == expected.end() || it->second == 0) {
            EXPECT_FALSE(vk.has_value()) << "code " << code;
        } else {
            ASSERT_TRUE(vk.has_value()) << "code " << code;
            EXPECT_EQ(*vk, it->second) << "code " << code;
            ++mapped;
        }
    }
    // The table has 61 rows; the {0, 0} row is not counted as mapped, which leaves 60.
    EXPECT_EQ(mapped, 60u);  // the table's rows; every other code is dropped
}

}  // namespace
}  // namespace murro::hotkey
