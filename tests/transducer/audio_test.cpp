/*
 * The log-mel front end is checked in several ways. The 128-band filterbank over 257 frequency
 * bins is tested for its band shapes. Frame counts are checked for chosen input lengths, and the
 * value silence yields is pinned. The first frame is shown to depend only on the leading samples.
 * The output must also agree with a slow double-precision reference, which spells out each step:
 * pre-emphasis, 256 zeros of padding each side, a 400-sample window every 160 samples, 512-point
 * DFT power, the filterbank product and a guarded log.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>

#include "transducer/audio.h"

namespace murro {
namespace {

TEST(MelFilterbank, ShapeOfTheBands) {
    const MelMatrix fb = build_mel_filterbank();
    ASSERT_EQ(fb.rows, 128u);
    ASSERT_EQ(fb.cols, 257u);
    // Every band is zero at the first and last bin and has a positive total, so no band is empty.
    for (size_t j = 0; j < 128; ++j) {
        EXPECT_EQ(fb.at(j, 0), 0.0f) << j;
        EXPECT_EQ(fb.at(j, 256), 0.0f) << j;
        float sum = 0;
        for (size_t l = 0; l < 257; ++l) sum += fb.at(j, l);
        EXPECT_GT(sum, 0.0f) << "band " << j << " is empty";
    }
    // Band 0 touches only bin 1, and band 127 spans bins 244 to 255.
    for (size_t l = 0; l < 257; ++l) EXPECT_EQ(fb.at(0, l) != 0.0f, l == 1) << l;
    for (size_t l = 0; l < 257; ++l) EXPECT_EQ(fb.at(127, l) != 0.0f, l >= 244 && l <= 255) << l;
    // Slaney area normalisation: band 0 spans 0 Hz to p2 and peaks at p1, so its one
    // weight, at 31.25 Hz on the falling side, is (p2 - 31.25) / (p2 - p1) * 2 / p2.
    const double p1 = 45.245640471924965 / 129 * 66.66666666666667;
    const double p2 = 2 * 45.245640471924965 / 129 * 66.66666666666667;
    EXPECT_NEAR(fb.at(0, 1), (p2 - 31.25) / (p2 - p1) * 2 / p2, 1e-7);
}

TEST(LogMel, FrameCounts) {
    const MelMatrix fb = build_mel_filterbank();
    for (auto [n, frames] :
         {std::pair<size_t, size_t>{400, 3}, {8800, 56}, {8960, 57}, {19760, 124}}) {
        std::vector<float> x(n, 0.0f);
        const MelMatrix m = log_mel_features(x, fb);
        EXPECT_EQ(m.rows, 128u);
        EXPECT_EQ(m.cols, frames) << n;
        EXPECT_EQ(mel_frame_count(n), frames);
    }
    // Under 400 samples there is no full window, so no frame is produced, although the formula
    // would give 3.
    EXPECT_EQ(log_mel_features(std::vector<float>(399, 0.0f), fb).cols, 0u);
}

TEST(LogMel, SilenceIsTheLogGuard) {
    const MelMatrix fb = build_mel_filterbank();
    const MelMatrix m = log_mel_features(std::vector<float>(1600, 0.0f), fb);
    // Silence gives zero power in every band, so each value is the log of the guard alone.
    const float expected = std::log(5.9604645e-08f);
    EXPECT_NEAR(expected, -16.635532f, 1e-5f);
    for (float v : m.data) ASSERT_EQ(v, expected);
}

TEST(LogMel, FirstFrameSeesOnlyTheFirst144Samples) {
    const MelMatrix fb = build_mel_filterbank();
    std::mt19937 rng(1);
    std::normal_distribution<float> noise(0.0f, 0.1f);
    std::vector<float> x(1000);
    for (auto& v : x) v = noise(rng);
    const MelMatrix a = log_mel_features(x, fb);
    // frame 0 covers padded samples 0..399: 256 zeros and inputs 0..143
    for (size_t i = 144; i < x.size(); ++i) x[i] = 0.5f;
    const MelMatrix b = log_mel_features(x, fb);
    for (size_t j = 0; j < 128; ++j) EXPECT_EQ(a.at(j, 0), b.at(j, 0)) << j;
    size_t changed = 0;
    for (size_t j = 0; j < 128; ++j) changed += a.at(j, 1) != b.at(j, 1);
    EXPECT_GT(changed, 0u);
}

// The stated algorithm written out plainly: double-precision DFT, dense product.
MelMatrix reference_features(const std::vector<float>& x, const MelMatrix& fb) {
    const size_t n = x.size(), frames = n / 160 + 1;
    std::vector<float> padded(n + 512, 0.0f);
    // Pre-emphasis subtracts 0.97 of the previous sample. The first sample has no predecessor and
    // is copied unfiltered.
    padded[256] = x[0];
    for (size_t i = 1; i < n; ++i) padded[256 + i] = x[i] + x[i - 1] * -0.97f;
    MelMatrix out{128, frames, std::vector<float>(128 * frames)};
    for (size_t f = 0; f < frames; ++f) {
        std::vector<double> buf(512, 0.0);
        for (size_t i = 0; i < 400; ++i) {
            // The window is 0.5 - 0.5·cos(2πi/399), computed in float as the front end does. The
            // buffer's remaining 112 entries stay zero.
            const float w = 0.5f - std::cos((static_cast<float>(i) * 6.2831855f) / 399.0f) * 0.5f;
            buf[i] = padded[160 * f + i] * w;
        }
        std::vector<double> power(257);
        for (size_t l = 0; l < 257; ++l) {
            std::complex<double> acc = 0;
            for (size_t i = 0; i < 512; ++i)
                acc += buf[i] * std::polar(1.0, -2 * M_PI * double(l * i) / 512.0);
            power[l] = std::norm(acc);
        }
        for (size_t j = 0; j < 128; ++j) {
            double e = 0;
            for (size_t l = 0; l < 257; ++l) e += fb.at(j, l) * power[l];
            // Output is stored band-major: band j, frame f is at j * frames + f.
            out.data[j * frames + f] = static_cast<float>(std::log(e + 5.9604645e-08));
        }
    }
    return out;
}

TEST(LogMel, AgreesWithThePlainAlgorithm) {
    const MelMatrix fb = build_mel_filterbank();
    std::mt19937 rng(7);
    std::normal_distribution<float> noise(0.0f, 0.05f);
    std::vector<float> x(1600);
    for (size_t i = 0; i < x.size(); ++i)
        x[i] = noise(rng) + 0.3f * std::sin(0.2f * static_cast<float>(i));
    const MelMatrix ours = log_mel_features(x, fb);
    const MelMatrix ref = reference_features(x, fb);
    ASSERT_EQ(ours.cols, ref.cols);
    // Each value may differ from the reference by at most 2e-4, which allows for the float
    // arithmetic of the fast path.
    for (size_t i = 0; i < ours.data.size(); ++i) ASSERT_NEAR(ours.data[i], ref.data[i], 2e-4) << i;
}

}  // namespace
}  // namespace murro
