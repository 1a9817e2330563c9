#pragma once
// The page bridge's wire format, checked without GTK or WebKit: one JSON object per call,
// {kind: "invoke", cmd, args} (a program command) or {kind: "shell", op, args} (one of
// the shell's own operations). `args` is absent, null or an object.
#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace murro::shell {

// Deepest nesting of arrays and objects a call's arguments may have. Page arguments are
// a few levels deep; the bound keeps a hostile page from exhausting the main thread's
// stack in code that walks a value recursively.
inline constexpr size_t kMaxArgumentDepth = 64;

struct BridgeCall {
    enum class Kind { invoke, shell };
    Kind kind = Kind::invoke;
    std::string name;     // the command or the shell operation
    nlohmann::json args;  // always an object
};

// The call a message (its JSON text) makes, or the text its rejection carries:
// "malformed message", "call arguments must be an object" or
// "call arguments are nested too deeply".
Result<BridgeCall> check_bridge_message(std::string_view json_text);

// "Command {} not found". A NUL in the name shows as U+FFFD: the text travels to the page
// as a C string, and the name must not be cut there.
std::string command_not_found_text(std::string_view cmd);

}  // namespace murro::shell
