#pragma once
// JSON text written by hand where the output must be byte-exact (the settings file,
// event payloads).
#include <string>
#include <string_view>

namespace murro {

// Appends text as a JSON string literal: quotes, backslash and the control characters
// escaped (\b \t \n \f \r by name, the others as \u00XX); every other byte as it is,
// so valid UTF-8 stays UTF-8.
void append_json_string(std::string& out, std::string_view text);

// The literal on its own.
std::string json_string(std::string_view text);

}  // namespace murro
