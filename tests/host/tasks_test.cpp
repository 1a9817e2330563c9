// The task runner's bound on tasks running at once.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "host/tasks.h"

namespace murro::host {
namespace {

using namespace std::chrono_literals;

TEST(Tasks, PastTheBoundATaskIsRefusedUntilOneEnds) {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    size_t started = 0;
    // Each blocker counts itself in under mu and then holds its task slot until release is set, so
    // every slot stays taken while the extra task is tried.
    auto blocker = [&] {
        std::unique_lock lock(mu);
        ++started;
        cv.notify_all();
        cv.wait(lock, [&] { return release; });
    };
    for (size_t i = 0; i < kMaxRunningTasks; ++i) ASSERT_TRUE(spawn_task("blocker", blocker)) << i;
    {
        std::unique_lock lock(mu);
        // Waiting until all blockers have started, not just until spawn_task returned, makes sure
        // the slots are really held before the extra spawn.
        ASSERT_TRUE(cv.wait_for(lock, 30s, [&] { return started == kMaxRunningTasks; }));
    }
    bool ran = false;
    auto refused = spawn_task("one-too-many", [&] { ran = true; });
    ASSERT_FALSE(refused);
    // The expected text hard-codes 16, so it matches only while kMaxRunningTasks is 16.
    EXPECT_EQ(refused.error().message,
              "cannot start task one-too-many: 16 tasks are already running");
    EXPECT_EQ(running_task_count(), kMaxRunningTasks);

    {
        std::lock_guard lock(mu);
        release = true;
        cv.notify_all();
    }
    // The count drops only as blocker threads finish, so it is polled against a 30-second
    // deadline.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (running_task_count() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(running_task_count(), 0u);

    std::mutex done_mu;
    std::condition_variable done_cv;
    bool done = false;
    ASSERT_TRUE(spawn_task("after", [&] {
        std::lock_guard lock(done_mu);
        done = true;
        done_cv.notify_all();
    }));
    std::unique_lock lock(done_mu);
    EXPECT_TRUE(done_cv.wait_for(lock, 30s, [&] { return done; }));
    // A refused task must never run, even after the slots free up.
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace murro::host
