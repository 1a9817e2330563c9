#pragma once
// JSON text written by hand where the output must be byte-exact (the settings file,
// event payloads).
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace murro {

// Appends text as a JSON string literal: quotes, backslash and the control characters
// escaped (\b \t \n \f \r by name, the others as \u00XX); every other byte as it is,
// so valid UTF-8 stays UTF-8.
void append_json_string(std::string& out, std::string_view text);

// The literal on its own.
std::string json_string(std::string_view text);

// "string \"abc\"", "integer `5`", "null", "sequence", "map"... for type errors, as in
// "invalid type: integer `5`, expected a string".
std::string json_kind_text(const nlohmann::json& value);
std::string json_kind_text(const nlohmann::ordered_json& value);

}  // namespace murro
