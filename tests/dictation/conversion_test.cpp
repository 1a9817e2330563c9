// Conversion of every sample format, down-mix and resampling, checked against the
// exact numbers they must give and against a reference that replays the same buffers.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>
#include <random>

#include "convert_buffer.h"
#include "dictation/audio/capture.h"

namespace murro {
namespace {

template <class T>
AudioChunk convert(CaptureState& st, SampleFormat f, const std::vector<T>& v) {
    return test::convert_buffer(st, SampleBuffer{f, v.data(), v.size()});
}

CaptureState state(uint16_t channels, uint32_t rate) {
    return CaptureState(AudioSender(), channels, rate);
}

TEST(Conversion, EdgeCasesOfEveryPath) {
    {
        auto st = state(2, 16000);
        EXPECT_EQ(convert(st, SampleFormat::F32, std::vector<float>{0.5f, -0.5f, 1.0f, 1.0f}),
                  (AudioChunk{0, 32767}));
    }
    {
        // Integer path: the short last frame (7) is still divided by 2.
        auto st = state(2, 16000);
        EXPECT_EQ(convert(st, SampleFormat::I16, std::vector<int16_t>{3, 4, -3, -4, 7}),
                  (AudioChunk{3, -3, 3}));
    }
    {
        auto st = state(3, 16000);
        EXPECT_EQ(convert(st, SampleFormat::F32, std::vector<float>{0.3f, 0.3f, 0.3f, 0.3f}),
                  (AudioChunk{9830, 3276}));
    }
    {
        auto st = state(1, 16000);
        EXPECT_EQ(convert(st, SampleFormat::U8, std::vector<uint8_t>{0, 128, 255}),
                  (AudioChunk{-32767, 0, 32511}));
    }
    {
        auto st = state(1, 16000);
        EXPECT_EQ(convert(st, SampleFormat::U16, std::vector<uint16_t>{0, 32768, 65535, 49152}),
                  (AudioChunk{-32767, 0, 32766, 16383}));
    }
    {
        auto st = state(1, 16000);
        const int32_t mn = std::numeric_limits<int32_t>::min();
        EXPECT_EQ(
            convert(st, SampleFormat::I32,
                    std::vector<int32_t>{mn, 0, 1 << 30, std::numeric_limits<int32_t>::max()}),
            (AudioChunk{-32767, 0, 16383, 32767}));
    }
    {
        // Mono I16 passes unchanged, including the most negative value.
        auto st = state(1, 16000);
        EXPECT_EQ(convert(st, SampleFormat::I16, std::vector<int16_t>{-32768, -1, 0, 32767}),
                  (AudioChunk{-32768, -1, 0, 32767}));
    }
}

TEST(Conversion, NonFiniteAndOutOfRangeFloatsAreDefined) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    auto st = state(1, 16000);
    EXPECT_EQ(
        convert(st, SampleFormat::F32, std::vector<float>{nan, inf, -inf, 7.5f, -7.5f, -1.0f}),
        (AudioChunk{0, 32767, -32767, 32767, -32767, -32767}));
    // A frame holding NaN, or +inf and -inf together, is 0.
    auto stereo = state(2, 16000);
    EXPECT_EQ(
        convert(stereo, SampleFormat::F32, std::vector<float>{nan, 0.5f, inf, -inf, 3.0f, -1.0f}),
        (AudioChunk{0, 0, 32767}));
    // Doubles beyond the float range saturate instead of converting undefinedly.
    auto st64 = state(1, 16000);
    EXPECT_EQ(
        convert(st64, SampleFormat::F64,
                std::vector<double>{1e300, -1e300, std::numeric_limits<double>::quiet_NaN(), 0.25}),
        (AudioChunk{32767, -32767, 0, 8191}));
}

TEST(Conversion, DownmixToI16) {
    EXPECT_EQ(downmix_to_i16(std::vector<float>{0.5f, -0.5f, 1.0f, 1.0f}, 2),
              (std::vector<int16_t>{0, 32767}));
    EXPECT_EQ(downmix_to_i16(std::vector<float>{0.25f, -0.25f}, 0),
              (std::vector<int16_t>{8191, -8191}));
    EXPECT_TRUE(downmix_to_i16(std::vector<float>{}, 2).empty());
}

TEST(Resample, DecimationPicksAndCarriesThePosition) {
    // 48 kHz: every third sample; 1024 samples give 342 and leave the position at 2.0.
    auto st = state(1, 48000);
    std::vector<int16_t> in(1024);
    std::iota(in.begin(), in.end(), 0);
    AudioChunk out;
    resample_to_16k(st, in, out);
    ASSERT_EQ(out.size(), 342u);
    EXPECT_EQ(out.front(), 0);
    EXPECT_EQ(out[1], 3);
    EXPECT_EQ(out.back(), 1023);
    EXPECT_DOUBLE_EQ(st.position, 2.0);
    AudioChunk next;
    resample_to_16k(st, in, next);
    EXPECT_EQ(next.front(), 2);

    // 44.1 kHz: the picks are 0, 2, 5, 8, 11, ...
    auto st44 = state(1, 44100);
    std::vector<int16_t> small(12);
    std::iota(small.begin(), small.end(), 0);
    AudioChunk picks;
    resample_to_16k(st44, small, picks);
    EXPECT_EQ(picks, (AudioChunk{0, 2, 5, 8, 11}));

    // 16 kHz: every sample, unchanged.
    auto st16 = state(1, 16000);
    AudioChunk same;
    resample_to_16k(st16, small, same);
    EXPECT_EQ(same, AudioChunk(small.begin(), small.end()));
}

// The decimation rule written out independently, run over the same buffer sizes.
AudioChunk reference_decimate(const std::vector<int16_t>& all, const std::vector<size_t>& sizes,
                              double step) {
    AudioChunk out;
    double position = 0.0;
    size_t offset = 0;
    for (size_t m : sizes) {
        for (size_t index = static_cast<size_t>(position); index < m;
             index = static_cast<size_t>(position)) {
            out.push_back(all[offset + index]);
            position += step;
        }
        position -= static_cast<double>(m);
        offset += m;
    }
    return out;
}

TEST(Resample, ChunkedCaptureMatchesTheReference) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> sample(-32768, 32767);
    std::uniform_int_distribution<size_t> size(0, 1500);
    for (uint32_t rate : {22050u, 32000u, 44100u, 48000u, 96000u}) {
        std::vector<size_t> sizes;
        std::vector<int16_t> all;
        for (int i = 0; i < 60; ++i) {
            sizes.push_back(size(rng));
            for (size_t k = 0; k < sizes.back(); ++k)
                all.push_back(static_cast<int16_t>(sample(rng)));
        }
        auto st = state(1, rate);
        AudioChunk got;
        size_t offset = 0;
        for (size_t m : sizes) {
            std::vector<int16_t> buf(all.begin() + static_cast<ptrdiff_t>(offset),
                                     all.begin() + static_cast<ptrdiff_t>(offset + m));
            const AudioChunk chunk = convert(st, SampleFormat::I16, buf);
            got.insert(got.end(), chunk.begin(), chunk.end());
            offset += m;
        }
        EXPECT_EQ(got, reference_decimate(all, sizes, rate / 16000.0)) << rate;
    }
}

TEST(Resample, SlowDevicesAreInterpolatedUpToTrueSpeed) {
    // One second at 8 kHz becomes (almost exactly) one second at 16 kHz, whatever the
    // buffer sizes, and every output sample lies on the line between its neighbours.
    std::vector<int16_t> all(8000);
    for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<int16_t>((i * 37) % 2000 - 1000);
    auto st = state(1, 8000);
    AudioChunk got;
    const size_t sizes[] = {1, 2, 3, 160, 999, 7};
    size_t offset = 0, k = 0;
    while (offset < all.size()) {
        const size_t m = std::min(sizes[k++ % 6], all.size() - offset);
        const AudioChunk chunk =
            convert(st, SampleFormat::I16,
                    std::vector<int16_t>(all.begin() + static_cast<ptrdiff_t>(offset),
                                         all.begin() + static_cast<ptrdiff_t>(offset + m)));
        got.insert(got.end(), chunk.begin(), chunk.end());
        offset += m;
    }
    ASSERT_EQ(got.size(), 2 * (all.size() - 1));
    for (size_t j = 0; j < got.size(); ++j) {
        const size_t i = j / 2;
        const double expect = j % 2 == 0 ? all[i] : (all[i] + all[i + 1]) / 2.0;
        ASSERT_EQ(got[j], static_cast<int16_t>(std::lround(expect))) << j;
    }
    // 11025 Hz: the count follows the true duration too.
    auto st11 = state(1, 11025);
    AudioChunk out;
    resample_to_16k(st11, std::vector<int16_t>(11025, 5), out);
    EXPECT_NEAR(static_cast<double>(out.size()), 16000.0, 2.0);
    EXPECT_EQ(out.front(), 5);
}

TEST(Resample, StereoFloatAt48kThroughTheCallback) {
    // The float path's output for a stereo 48 kHz buffer equals down-mix then decimation.
    std::vector<float> in(2048);
    for (size_t i = 0; i < in.size(); ++i) in[i] = std::sin(static_cast<float>(i) * 0.01f) * 0.8f;
    auto st = state(2, 48000);
    const AudioChunk got = convert(st, SampleFormat::F32, in);
    const auto mono = downmix_to_i16(in, 2);
    auto ref = state(1, 48000);
    AudioChunk expect;
    resample_to_16k(ref, mono, expect);
    EXPECT_EQ(got, expect);
    EXPECT_EQ(got.size(), 342u);
}

TEST(Samples, ToF32) {
    const std::vector<int16_t> s{-32768, 0, 16384, 32767};
    const auto f = samples_to_f32(s);
    EXPECT_EQ(f, (std::vector<float>{-1.0f, 0.0f, 0.5f, 32767.0f / 32768.0f}));
    std::vector<float> acc{9.0f};
    append_samples_f32(acc, s);
    EXPECT_EQ(acc.size(), 5u);
    EXPECT_EQ(acc[1], -1.0f);
}

// Ten minutes of one open utterance, one capture chunk (1024 samples at 48 kHz, 342 at
// 16 kHz) at a time: the buffer is moved a few dozen times, not once per chunk.
TEST(Samples, ALongOpenUtteranceGrowsGeometrically) {
    const std::vector<int16_t> chunk(342, 1000);
    const size_t chunks = 10 * 60 * 16000 / chunk.size();
    std::vector<float> utterance;
    size_t moves = 0;
    const float* at = utterance.data();
    for (size_t i = 0; i < chunks; ++i) {
        append_samples_f32(utterance, chunk);
        if (utterance.data() != at) ++moves;
        at = utterance.data();
    }
    EXPECT_EQ(utterance.size(), chunks * chunk.size());
    EXPECT_EQ(utterance.back(), 1000.0f / 32768.0f);
    EXPECT_LE(moves, 40u);
}

TEST(CaptureCallback, SendsOneChunkPerBufferAndNothingWhenEmpty) {
    auto [tx, rx] = make_channel<AudioChunk>();
    CaptureState st(std::move(tx), 1, 48000);
    on_capture_i16(st, std::vector<int16_t>{1, 2, 3, 4});  // picks index 0 and 3
    on_capture_i16(st, std::vector<int16_t>{5});           // position 2.0: nothing from one sample
    on_capture_f32(st, std::vector<float>{});
    auto first = rx.try_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (AudioChunk{1, 4}));
    EXPECT_FALSE(rx.try_recv());
    // A session that has gone: sends are dropped quietly.
    { auto gone = std::move(rx); }
    on_capture_i16(st, std::vector<int16_t>{1, 2, 3, 4});
}

}  // namespace
}  // namespace murro
