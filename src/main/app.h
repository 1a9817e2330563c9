#pragma once
// The dictation application: builds the shell in its fixed order and runs the GTK
// main loop until an exit request. The diagnostic modes are handled before this.
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "host/application.h"
#include "shell/assets.h"

namespace murro::shell {
class Shell;
}

namespace murro {

// Exit codes of an application run.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 101;

// Runs the application with its pages; returns the process's exit code (0 after an
// exit request or a hand-over to the running instance, 101 when the shell cannot be
// built or run).
int run_application(const std::vector<std::string>& args, const shell::AssetTable& pages);

// The setup step, run once on the main thread when the main loop starts.
Status setup_app(shell::Shell& shell, const std::vector<std::string>& args);

// Main thread: ends the application (code 0) once a dictation under way has finished.
// It is stopped as the hotkey stops it, and the main loop ends when every session has
// typed its tail, written its WAV file and flushed, or after a bounded wait. Logs
// "exit: <why>". A second call ends at once.
void end_after_dictation(host::App& app, std::string_view why);

// A later launch's arguments arrived (on the single-instance thread).
void on_second_instance(const std::vector<std::string>& argv, const std::string& cwd);

}  // namespace murro
