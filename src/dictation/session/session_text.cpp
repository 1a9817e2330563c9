#include "dictation/session/session_text.h"

#include "common/utf8.h"

namespace murro {

namespace {

bool closes_tightly(char c) {
    switch (c) {
        case '!':
        case '%':
        case ')':
        case ',':
        case '.':
        case ':':
        case ';':
        case '?':
        case ']':
            return true;
        default:
            return false;
    }
}

bool leading_junk(char32_t c) {
    return is_unicode_space(c) || c == U'!' || c == U',' || c == U'.' || c == U':' || c == U';' ||
           c == U'?';
}

}  // namespace

std::string tidy_spacing(std::string_view text) {
    // Every character the rules look at is ASCII, and no byte of a multi-byte UTF-8
    // sequence is ASCII, so working on bytes keeps every other character intact.
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        if (closes_tightly(c)) {
            while (!out.empty() && out.back() == ' ') out.pop_back();
            out.push_back(c);
        } else if (c == ' ') {
            if (out.empty() || out.back() != ' ') out.push_back(c);
        } else {
            out.push_back(c);
        }
    }
    return out;
}

std::string clean_transcript(std::string_view text) {
    const std::string valid = valid_utf8(text) ? std::string(text) : repair_utf8(text);
    const std::string trimmed = trim_unicode(valid);
    size_t pos = 0;
    while (pos < trimmed.size()) {
        size_t next = pos;
        if (!leading_junk(next_code_point(trimmed, next))) break;
        pos = next;
    }
    return tidy_spacing(std::string_view(trimmed).substr(pos));
}

}  // namespace murro
