/*
 * Checks the page bridge's JSON messages before anything acts on them. A bracket count bounds the
 * nesting first, then the text is parsed without exceptions, the kind picks which key names the
 * call, and `args` becomes an object. It also builds the error text for an unknown command.
 */
#include "shell/bridge_message.h"

#include <fmt/format.h>

namespace murro::shell {
namespace {

using json = nlohmann::json;

// The deepest nesting of arrays and objects in JSON text, counted without parsing, so a
// value too deep is refused before anything recursive sees it. Brackets inside strings
// do not count.
size_t nesting_depth(std::string_view text) {
    // `depth` is the current count of open brackets and `deepest` its highest value. For example,
    // {"a":[1,{"b":"]"}]} gives 3, and the "]" inside the string is skipped.
    size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            // A backslash only marks the next character, so \" keeps the string open and \\"
            // closes it.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
            continue;
        }
        switch (c) {
            case '"':
                in_string = true;
                break;
            case '[':
            case '{':
                deepest = std::max(deepest, ++depth);
                break;
            case ']':
            case '}':
                // A closer with no opener is not counted below zero. Such text then fails to parse
                // in check_bridge_message.
                if (depth > 0) --depth;
                break;
            default:
                break;
        }
    }
    return deepest;
}

}  // namespace

Result<BridgeCall> check_bridge_message(std::string_view json_text) {
    // The message itself is one level above its arguments.
    if (nesting_depth(json_text) > kMaxArgumentDepth + 1)
        return fail("call arguments are nested too deeply");
    // With exceptions off, bad text parses to a discarded value. That value is not an object, so
    // it is rejected as malformed.
    json message = json::parse(json_text, nullptr, false);
    if (!message.is_object()) return fail("malformed message");
    auto kind = message.find("kind");
    if (kind == message.end() || !kind->is_string()) return fail("malformed message");

    BridgeCall call;
    const auto& k = kind->get_ref<const std::string&>();
    const char* name_key = nullptr;
    if (k == "invoke") {
        call.kind = BridgeCall::Kind::invoke;
        name_key = "cmd";
    } else if (k == "shell") {
        call.kind = BridgeCall::Kind::shell;
        name_key = "op";
    }

    // `args` is checked before the kind is known to be valid. A message of unknown kind with
    // non-object args is therefore rejected for its arguments, not as malformed.
    auto args = message.find("args");
    if (args == message.end() || args->is_null())
        call.args = json::object();
    else if (args->is_object())
        call.args = std::move(*args);  // moved, never copied: arguments can be large
    else
        return fail("call arguments must be an object");

    // A kind other than "invoke" or "shell" leaves no key for the name.
    if (!name_key) return fail("malformed message");
    auto name = message.find(name_key);
    if (name == message.end() || !name->is_string()) return fail("malformed message");
    // The name is moved out of the parsed message, which is dropped on return.
    call.name = std::move(name->get_ref<std::string&>());
    return call;
}

// The reserve is only a lower bound: each NUL becomes three bytes.
std::string command_not_found_text(std::string_view cmd) {
    std::string shown;
    shown.reserve(cmd.size());
    for (char c : cmd) {
        if (c == '\0')
            shown += "\xEF\xBF\xBD";
        else
            shown += c;
    }
    return fmt::format("Command {} not found", shown);
}

}  // namespace murro::shell
