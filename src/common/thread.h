#pragma once
// Threads of ours start here (the one that needs a stack of a chosen size calls
// pthread_create itself). A system out of threads or address space refuses one; that
// is an error the caller handles like any other set-up failure, never an exception that
// ends the process.
//
//   auto worker = start_thread([] { ... });   // joinable: the caller joins or detaches
//   if (!worker) return fail(fmt::format("cannot start X: {}", worker.error().message));
//   Status st = start_detached_thread(&listen, std::move(device));
//
// When an error comes back the body has not run and never will; its arguments were
// consumed (moved into the refused thread's state and dropped).
#include <exception>
#include <thread>
#include <utility>

#include "common/error.h"

namespace murro {

template <class F, class... Args>
Result<std::thread> start_thread(F&& body, Args&&... args) {
    try {
        return std::thread(std::forward<F>(body), std::forward<Args>(args)...);
    } catch (const std::exception& e) {
        // std::system_error (EAGAIN) when the system has no thread to give, bad_alloc
        // when not even the thread's bookkeeping fits.
        return fail(e.what());
    }
}

template <class F, class... Args>
Status start_detached_thread(F&& body, Args&&... args) {
    auto thread = start_thread(std::forward<F>(body), std::forward<Args>(args)...);
    if (!thread) return std::unexpected(thread.error());
    thread->detach();
    return {};
}

}  // namespace murro
