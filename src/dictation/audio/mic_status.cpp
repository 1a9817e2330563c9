/*
 * Tells whether the default microphone can be opened by running the probe up to three times, 150
 * ms apart, and caching the answer for 1.5 s. query reads the cache under the mutex, probes with
 * the mutex released, then stores the new record. mic_status keeps one cache for the whole
 * process, made on first use and never freed.
 */
#include "dictation/audio/mic_status.h"

#include <string>
#include <thread>

#include <fmt/format.h>

#include "dictation/audio/probe.h"
#include "state/log.h"

namespace murro {

MicStatusCache::MicStatusCache(Probe probe, Sleep sleep, Now now)
    : probe_(probe ? std::move(probe) : Probe([] { return probe_microphone(); })),
      sleep_(sleep ? std::move(sleep)
                   : Sleep([](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); })),
      now_(now ? std::move(now) : Now([] { return Clock::now(); })) {}

MicStatus MicStatusCache::query(bool force) {
    if (!force) {
        std::lock_guard lock(mu_);
        // A record younger than 1.5 s is returned without probing. force skips this check but
        // still replaces the record.
        if (last_ && now_() - last_->at < std::chrono::milliseconds(1500)) return last_->status;
    }
    std::string last_failure;
    bool ok = false;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) sleep_(std::chrono::milliseconds(150));
        auto result = probe_();
        if (result) {
            ok = true;
            break;
        }
        last_failure = std::move(result.error().message);
    }
    if (ok) {
        log_on_change("mic: available");
    } else {
        log_on_change(fmt::format("mic: cannot open the microphone — {}", last_failure));
    }
    const MicStatus status{ok, false};
    std::lock_guard lock(mu_);
    last_ = Entry{now_(), status};
    return status;
}

MicStatus mic_status(bool force) {
    static MicStatusCache* cache = new MicStatusCache();
    return cache->query(force);
}

}  // namespace murro
