// The voice gate, pre-roll, backlog and tail scans and automatic gain, from the exact
// numbers their rules give.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dictation/audio/voice_gate.h"

namespace murro {
namespace {

std::vector<int16_t> steady(size_t n, int16_t v) {
    return std::vector<int16_t>(n, v);
}

struct GateWithLog {
    std::vector<std::string> lines;
    VoiceGate gate{[this](std::string_view l) { lines.emplace_back(l); }};
};

TEST(VoiceGate, NoiseFloorAndThreshold) {
    GateWithLog g;
    EXPECT_DOUBLE_EQ(g.gate.noise_floor(), 120.0);
    // Quiet room: the floor falls 30 % of the way, the threshold stays at 300.
    EXPECT_FALSE(g.gate.classify(steady(320, 50)));
    EXPECT_DOUBLE_EQ(g.gate.noise_floor(), 0.7 * 120.0 + 0.3 * 50.0);
    EXPECT_DOUBLE_EQ(g.gate.threshold(), 300.0);
    // RMS exactly at the threshold (computed after this chunk's update) is speech.
    EXPECT_TRUE(g.gate.classify(steady(320, 300)));
    // While the chunk is speech the floor moves only 0.5 % toward it: 0.995 × 99 + 0.005 × 300 =
    // 100.005. The threshold stays 300, so an RMS of 299 falls just short.
    EXPECT_DOUBLE_EQ(g.gate.noise_floor(), 0.995 * 99.0 + 0.005 * 300.0);
    EXPECT_FALSE(g.gate.classify(steady(320, 299)));
    // An empty chunk has RMS 0: never speech.
    EXPECT_FALSE(g.gate.classify(std::vector<int16_t>{}));
}

TEST(VoiceGate, SteadyLoudBackgroundCapsTheFloor) {
    VoiceGate gate([](std::string_view) {});
    EXPECT_TRUE(gate.classify(steady(320, 4000)));
    // The first loud chunk counts as speech, so the floor creeps up only slightly: 119.4 + 20 =
    // 139.4.
    EXPECT_DOUBLE_EQ(gate.noise_floor(), 0.995 * 120.0 + 0.005 * 4000.0);
    for (int i = 0; i < 5000; ++i) gate.classify(steady(320, 4000));
    // Even after thousands of 4000-RMS chunks the floor stops at 3000, and the threshold becomes
    // 2.5 × 3000 = 7500. So the steady background is no longer speech, while 7600 still is.
    EXPECT_DOUBLE_EQ(gate.noise_floor(), 3000.0);
    EXPECT_DOUBLE_EQ(gate.threshold(), 7500.0);
    EXPECT_FALSE(gate.classify(steady(320, 4000)));
    EXPECT_TRUE(gate.classify(steady(320, 7600)));
}

TEST(VoiceGate, ClippingWarningOnceAndNoEffectOnTheDecision) {
    GateWithLog g;
    auto chunk = steady(1000, 0);
    // Indices 0 to 4 alternate between 32700 and -32768; both count as full scale.
    for (int i = 0; i < 5; ++i) chunk[static_cast<size_t>(i)] = i % 2 ? -32768 : 32700;
    g.gate.classify(chunk);  // 5 x 200 is not more than 1000
    EXPECT_TRUE(g.lines.empty());
    // A sixth full-scale sample gives 6 × 200 = 1200, which is more than 1000, so the warning
    // fires.
    chunk[5] = -32700;
    const bool speech = g.gate.classify(chunk);
    ASSERT_EQ(g.lines.size(), 1u);
    EXPECT_EQ(g.lines[0],
              "mic: input is CLIPPING (6/1000 samples at full scale) — lower the mic gain; "
              "recognition degrades on "
              "clipped audio");
    EXPECT_TRUE(g.gate.clipping_warned());
    // Six samples near full scale give an RMS of about 2538: speech by RMS alone.
    EXPECT_EQ(speech, chunk_rms(chunk) >= g.gate.threshold());
    EXPECT_TRUE(speech);
    // A chunk that is fully clipped logs nothing more: the warning is given once per gate.
    g.gate.classify(steady(1000, 32767));
    EXPECT_EQ(g.lines.size(), 1u);
    // 32699 is not clipped.
    GateWithLog h;
    h.gate.classify(steady(100, 32699));
    EXPECT_TRUE(h.lines.empty());
}

TEST(PreRoll, KeepsTheLast4800) {
    PreRoll roll;
    std::vector<float> a(3000), b(3000);
    for (size_t i = 0; i < 3000; ++i) {
        a[i] = static_cast<float>(i);
        b[i] = static_cast<float>(3000 + i);
    }
    roll.append(a);
    roll.append(b);
    EXPECT_EQ(roll.size(), 4800u);
    // 6000 samples went in, so the first 1200 were dropped; front() is 1200 and back() is 5999.
    // take_all() also empties the buffer.
    auto all = roll.take_all();
    ASSERT_EQ(all.size(), 4800u);
    EXPECT_EQ(all.front(), 1200.0f);
    EXPECT_EQ(all.back(), 5999.0f);
    EXPECT_EQ(roll.size(), 0u);
    std::vector<float> big(10000);
    big.back() = 7.0f;
    // One append larger than the capacity is cut to 4800 as well.
    roll.append(big);
    EXPECT_EQ(roll.take_all().size(), 4800u);
}

TEST(Backlog, SpeechIndexRelativeToTheTrimmedBuffer) {
    struct Case {
        size_t size;
        size_t loud_at;  // where a loud 1600-sample stretch starts (npos: none)
        std::optional<size_t> expect;
        size_t kept;
    };
    // npos marks a case with no loud stretch.
    const size_t none = std::string::npos;
    // The expected index is the loud start minus 4800, clamped at 0: 16000 gives 11200, and 6400
    // gives 1600. In the long cases the kept part starts at 600000 − 480000 = 120000. Then 129600
    // gives 9600 − 4800 = 4800, and 100000 lies before the kept part.
    const Case cases[] = {
        {40000, 16000, 11200, 40000},
        {40000, 0, 0, 40000},
        {40000, 1600, 0, 40000},
        {40000, 4800, 0, 40000},
        {40000, 6400, 1600, 40000},
        {40000, none, std::nullopt, 40000},
        // 600000 samples: only the last 480000 are scanned and kept.
        {600000, 100000, std::nullopt, 480000},
        {600000, 129600, 4800, 480000},
    };
    for (const auto& c : cases) {
        // A background of 10 is quiet; the 1600 samples at 300 sit exactly on the 300 threshold.
        std::vector<int16_t> backlog(c.size, 10);
        if (c.loud_at != none)
            for (size_t i = c.loud_at; i < c.loud_at + 1600; ++i) backlog[i] = 300;
        EXPECT_EQ(find_backlog_speech(backlog), c.expect) << c.size << " " << c.loud_at;
        // find_backlog_speech trims its argument in place, so the caller's buffer shrinks to the
        // scanned part.
        EXPECT_EQ(backlog.size(), c.kept);
    }
    // The last window is judged over its own (short) length.
    std::vector<int16_t> shortlast(1600 + 10, 0);
    for (size_t i = 1600; i < shortlast.size(); ++i) shortlast[i] = -300;
    // The 10 loud samples after index 1600 have RMS 300 on their own and count as speech. 1600 −
    // 4800 is clamped to 0.
    EXPECT_EQ(find_backlog_speech(shortlast), std::optional<size_t>(0));
    std::vector<int16_t> empty;
    EXPECT_EQ(find_backlog_speech(empty), std::nullopt);
}

TEST(Tail, MeanSquareOfAnyWindow) {
    // These are the 300 and 299 integer levels scaled to float by 1/32768, so the tail scan uses
    // the gate's threshold.
    const float at300 = 300.0f / 32768.0f, at299 = 299.0f / 32768.0f;
    EXPECT_FALSE(tail_has_speech(std::vector<float>{}));
    EXPECT_TRUE(tail_has_speech(std::vector<float>(1600, at300)));
    EXPECT_FALSE(tail_has_speech(std::vector<float>(1600, at299)));
    std::vector<float> mixed(3200 + 5, 0.0f);
    // The five loud samples at the end form their own short window.
    for (size_t i = 3200; i < mixed.size(); ++i) mixed[i] = -at300;  // a short last window
    EXPECT_TRUE(tail_has_speech(mixed));
}

TEST(AutoGain, QuietSpeakerGainFromTheLevel) {
    AutoGain gain(0.05f, 1.0f);
    std::vector<float> chunk(8960, 0.01f);  // silent: the level stays
    gain.process(chunk);
    EXPECT_FLOAT_EQ(gain.level(), 0.05f);
    // The target is 0.7 / 0.05 = 14, clamped to 12. The gain then moves 15 % toward it: 0.85 × 1 +
    // 0.15 × 12 = 2.65.
    EXPECT_FLOAT_EQ(gain.gain(), 2.65f);
    // The gain is updated before it is applied, so the chunk is already scaled by 2.65.
    EXPECT_FLOAT_EQ(chunk[0], 0.01f * gain.gain());
}

TEST(AutoGain, LevelUpdatesAndSilence) {
    struct Case {
        float peak;
        float level_after;
    };
    const Case cases[] = {
        {0.5f, 0.6f * 0.3f + 0.4f * 0.5f}, {0.1f, 0.97f * 0.3f + 0.03f * 0.1f}, {0.02f, 0.3f}};
    for (const auto& c : cases) {
        AutoGain g;
        std::vector<float> chunk(100, 0.0f);
        // The peak is negative, so it is the magnitude that counts.
        chunk[7] = -c.peak;
        g.process(chunk);
        EXPECT_EQ(g.level(), c.level_after) << c.peak;
        // The level is floored at 0.03, which keeps the division finite before the clamp to 1–12.
        const float target = std::clamp(0.7f / std::max(c.level_after, 0.03f), 1.0f, 12.0f);
        EXPECT_EQ(g.gain(), 0.85f * 1.0f + 0.15f * target) << c.peak;
    }
    // A NaN sample does not count toward the peak.
    AutoGain g;
    std::vector<float> chunk{std::numeric_limits<float>::quiet_NaN(), 0.01f};
    g.process(chunk);
    // The only counted sample, 0.01, is silence, so the level stays 0.3.
    EXPECT_EQ(g.level(), 0.3f);
}

TEST(AutoGain, LoudSpeakerPassesUnchangedOnceGainSettles) {
    AutoGain g;
    std::vector<float> chunk(8960);
    // At a 0.9 peak the target 0.7 / 0.9 clamps to 1, and each call moves the gain 15 % toward it.
    for (int i = 0; i < 200; ++i) {
        std::fill(chunk.begin(), chunk.end(), 0.5f);
        chunk[0] = 0.9f;
        g.process(chunk);
    }
    EXPECT_LE(g.gain(), 1.01f);
    std::fill(chunk.begin(), chunk.end(), 0.5f);
    chunk[0] = 0.9f;
    const auto before = chunk;
    g.process(chunk);
    EXPECT_EQ(chunk, before);
}

TEST(AutoGain, ApplyLimitsAndDoesNotUpdate) {
    AutoGain g(0.3f, 4.0f);
    std::vector<float> chunk{0.1f, 0.5f, -0.5f};
    g.apply(chunk);
    // With a gain of 4, 0.1 becomes 0.4, and ±0.5 would be ±2.0 but is limited to ±1.0.
    EXPECT_EQ(chunk, (std::vector<float>{0.4f, 1.0f, -1.0f}));
    EXPECT_EQ(g.gain(), 4.0f);
    EXPECT_EQ(g.level(), 0.3f);
}

}  // namespace
}  // namespace murro
