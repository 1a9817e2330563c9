#pragma once
// The async side of the command surface: work that waits on the network, a download
// or playback runs on a thread of its own and answers its reply when it ends.
// Threads are detached; a task still running at exit is simply cut off.
#include <cstddef>
#include <functional>
#include <string>

#include "common/error.h"

namespace murro::host {

// At most this many tasks run at once (downloads, sign-in, tour clips and the like).
inline constexpr size_t kMaxRunningTasks = 16;

// Starts fn on a new detached thread. Fails (with the reason), and fn does not run, when
// kMaxRunningTasks tasks are running or no thread can be started.
Status spawn_task(std::string name, std::function<void()> fn);

// Tasks started and not yet ended.
size_t running_task_count();

}  // namespace murro::host
