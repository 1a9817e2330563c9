#pragma once
// Events to the pages: a name ("dictation", "model-progress", ...) and a JSON payload,
// delivered to every window in the order they were emitted. Subsystems take an EmitFn
// rather than the App, so they can be driven by a test without windows.
#include <functional>
#include <string>
#include <string_view>

namespace murro::host {

using EmitFn = std::function<void(std::string_view event, std::string payload_json)>;

}  // namespace murro::host
