// The mic_status command's probe series and cache.
#include <gtest/gtest.h>

#include <deque>

#include "dictation/audio/mic_status.h"
#include "support/alsa_home.h"

namespace murro {
namespace {

using namespace std::chrono_literals;

struct Scripted {
    std::deque<Status> results;
    int probes = 0;
    std::vector<std::chrono::milliseconds> sleeps;
    MicStatusCache::Clock::time_point now{};

    MicStatusCache cache() {
        return MicStatusCache(
            [this]() -> Status {
                ++probes;
                Status r = results.front();
                if (results.size() > 1) results.pop_front();
                return r;
            },
            [this](std::chrono::milliseconds d) {
                sleeps.push_back(d);
                now += d;
            },
            [this] { return now; });
    }
};

TEST(MicStatus, FailsTwiceThenOpens) {
    test::AlsaHome home;
    Scripted s;
    s.results = {fail("busy"), fail("busy"), Status{}};
    auto cache = s.cache();
    const MicStatus st = cache.query(false);
    EXPECT_TRUE(st.ok);
    EXPECT_FALSE(st.denied);
    EXPECT_EQ(s.probes, 3);
    EXPECT_EQ(s.sleeps, (std::vector<std::chrono::milliseconds>{150ms, 150ms}));
}

TEST(MicStatus, CacheForOneAndAHalfSecondsUnlessForced) {
    test::AlsaHome home;
    Scripted s;
    s.results = {fail("first")};
    auto cache = s.cache();
    EXPECT_FALSE(cache.query(false).ok);
    EXPECT_EQ(s.probes, 3);
    EXPECT_EQ(s.sleeps.size(), 2u);  // no pause after the last probe
    s.results = {Status{}};
    s.now += 1499ms;
    EXPECT_FALSE(cache.query(false).ok);  // cached
    EXPECT_EQ(s.probes, 3);
    EXPECT_TRUE(cache.query(true).ok);  // forced: probes and refreshes the cache
    EXPECT_EQ(s.probes, 4);
    s.now += 1499ms;
    EXPECT_TRUE(cache.query(false).ok);
    EXPECT_EQ(s.probes, 4);
    s.now += 1ms;  // 1.5 s old: probes again
    EXPECT_TRUE(cache.query(false).ok);
    EXPECT_EQ(s.probes, 5);
}

TEST(MicStatus, LogsOnlyChanges) {
    test::AlsaHome home;
    Scripted s;
    s.results = {fail("no input device")};
    auto cache = s.cache();
    cache.query(true);
    cache.query(true);
    s.results = {Status{}};
    cache.query(true);
    cache.query(true);
    s.results = {fail("gone")};
    cache.query(true);
    const auto lines = home.log_messages();
    // The log_on_change memory is process-wide: the first line may be suppressed only
    // if an earlier test logged the same text, which none does.
    EXPECT_EQ(lines, (std::vector<std::string>{"mic: cannot open the microphone — no input device",
                                               "mic: available",
                                               "mic: cannot open the microphone — gone"}));
}

}  // namespace
}  // namespace murro
