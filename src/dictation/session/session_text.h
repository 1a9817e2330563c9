#pragma once
// Turning the recogniser's running text into what is typed: white space and leading
// punctuation trimmed, no space before closing punctuation, no doubled spaces.
#include <string>
#include <string_view>

namespace murro {

// Trims Unicode white space, drops leading white space and ! , . : ; ? (a chunk that
// starts an utterance often begins with the previous sentence's punctuation), then
// tidy_spacing. ' hello , world  .' -> 'hello, world.'; '..., so' -> 'so'.
std::string clean_transcript(std::string_view text);

// No ASCII space before ! % ) , . : ; ? ], and never two ASCII spaces in a row. Other
// white space (a no-break space before a comma, say) is kept as it is.
std::string tidy_spacing(std::string_view text);

}  // namespace murro
