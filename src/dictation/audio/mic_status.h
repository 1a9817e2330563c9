#pragma once
// The mic_status command's work: a probe series (up to three probes, 150 ms apart)
// whose answer is cached for 1.5 s, with the outcome logged only when it changes.
// The cache mutex is held only to read or store the record, never during a probe.
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>

#include "common/error.h"

namespace murro {

struct MicStatus {
    bool ok = false;
    bool denied = false;  // nothing on Linux reports a refusal
};

class MicStatusCache {
  public:
    using Clock = std::chrono::steady_clock;
    using Probe = std::function<Status()>;
    using Sleep = std::function<void(std::chrono::milliseconds)>;
    using Now = std::function<Clock::time_point()>;

    // The defaults probe the real microphone, really sleep and read the monotonic clock.
    explicit MicStatusCache(Probe probe = {}, Sleep sleep = {}, Now now = {});

    MicStatus query(bool force);

  private:
    struct Entry {
        Clock::time_point at;
        MicStatus status;
    };
    Probe probe_;
    Sleep sleep_;
    Now now_;
    std::mutex mu_;
    std::optional<Entry> last_;
};

// The process-wide cache behind the mic_status command.
MicStatus mic_status(bool force);

}  // namespace murro
