#pragma once
// A gate a test's thread waits at until the test opens it, and knows someone waits there:
// a listener that a busy machine keeps off the CPU, or one still between reading an event
// and handing it on.
#include <condition_variable>
#include <mutex>

namespace murro::test {

class Gate {
  public:
    void pass() {
        std::unique_lock lock(mu_);
        ++waiting_;
        cv_.wait(lock, [&] { return open_; });
        --waiting_;
    }
    void set_open(bool open) {
        {
            std::lock_guard lock(mu_);
            open_ = open;
        }
        cv_.notify_all();
    }
    bool someone_waits() {
        std::lock_guard lock(mu_);
        return waiting_ > 0;
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool open_ = true;
    int waiting_ = 0;
};

// The gate before the listeners' reads (see hotkey::set_read_hold_hook).
inline Gate& read_gate() {
    static Gate gate;
    return gate;
}

}  // namespace murro::test
