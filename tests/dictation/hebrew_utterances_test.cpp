// The Hebrew path's utterance cutting at its thresholds: the loudness of a chunk, the
// quiet that ends an utterance, and when an interim pass is due.
#include <gtest/gtest.h>

#include <vector>

#include "dictation/session/whisper_session.h"

namespace murro {
namespace {

using namespace std::chrono_literals;
using Step = HebrewUtterances::Step;
using Clock = HebrewUtterances::Clock;

// A square wave: its RMS is its amplitude exactly.
std::vector<int16_t> level(int16_t amplitude, size_t n) {
    std::vector<int16_t> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = i % 2 ? amplitude : static_cast<int16_t>(-amplitude);
    return s;
}

TEST(HebrewUtterances, AChunkAt380IsSpeechAt379Quiet) {
    const Clock::time_point t0{};
    for (auto [amplitude, speech] : {std::pair{380, true}, {379, false}, {0, false}}) {
        HebrewUtterances cut(t0);
        EXPECT_EQ(cut.add(level(static_cast<int16_t>(amplitude), 1600), t0, true), Step::none);
        EXPECT_EQ(cut.in_speech(), speech) << amplitude;
        EXPECT_EQ(cut.audio().size(), speech ? 1600u : 0u) << amplitude;
    }
}

TEST(HebrewUtterances, QuietOf550msEndsTheUtterance) {
    const Clock::time_point t0{};
    // 8800 samples are 0.55 s exactly; one fewer is not enough.
    for (auto [quiet, ends] : {std::pair{size_t{8799}, false}, {size_t{8800}, true}}) {
        HebrewUtterances cut(t0);
        cut.add(level(1000, 1600), t0, false);
        Step last = Step::none;
        for (size_t done = 0; done < quiet;) {
            const size_t n = std::min<size_t>(342, quiet - done);
            last = cut.add(level(100, n), t0, false);
            done += n;
            if (last == Step::ended) break;
        }
        EXPECT_EQ(last == Step::ended, ends) << quiet;
        EXPECT_EQ(cut.audio().size(), 1600 + quiet) << quiet;
        if (ends) {
            EXPECT_EQ(cut.end().size(), 1600 + quiet);
            EXPECT_FALSE(cut.in_speech());
            EXPECT_TRUE(cut.audio().empty());
        }
    }
}

TEST(HebrewUtterances, AnInterimPassNeeds8000SamplesAndHalfASecond) {
    const Clock::time_point t0{};
    struct Case {
        size_t samples;
        Clock::duration since_start;
        bool free;
        Step step;
    };
    const Case cases[] = {
        {7999, 1s, true, Step::none},    {8000, 1s, true, Step::interim_due},
        {8000, 499ms, true, Step::none}, {8000, 500ms, true, Step::interim_due},
        {8000, 1s, false, Step::none},
    };
    for (const Case& c : cases) {
        HebrewUtterances cut(t0);
        EXPECT_EQ(cut.add(level(1000, c.samples), t0 + c.since_start, c.free), c.step)
            << c.samples << " " << c.free;
    }
    // The spacing counts from the last pass started.
    HebrewUtterances cut(t0);
    const auto t1 = t0 + 600ms;
    ASSERT_EQ(cut.add(level(1000, 8000), t1, true), Step::interim_due);
    EXPECT_EQ(cut.add(level(1000, 100), t1 + 499ms, true), Step::none);
    EXPECT_EQ(cut.add(level(1000, 100), t1 + 500ms, true), Step::interim_due);
}

}  // namespace
}  // namespace murro
