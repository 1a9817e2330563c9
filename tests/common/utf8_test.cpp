/*
 * Checks the UTF-8 helpers against fixed cases. valid_utf8 must accept well-formed text, including
 * an embedded NUL, and reject overlong forms, surrogates, code points above U+10FFFF, cut-off
 * sequences and stray continuation bytes. repair_utf8 must leave valid text unchanged, replace bad
 * bytes with U+FFFD, and give output that valid_utf8 accepts. trim_unicode removes Unicode white
 * space from the ends only, and code_points decodes every sequence length to UTF-32.
 */
#include <gtest/gtest.h>

#include "common/utf8.h"

namespace murro {
namespace {

TEST(Utf8, Validity) {
    struct Case {
        std::string text;
        bool valid;
    };
    const std::vector<Case> cases = {
        {"plain", true},
        {"h\xc3\xa9", true},
        {"\xf0\x9f\x98\x80", true},
        {"\xc0\xaf", false},
        {"\xe0\x80\xaf", false},
        {"\xed\xa0\x80", false},      // overlong, surrogate
        {"\xf4\x90\x80\x80", false},  // above U+10FFFF
        {"\xc3", false},
        {"\x80", false},
        {std::string("a\0b", 3), true},
    };
    for (const auto& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << c.text;
}

TEST(Utf8, RepairReplacesEachMaximalInvalidSubpartOnce) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, out;
    };
    // A well-formed but cut-off prefix counts as one maximal subpart and gets one replacement.
    // Bytes that cannot start or continue any valid sequence at that point, such as C0, ED A0 or
    // F4 90, are each replaced on their own.
    const std::vector<Case> cases = {
        {"abc", "abc"},
        {"\xD7\xA9\xD7\x9C", "\xD7\xA9\xD7\x9C"},
        {"plain \xC3\xA9\xE2\x96\x81\xF0\x9F\x98\x80",
         "plain \xC3\xA9\xE2\x96\x81\xF0\x9F\x98\x80"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"a\xFF"
         "b",
         "a" + r + "b"},
        {"\xE2\x96", r},  // cut-off sequence: one replacement
        {"\xE2\x82", r},
        {"\xE2\x96x", r + "x"},
        {"\xC0\xAF", r + r},                  // overlong: each byte
        {"\xED\xA0\x80", r + r + r},          // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"\x80\xBF", r + r},                  // lone continuation bytes
        {"\xF0\x9F\x98", r},                  // cut-off four-byte sequence
    };
    for (const auto& c : cases) {
        EXPECT_EQ(repair_utf8(c.in), c.out) << c.in;
        // The repaired text is checked again with valid_utf8, so the two functions must agree on
        // what valid means.
        EXPECT_TRUE(valid_utf8(repair_utf8(c.in)));
    }
}

TEST(Utf8, TrimUsesUnicodeWhiteSpace) {
    EXPECT_EQ(trim_unicode("  key \n"), "key");
    EXPECT_EQ(trim_unicode("\u3000\u2003key\u00a0\u2029"), "key");
    EXPECT_EQ(trim_unicode("a b"), "a b");
    EXPECT_EQ(trim_unicode("\u200bkey"), "\u200bkey");  // zero-width space is not white space
    EXPECT_EQ(trim_unicode(" \t\r\n\v\f"), "");
}

TEST(Utf8, CodePointsOfEveryLength) {
    EXPECT_EQ(code_points(""), U"");
    // Holds one code point of each encoded length: 1, 2, 3 and 4 bytes.
    EXPECT_EQ(code_points("a\u00e9\u05e9\U0001F600"), U"a\u00e9\u05e9\U0001F600");
}

}  // namespace
}  // namespace murro
