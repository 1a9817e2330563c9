#include "host/tasks.h"

#include <pthread.h>

#include <atomic>
#include <utility>

#include <fmt/format.h>

#include "common/thread.h"

namespace murro::host {
namespace {

std::atomic<size_t> running_tasks{0};

}  // namespace

size_t running_task_count() {
    return running_tasks.load(std::memory_order_acquire);
}

Status spawn_task(std::string name, std::function<void()> fn) {
    // A page that starts tasks faster than they end (a tour clip at every click) must
    // not get a thread each: past the bound the task is refused, not queued.
    size_t now = running_tasks.load(std::memory_order_relaxed);
    do {
        if (now >= kMaxRunningTasks)
            return fail(fmt::format("cannot start task {}: {} tasks are already running", name,
                                    kMaxRunningTasks));
    } while (!running_tasks.compare_exchange_weak(now, now + 1, std::memory_order_acq_rel));
    std::string error_name = name;
    const Status started =
        start_detached_thread([name = std::move(name), fn = std::move(fn)]() mutable {
            // Thread names are limited to 15 bytes; the name only helps debuggers.
            pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
            {
                auto run = std::move(fn);
                run();
            }  // what the task held is released before its place is given back
            running_tasks.fetch_sub(1, std::memory_order_acq_rel);
        });
    if (!started) {
        running_tasks.fetch_sub(1, std::memory_order_acq_rel);
        return fail(fmt::format("cannot start task {}: {}", error_name, started.error().message));
    }
    return {};
}

}  // namespace murro::host
