#include "common/json_text.h"

#include <optional>
#include <set>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace murro {

using ojson = nlohmann::ordered_json;

namespace {

// Service replies are a few levels deep. Copying or writing out a JSON value recurses
// once per level, so a value nested far deeper would overflow the stack of the thread
// using it.
constexpr size_t kMaxJsonDepth = 256;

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

void append_json_string(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    out.push_back('"');
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case 0x08:
                out += "\\b";
                break;
            case 0x09:
                out += "\\t";
                break;
            case 0x0A:
                out += "\\n";
                break;
            case 0x0C:
                out += "\\f";
                break;
            case 0x0D:
                out += "\\r";
                break;
            default:
                if (c < 0x20) {
                    out += "\\u00";
                    out.push_back(kHex[c >> 4]);
                    out.push_back(kHex[c & 0xF]);
                } else {
                    out.push_back(ch);
                }
        }
    }
    out.push_back('"');
}

std::string json_string(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    append_json_string(out, text);
    return out;
}

namespace {

template <class Json>
std::string kind_text(const Json& value) {
    switch (value.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return fmt::format("boolean `{}`", value.template get<bool>());
        case Json::value_t::number_integer:
        case Json::value_t::number_unsigned:
            return fmt::format("integer `{}`", value.dump());
        case Json::value_t::number_float:
            return fmt::format("floating point `{}`", value.dump());
        case Json::value_t::string:
            return fmt::format("string {}",
                               value.dump(-1, ' ', false, Json::error_handler_t::replace));
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

}  // namespace

std::string json_kind_text(const nlohmann::json& value) {
    return kind_text(value);
}

std::string json_kind_text(const nlohmann::ordered_json& value) {
    return kind_text(value);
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
                // Past the limit nothing is kept, neither a frame nor the value (the
                // reader then sends no end event for it): a reply of a few megabytes
                // nested a million deep would otherwise take hundreds of megabytes.
                if (too_deep || stack.size() >= kMaxJsonDepth) {
                    too_deep = true;
                    return false;
                }
                stack.push_back(Frame{event == E::object_start, child_path(), {}, {}});
                break;
            case E::key: {
                if (too_deep) break;
                Frame& f = stack.back();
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

}  // namespace murro
