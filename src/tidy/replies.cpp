#include "tidy/replies.h"

#include <set>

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

// Replies are a few levels deep. Copying or writing out a JSON value recurses once per
// level, so a reply nested far deeper would overflow the stack of the thread using it.
constexpr size_t kMaxJsonDepth = 256;

constexpr std::string_view kRefusalPrefixes[] = {
    "error:",
    "sorry \u2014 i don't have information",
    "sorry - i don't have information",
};

// nlohmann's texts start with "[json.exception.parse_error.101] "; the page and the log
// are better off without the tag.
std::string reader_text(const std::exception& e) {
    std::string_view what = e.what();
    if (what.starts_with("[json.exception.")) {
        const auto close = what.find("] ");
        if (close != std::string_view::npos) what.remove_prefix(close + 2);
    }
    return std::string(what);
}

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
    std::string instruction = valid_utf8(tidy_prompt) ? trim_unicode(tidy_prompt) : "";
    if (instruction.empty()) instruction = std::string(kDefaultTidyPrompt);
    return fmt::format("{}\n\n[Rewrite instruction: {}]", text, instruction);
}

std::string translate_user_input(std::string_view target, std::string_view text) {
    return fmt::format("Target language: {}\n\nText:\n{}", target, text);
}

std::optional<std::string> reply_text_field(const ojson& messages) {
    if (!messages.is_array()) return std::nullopt;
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

Result<ojson> parse_json_strict(std::string_view text,
                                const std::vector<std::string>& unique_members) {
    struct Frame {
        bool object = false;
        std::string path;
        std::set<std::string> keys;
        std::string last_key;
    };
    std::vector<Frame> stack;
    std::optional<std::string> duplicate;
    bool too_deep = false;
    const auto child_path = [&]() -> std::string {
        if (stack.empty()) return "";
        const Frame& f = stack.back();
        return f.object ? f.path + "/" + f.last_key : f.path + "/*";
    };
    const ojson::parser_callback_t watch = [&](int, ojson::parse_event_t event, ojson& parsed) {
        using E = ojson::parse_event_t;
        switch (event) {
            case E::object_start:
            case E::array_start:
                // Past the limit no path is kept: paths grow with the depth, and a reply
                // nested a million deep would otherwise take memory by the square.
                if (stack.size() >= kMaxJsonDepth) too_deep = true;
                stack.push_back(Frame{
                    event == E::object_start, too_deep ? std::string() : child_path(), {}, {}});
                break;
            case E::key: {
                Frame& f = stack.back();
                if (too_deep) break;
                f.last_key = parsed.get<std::string>();
                if (!f.keys.insert(f.last_key).second && !duplicate) {
                    const std::string path = f.path + "/" + f.last_key;
                    for (const auto& m : unique_members)
                        if (m == path) duplicate = f.last_key;
                }
                break;
            }
            case E::object_end:
            case E::array_end:
                if (!stack.empty()) stack.pop_back();
                break;
            default:
                break;
        }
        return true;
    };
    // The reader would skip a byte-order mark; a reply is JSON and nothing else.
    if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
    try {
        ojson value = ojson::parse(text.begin(), text.end(), watch);
        if (too_deep) return fail(fmt::format("nested deeper than {} levels", kMaxJsonDepth));
        if (duplicate) return fail(fmt::format("duplicate field `{}`", *duplicate));
        return value;
    } catch (const ojson::exception& e) {
        return fail(reader_text(e));
    }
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
    for (const auto prefix : kRefusalPrefixes)
        if (std::string_view(window).starts_with(prefix)) return true;
    return false;
}

Error translate_reply_error(std::string_view reply) {
    return Error{fmt::format("translate flow returned an error reply: {}", reply)};
}

}  // namespace murro
