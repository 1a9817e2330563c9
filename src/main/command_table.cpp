// The registration point of the IPC commands: one declaration and one call per
// subsystem. Each subsystem's commands live in src/main/commands_<area>.cpp (see
// dispatcher.h for how a command is written).
#include "main/dispatcher.h"

namespace murro {

void register_shell_commands(Dispatcher& d, const CommandEnv& env);
void register_models_commands(Dispatcher& d, const CommandEnv& env);
void register_mic_commands(Dispatcher& d, const CommandEnv& env);
void register_hotkey_commands(Dispatcher& d, const CommandEnv& env);
void register_auth_commands(Dispatcher& d, const CommandEnv& env);
void register_dictation_commands(Dispatcher& d, const CommandEnv& env);

void register_all_commands(Dispatcher& d, const CommandEnv& env) {
    register_shell_commands(d, env);
    register_models_commands(d, env);
    register_mic_commands(d, env);
    register_hotkey_commands(d, env);
    register_auth_commands(d, env);
    register_dictation_commands(d, env);
}

}  // namespace murro
