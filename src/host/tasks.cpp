#include "host/tasks.h"

#include <pthread.h>

#include <atomic>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace murro::host {
namespace {

std::atomic<size_t> running_tasks{0};

struct TaskStart {
    std::string name;
    std::function<void()> fn;
};

void* task_main(void* arg) {
    {
        std::unique_ptr<TaskStart> start(static_cast<TaskStart*>(arg));
        // Thread names are limited to 15 bytes; the name only helps debuggers.
        std::string short_name = start->name.substr(0, 15);
        pthread_setname_np(pthread_self(), short_name.c_str());
        start->fn();
    }  // what the task held is released before its place is given back
    running_tasks.fetch_sub(1, std::memory_order_acq_rel);
    return nullptr;
}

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
    auto* start = new TaskStart{std::move(name), std::move(fn)};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    const int rc = pthread_create(&thread, &attr, task_main, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        std::string what = fmt::format("cannot start task {}: {}", start->name, std::strerror(rc));
        delete start;
        running_tasks.fetch_sub(1, std::memory_order_acq_rel);
        return fail(std::move(what));
    }
    return {};
}

}  // namespace murro::host
