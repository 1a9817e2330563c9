/*
 * Checks, repairs, decodes and encodes UTF-8, and finds Unicode white space. repair_utf8 and
 * valid_utf8 each walk the bytes with their own lead-byte ranges. next_code_point does no checking
 * and relies on text already accepted by valid_utf8 or produced by repair_utf8; code_points and
 * trim_unicode are built on it.
 */
#include "common/utf8.h"

namespace murro {

std::string repair_utf8(std::string_view s) {
    static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(s.size());
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        size_t len = 0;
        // Narrowing only the second byte's range rejects overlong forms, surrogates and values
        // above U+10FFFF early. For example, E0 80 80 stops at 0x80 < 0xA0 and gives three
        // replacements: one for E0 and one for each lone 0x80.
        unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0) lo = 0xA0;  // overlong
            if (c == 0xED) hi = 0x9F;  // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0) lo = 0x90;  // overlong
            if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
        }
        // ok is the count of bytes consumed and is at least 1, so the loop always advances. A
        // cut-off E2 82 at the end reaches ok = 2 and gives one replacement. Lead bytes C0, C1 and
        // F5..FF, and stray continuation bytes, leave len at 0 and cost one replacement each.
        size_t ok = 1;
        if (len > 0) {
            while (ok < len && i + ok < s.size()) {
                const auto cc = static_cast<unsigned char>(s[i + ok]);
                const unsigned char l = ok == 1 ? lo : 0x80, h = ok == 1 ? hi : 0xBF;
                if (cc < l || cc > h) break;
                ++ok;
            }
        }
        if (len > 0 && ok == len) {
            out.append(s.substr(i, len));
        } else {
            out.append(kReplacement);
        }
        i += ok;
    }
    return out;
}

bool valid_utf8(std::string_view s) {
    size_t i = 0;
    const size_t n = s.size();
    while (i < n) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        char32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // The length check comes before any continuation byte is read, so a sequence cut off at
        // the end fails without reading past the view.
        if (len > n - i) return false;
        for (size_t k = 1; k < len; ++k) {
            const auto cc = static_cast<unsigned char>(s[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Two-byte overlong forms never get here because their leads (C0, C1) are already refused.
        // The decoded value covers the three- and four-byte cases and surrogates.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF)) {
            return false;
        }
        i += len;
    }
    return true;
}

bool is_unicode_space(char32_t c) {
    switch (c) {
        case 0x09:
        case 0x0A:
        case 0x0B:
        case 0x0C:
        case 0x0D:
        case 0x20:
        case 0x85:
        case 0xA0:
        case 0x1680:
        case 0x2028:
        case 0x2029:
        case 0x202F:
        case 0x205F:
        case 0x3000:
            return true;
        default:
            return c >= 0x2000 && c <= 0x200A;
    }
}

char32_t next_code_point(std::string_view s, size_t& pos) {
    const auto c = static_cast<unsigned char>(s[pos]);
    // The length comes from the lead byte alone and is clamped to the bytes left, so a truncated
    // tail never reads past the end.
    size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (len > s.size() - pos) len = s.size() - pos;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < len; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[pos + k]) & 0x3F);
    pos += len;
    return cp;
}

std::u32string code_points(std::string_view s) {
    std::u32string out;
    size_t pos = 0;
    while (pos < s.size()) out += next_code_point(s, pos);
    return out;
}

std::string trim_unicode(std::string_view s) {
    // A begin still equal to size means no non-space code point was seen. For empty or all-space
    // text, end stays 0 and the result is empty.
    size_t begin = s.size();
    size_t end = 0;
    size_t pos = 0;
    while (pos < s.size()) {
        const size_t at = pos;
        const char32_t cp = next_code_point(s, pos);
        if (!is_unicode_space(cp)) {
            if (begin == s.size()) begin = at;
            end = pos;
        }
    }
    if (begin >= end) return {};
    return std::string(s.substr(begin, end - begin));
}

void append_utf8(std::string& out, char32_t cp) {
    // For example, U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9.
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace murro
