#pragma once
// Posting work to the main loop without knowing what runs it. The windowing side
// installs its poster once at start-up (before any other thread posts); from then on
// any thread may post. Closures run on the main loop in the order they were posted.
#include <functional>

namespace murro::host {

using MainLoopPoster = void (*)(std::function<void()> fn);

// Installs the poster. A second call replaces the first (tests drive a loop of their
// own); call it before other threads start posting.
void install_main_loop(MainLoopPoster poster);

// Runs fn on the main loop, after everything posted before it. False when no main
// loop has been installed, in which case fn does not run.
bool post_to_main(std::function<void()> fn);

}  // namespace murro::host
