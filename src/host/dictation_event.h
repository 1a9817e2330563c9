#pragma once
// The "dictation" event: the one channel through which the program tells the pages
// (the overlay and the indicator) what the dictation is doing. Written here, below both
// the session and the text services, which each send some of its states.
#include <optional>
#include <string>
#include <string_view>

#include "host/application.h"

namespace murro {

// States: "starting", "listening", "translating", "tidying", "tidied" (with a tone),
// "idle" and "error" (with a message and a code: "model", "mic" or "session").
struct DictationEvent {
    std::string state;
    std::optional<std::string> tone;
    std::optional<std::string> message;
    std::optional<std::string> code;
};

// {"state":..,"tone":..,"message":..,"code":..} in this order; absent fields are left
// out (never null); texts that are not UTF-8 are repaired.
std::string dictation_event_json(const DictationEvent& event);

// An event with a state and no other field.
DictationEvent dictation_state_event(std::string_view state);

// An "error" event with its code and a copy of the message.
DictationEvent dictation_error_payload(std::string_view code, std::string_view message);

// Emits the event as "dictation" to every window. Events from every thread, the main
// thread included, go through the main loop's one queue, so they arrive in the order
// they were emitted.
void emit_dictation(host::App& app, const DictationEvent& event);

}  // namespace murro
