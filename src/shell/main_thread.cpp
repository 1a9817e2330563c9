#include "shell/main_thread.h"

#include <glib.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

#include "host/main_loop.h"
#include "shell/gobject_ptr.h"

namespace murro::shell {
namespace {

struct Queue {
    std::mutex mu;
    std::deque<std::function<void()>> items;
    bool scheduled = false;  // an idle source is pending on the main context
    std::thread::id main_id;
    GMainContext* context = nullptr;
};

// Never destroyed: detached threads may still post while the process exits.
Queue& queue() {
    static Queue* q = new Queue;
    return *q;
}

gboolean drain_source(gpointer) {
    MainThread::drain();
    return G_SOURCE_REMOVE;
}

}  // namespace

void MainThread::install() {
    auto& q = queue();
    std::lock_guard lock(q.mu);
    q.main_id = std::this_thread::get_id();
    q.context = g_main_context_ref_thread_default();
    // Code below the shell posts through the application layer.
    host::install_main_loop(&MainThread::post);
}

bool MainThread::is_main() {
    auto& q = queue();
    std::lock_guard lock(q.mu);
    return q.main_id == std::this_thread::get_id();
}

void MainThread::post(std::function<void()> fn) {
    auto& q = queue();
    GMainContext* ctx = nullptr;
    {
        std::lock_guard lock(q.mu);
        q.items.push_back(std::move(fn));
        if (q.scheduled) return;
        q.scheduled = true;
        ctx = q.context;
    }
    // One idle source drains the whole queue; a new one is scheduled only when the
    // previous drain has started, so no closure can overtake another.
    const GSourcePtr src(g_idle_source_new());
    g_source_set_priority(src.get(), G_PRIORITY_DEFAULT);
    g_source_set_callback(src.get(), drain_source, nullptr, nullptr);
    g_source_attach(src.get(), ctx);
}

void MainThread::drain() {
    auto& q = queue();
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(q.mu);
        batch.swap(q.items);
        q.scheduled = false;
    }
    for (auto& fn : batch) fn();
}

bool MainThread::call(std::function<void()> fn, std::chrono::milliseconds timeout) {
    if (is_main()) {
        fn();
        return true;
    }
    struct Wait {
        std::mutex mu;
        std::condition_variable cv;
        bool done = false;
    };
    auto w = std::make_shared<Wait>();
    post([w, fn = std::move(fn)] {
        fn();
        std::lock_guard lock(w->mu);
        w->done = true;
        w->cv.notify_all();
    });
    std::unique_lock lock(w->mu);
    return w->cv.wait_for(lock, timeout, [&] { return w->done; });
}

}  // namespace murro::shell
