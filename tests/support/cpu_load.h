#pragma once
// Busy loops on every core this process may run on (at least `at_least` of them), for
// as long as the object lives: a desktop busy with other work.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace murro::test {

class CpuLoad {
  public:
    explicit CpuLoad(int at_least = 12) {
        cpu_set_t set;
        CPU_ZERO(&set);
        int cores = 1;
        if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
        for (int i = 0; i < std::max(at_least, cores); ++i)
            loops_.emplace_back([this] {
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~CpuLoad() {
        stop_ = true;
        for (auto& t : loops_) t.join();
    }
    CpuLoad(const CpuLoad&) = delete;
    CpuLoad& operator=(const CpuLoad&) = delete;

  private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> loops_;
};

}  // namespace murro::test
