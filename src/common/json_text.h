#pragma once
// JSON text written by hand where the output must be byte-exact (the settings file,
// event payloads), and a strict reader for the replies of outside services.
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "common/error.h"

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

// Parses one JSON text. Beyond the reader's own errors, fails with "duplicate field
// `name`" when a member listed in unique_members occurs twice in the same object; the
// members are named by JSON-pointer-like paths ("/data/apiKey", "/clean"; "/*" steps
// through an array element). Values nested deeper than 256 levels are refused. Error
// texts carry no "[json.exception...]" prefix.
Result<nlohmann::ordered_json> parse_json_strict(std::string_view text,
                                                 const std::vector<std::string>& unique_members);

}  // namespace murro
