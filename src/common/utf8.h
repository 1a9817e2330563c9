#pragma once
#include <string>
#include <string_view>

namespace murro {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text);

// The text with each invalid UTF-8 sequence replaced by one U+FFFD: the longest start
// of a valid sequence counts as one (so a cut-off character gives one replacement),
// any other bad byte gives one each. Valid text comes back unchanged.
std::string repair_utf8(std::string_view bytes);

// True for the code points with the Unicode White_Space property.
bool is_unicode_space(char32_t c);

// Removes leading and trailing Unicode White_Space from valid UTF-8 text.
std::string trim_unicode(std::string_view text);

// Appends the UTF-8 form of one scalar value.
void append_utf8(std::string& out, char32_t c);

// Decodes one code point at text[pos] (valid UTF-8 assumed); advances pos.
char32_t next_code_point(std::string_view text, size_t& pos);

// Splits valid UTF-8 into its code points.
std::u32string code_points(std::string_view text);

}  // namespace murro
