#pragma once
// The async side of the command surface: work that waits on the network, a download
// or playback runs on a thread of its own and answers its reply when it ends.
// Threads are detached; a task still running at exit is simply cut off.
#include <functional>
#include <string>

#include "common/error.h"

namespace murro::host {

// Starts fn on a new detached thread. Fails (with the reason) only when no thread can
// be started, in which case fn does not run.
Status spawn_task(std::string name, std::function<void()> fn);

}  // namespace murro::host
