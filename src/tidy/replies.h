#pragma once
// The texts of the web service's chat requests and the readers of its replies. Pure
// functions of their inputs: no I/O, safe on any thread, and fed outside input (the
// readers are fuzzed).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace murro {

// The built-in rewrite instruction, used when the user's tidy_prompt is empty or blank
// and offered to the page as the default of its instruction box.
std::string_view default_tidy_prompt();

// The chat request body: {"flowId":...,"state":"","userInput":...}, compact, keys in
// byte order. Invalid UTF-8 in the input is replaced by U+FFFD, so this never throws.
std::string chat_request_body(std::string_view flow_id, std::string_view user_input);

// "{text}\n\n[Rewrite instruction: {instruction}]", the instruction being the trimmed
// tidy_prompt or, when that is empty, the built-in one.
std::string tidy_user_input(std::string_view text, std::string_view tidy_prompt);

// "Target language: {target}\n\nText:\n{text}".
std::string translate_user_input(std::string_view target, std::string_view text);

// The text of the newest message that has one: visited from the last element, each
// element's first present member among text, content and message counts, and only a
// string value yields a text.
std::optional<std::string> reply_text_field(const nlohmann::ordered_json& messages);

// data.messages of a flow reply, read by reply_text_field; none when any step is missing.
std::optional<std::string> flow_reply_text(const nlohmann::ordered_json& reply);

// The tidy flow's answer: {"clean": "...", "tone": "..."} or ["clean", "tone"].
struct Tidied {
    std::string clean;
    std::string tone;  // "" when absent
};
Result<Tidied> parse_tidied(std::string_view text);

// True when a reply text is a refusal: empty after trimming, or beginning (ASCII case
// ignored, within its first 64 characters) with "error:" or "sorry — i don't have
// information" (em dash or hyphen-minus).
bool is_refusal(std::string_view text);

// "translate flow returned an error reply: {reply}".
Error translate_reply_error(std::string_view reply);

}  // namespace murro
