/*
 * Builds a dictation event's JSON text by hand and emits it as "dictation"; the state always comes
 * first, then tone, message and code, each only when set, and every string is UTF-8 repaired
 * before escaping.
 */
#include "host/dictation_event.h"

#include "common/json_text.h"
#include "common/utf8.h"

namespace murro {

std::string dictation_event_json(const DictationEvent& e) {
    std::string out = "{\"state\":";
    append_json_string(out, repair_utf8(e.state));
    // An absent optional adds nothing, so no key ever carries null.
    auto field = [&](std::string_view key, const std::optional<std::string>& value) {
        if (!value) return;
        out += ",\"";
        out += key;
        out += "\":";
        append_json_string(out, repair_utf8(*value));
    };
    field("tone", e.tone);
    field("message", e.message);
    field("code", e.code);
    out += '}';
    return out;
}

DictationEvent dictation_state_event(std::string_view state) {
    DictationEvent e;
    e.state = state;
    return e;
}

DictationEvent dictation_error_payload(std::string_view code, std::string_view message) {
    return DictationEvent{"error", std::nullopt, std::string(message), std::string(code)};
}

void emit_dictation(host::App& app, const DictationEvent& event) {
    app.emit("dictation", dictation_event_json(event));
}

}  // namespace murro
