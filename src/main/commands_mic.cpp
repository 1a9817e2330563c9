// The microphone's command: mic_status probes the default input device in a child
// process (up to three times) and caches the answer for 1.5 s. It runs on the main
// thread, as the pages expect, and can hold the loop for the probes' deadlines.
#include "dictation/audio/mic_status.h"
#include "main/dispatcher.h"

namespace murro {

void register_mic_commands(Dispatcher& d, const CommandEnv&) {
    d.add("mic_status", RunOn::main, [](const CommandArgs& a) -> Result<ReplyValue> {
        auto force = a.optional_flag("force");
        if (!force) return std::unexpected(force.error());
        const MicStatus status = mic_status(*force);
        nlohmann::ordered_json reply;
        reply["ok"] = status.ok;
        reply["denied"] = status.denied;
        return reply;
    });
}

}  // namespace murro
