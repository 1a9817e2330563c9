#include "host/tasks.h"

#include <pthread.h>

#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace murro::host {
namespace {

struct TaskStart {
    std::string name;
    std::function<void()> fn;
};

void* task_main(void* arg) {
    std::unique_ptr<TaskStart> start(static_cast<TaskStart*>(arg));
    // Thread names are limited to 15 bytes; the name only helps debuggers.
    std::string short_name = start->name.substr(0, 15);
    pthread_setname_np(pthread_self(), short_name.c_str());
    start->fn();
    return nullptr;
}

}  // namespace

Status spawn_task(std::string name, std::function<void()> fn) {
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
        return fail(std::move(what));
    }
    return {};
}

}  // namespace murro::host
