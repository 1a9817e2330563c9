// Posting to the main loop through the application layer, and tasks.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "host/main_loop.h"
#include "host/tasks.h"

namespace murro::host {
namespace {

// A loop of the test's own: what the shell's queue does, minus GTK.
std::mutex g_mu;
std::deque<std::function<void()>> g_queue;

void test_poster(std::function<void()> fn) {
    std::lock_guard lock(g_mu);
    g_queue.push_back(std::move(fn));
}

void drain() {
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(g_mu);
            if (g_queue.empty()) return;
            fn = std::move(g_queue.front());
            g_queue.pop_front();
        }
        fn();
    }
}

TEST(MainLoop, NothingRunsWithoutALoopThenClosuresRunInPostOrder) {
    bool ran = false;
    EXPECT_FALSE(post_to_main([&] { ran = true; }));
    EXPECT_FALSE(ran);

    install_main_loop(&test_poster);
    std::vector<int> order;
    std::mutex mu;
    std::condition_variable cv;
    bool posted = false;
    // Posts from a task thread and from here interleave in the order they were made.
    ASSERT_TRUE(spawn_task("poster", [&] {
        for (int i = 0; i < 3; ++i) EXPECT_TRUE(post_to_main([&order, i] { order.push_back(i); }));
        std::lock_guard lock(mu);
        posted = true;
        cv.notify_all();
    }));
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return posted; }));
    }
    EXPECT_TRUE(post_to_main([&] { order.push_back(3); }));
    drain();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
    install_main_loop(nullptr);
}

}  // namespace
}  // namespace murro::host
