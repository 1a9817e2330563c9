// The dictation commands: start or stop from the overlay's button, and whether a
// dictation is recording. Problems of a start reach the page only as "dictation" events.
#include "dictation/session/session_control.h"
#include "main/dispatcher.h"

namespace murro {

using json = nlohmann::json;

void register_dictation_commands(Dispatcher& d, const CommandEnv& env) {
    host::App* app = env.app;
    d.add("dictation_toggle", RunOn::main, [app](const CommandArgs&) -> Result<ReplyValue> {
        if (app) toggle_dictation(session_control(), *app);
        return json(nullptr);
    });
    d.add("dictation_running", RunOn::main, [](const CommandArgs&) -> Result<ReplyValue> {
        return json(is_recording(session_control()));
    });
}

// A running dictation restarts so that it picks up settings just saved.
void restart_dictation_if_running(host::App* app) {
    if (app) restart_dictation_if_recording(session_control(), *app);
}

}  // namespace murro
