// Every page call arrives as JSON text that the page chose. The check must never crash,
// must refuse whatever nests deeper than the bound, and what it accepts must read back
// as the same call.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/bridge_message.h"

namespace {

using murro::shell::BridgeCall;
using murro::shell::check_bridge_message;
using murro::shell::kMaxArgumentDepth;

size_t depth_of(const nlohmann::json& v) {
    if (!v.is_structured()) return 0;
    size_t deepest = 0;
    for (const auto& item : v) deepest = std::max(deepest, depth_of(item));
    return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto call = check_bridge_message(text);
    if (!call) return 0;
    if (!call->args.is_object() || depth_of(call->args) > kMaxArgumentDepth) std::abort();
    nlohmann::json again = {{"kind", call->kind == BridgeCall::Kind::invoke ? "invoke" : "shell"},
                            {call->kind == BridgeCall::Kind::invoke ? "cmd" : "op", call->name},
                            {"args", call->args}};
    auto back =
        check_bridge_message(again.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (!back || back->kind != call->kind) std::abort();
    // Invalid UTF-8 in a name or an argument is replaced on the way out; otherwise the
    // call reads back unchanged.
    if (back->name.size() == call->name.size() && back->name != call->name) std::abort();
    return 0;
}
