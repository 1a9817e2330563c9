/*
 * Keeps one global poster; install_main_loop publishes it and post_to_main forwards each closure
 * to it.
 */
#include "host/main_loop.h"

#include <atomic>

namespace murro::host {
namespace {
std::atomic<MainLoopPoster> g_poster{nullptr};
}

void install_main_loop(MainLoopPoster poster) {
    g_poster.store(poster, std::memory_order_release);
}

bool post_to_main(std::function<void()> fn) {
    const MainLoopPoster poster = g_poster.load(std::memory_order_acquire);
    // Nothing installed: fn is dropped unrun.
    if (!poster) return false;
    poster(std::move(fn));
    return true;
}

}  // namespace murro::host
