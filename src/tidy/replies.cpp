/*
 * Builds the request bodies and user inputs for the tidy and translate flows, and reads the
 * service's replies. flow_reply_text walks data.messages from the newest element to find a text,
 * parse_tidied turns that text into a clean text and a tone, and is_refusal spots answers that
 * carry no result. Every function works only on its arguments and a few fixed strings, so there is
 * no shared state and no required call order.
 */
#include "tidy/replies.h"

#include <fmt/format.h>

#include "common/json_text.h"
#include "common/utf8.h"

namespace murro {

using ojson = nlohmann::ordered_json;

namespace {

constexpr std::string_view kDefaultTidyPrompt =
    "Rewrite this dictated speech as clean, natural writing: drop filler and false starts, fix "
    "grammar and punctuation. Keep my meaning, tone, and language exactly. Don't translate, add, "
    "answer, or over-formalise.";

// These are compared with the lowercased start of a reply, so each entry must be written in
// lowercase; the two sorry entries differ only in their dash.
constexpr std::string_view kRefusalPrefixes[] = {
    "error:",
    "sorry \u2014 i don't have information",
    "sorry - i don't have information",
};

}  // namespace

std::string_view default_tidy_prompt() {
    return kDefaultTidyPrompt;
}

std::string chat_request_body(std::string_view flow_id, std::string_view user_input) {
    // Written by hand so the key order (byte order) is fixed whatever the JSON library does.
    // Dictated text may hold invalid UTF-8 (a cut-off character): it goes as U+FFFD.
    std::string out = "{\"flowId\":";
    out += json_string(repair_utf8(flow_id));
    out += ",\"state\":\"\",\"userInput\":";
    out += json_string(repair_utf8(user_input));
    out += '}';
    return out;
}

std::string tidy_user_input(std::string_view text, std::string_view tidy_prompt) {
    // A prompt that is not valid UTF-8, or is blank after trimming, falls back to the built-in
    // instruction; for example "   " trims to "" and the default is used.
    std::string instruction = valid_utf8(tidy_prompt) ? trim_unicode(tidy_prompt) : "";
    if (instruction.empty()) instruction = std::string(kDefaultTidyPrompt);
    return fmt::format("{}\n\n[Rewrite instruction: {}]", text, instruction);
}

std::string translate_user_input(std::string_view target, std::string_view text) {
    return fmt::format("Target language: {}\n\nText:\n{}", target, text);
}

std::optional<std::string> reply_text_field(const ojson& messages) {
    if (!messages.is_array()) return std::nullopt;
    // Scanning from the back yields the newest message's text. An element like {"text": 5,
    // "content": "hi"} yields nothing, because text is present but not a string, and the scan
    // moves on to the element before it.
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        if (!it->is_object()) continue;
        for (const char* key : {"text", "content", "message"}) {
            const auto member = it->find(key);
            if (member == it->end()) continue;
            if (member->is_string()) return member->get<std::string>();
            break;  // the first present member decides for this element
        }
    }
    return std::nullopt;
}

std::optional<std::string> flow_reply_text(const ojson& reply) {
    if (!reply.is_object()) return std::nullopt;
    const auto data = reply.find("data");
    if (data == reply.end() || !data->is_object()) return std::nullopt;
    const auto messages = data->find("messages");
    if (messages == data->end() || !messages->is_array()) return std::nullopt;
    return reply_text_field(*messages);
}

Result<Tidied> parse_tidied(std::string_view text) {
    auto value = parse_json_strict(text, {"/clean", "/tone"});
    if (!value) return std::unexpected(value.error());
    const auto expected_string = [](const ojson& v) {
        return fail(fmt::format("invalid type: {}, expected a string", json_kind_text(v)));
    };
    Tidied out;
    if (value->is_object()) {
        const auto clean = value->find("clean");
        // clean is required and tone is optional; no other member is looked at.
        if (clean == value->end()) return fail("missing field `clean`");
        if (!clean->is_string()) return expected_string(*clean);
        out.clean = clean->get<std::string>();
        const auto tone = value->find("tone");
        if (tone != value->end()) {
            if (!tone->is_string()) return expected_string(*tone);
            out.tone = tone->get<std::string>();
        }
        return out;
    }
    if (value->is_array()) {
        // An array gives clean from element 0 and tone from element 1 when there is one: ["a"]
        // yields clean "a" with tone "", while [] and ["a","b","c"] fail.
        if (value->empty()) return fail("invalid length 0, expected struct Tidied with 2 elements");
        if (value->size() > 2) return fail("trailing characters: more than two elements");
        for (const auto& element : *value)
            if (!element.is_string()) return expected_string(element);
        out.clean = (*value)[0].get<std::string>();
        if (value->size() == 2) out.tone = (*value)[1].get<std::string>();
        return out;
    }
    return fail(fmt::format("invalid type: {}, expected struct Tidied", json_kind_text(*value)));
}

bool is_refusal(std::string_view text) {
    // Reply texts come from parsed JSON and are valid UTF-8; anything else is no answer.
    if (!valid_utf8(text)) return true;
    const std::string trimmed = trim_unicode(text);
    if (trimmed.empty()) return true;
    std::string window;
    size_t pos = 0;
    for (int n = 0; n < 64 && pos < trimmed.size(); ++n) {
        const size_t start = pos;
        next_code_point(trimmed, pos);
        for (size_t i = start; i < pos; ++i) {
            char c = trimmed[i];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            window.push_back(c);
        }
    }
    // A prefix counts only at the very start of the trimmed text, so a marker that appears later
    // in a reply does not make it a refusal.
    for (const auto prefix : kRefusalPrefixes)
        if (std::string_view(window).starts_with(prefix)) return true;
    return false;
}

Error translate_reply_error(std::string_view reply) {
    return Error{fmt::format("translate flow returned an error reply: {}", reply)};
}

}  // namespace murro
