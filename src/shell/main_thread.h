#pragma once
// The GTK main thread owns every window and every WebKit object. Other threads reach
// them only by posting closures here: one FIFO queue, drained on the main loop, so
// closures (and the page events they carry) run in the order they were posted.
//
// Thread safety: post() and call() may be used from any thread once install() has run
// on the main thread.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace murro::shell {

class MainThread {
  public:
    // Binds the queue to the calling thread's default main context and installs post()
    // as the application layer's main-loop poster. Call once, on the thread that will
    // run the GTK main loop, before any other thread posts.
    static void install();

    static bool is_main();

    // Runs fn on the main loop, after everything posted before it.
    static void post(std::function<void()> fn);

    // Runs fn on the main loop and waits for it (at once when already on the main
    // thread). Gives up after the timeout, so a busy loop cannot hang the caller; the
    // closure then still runs later, but its result is dropped. False on timeout.
    static bool call(std::function<void()> fn,
                     std::chrono::milliseconds timeout = std::chrono::seconds(5));

    // Runs everything queued so far (tests drive the loop themselves).
    static void drain();
};

// call() for a closure with a value; none when the main loop did not answer in time.
template <class T>
std::optional<T> call_on_main(std::function<T()> fn,
                              std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    struct Box {
        std::optional<T> value;
    };
    auto box = std::make_shared<Box>();
    const bool done = MainThread::call([box, fn = std::move(fn)] { box->value = fn(); }, timeout);
    if (!done) return std::nullopt;
    return std::move(box->value);
}

}  // namespace murro::shell
