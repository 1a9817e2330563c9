#include "transducer/audio.h"

#include <fftw3.h>

#include <cmath>
#include <memory>
#include <mutex>

namespace murro {

namespace {

// FFTW's planner is not thread-safe but executing a plan is; the plan is made once,
// from buffers of the alignment fftwf_malloc gives, and never destroyed (a detached
// recognition thread may still use it at exit).
fftwf_plan fft_plan() {
    static std::once_flag once;
    static fftwf_plan plan = nullptr;
    std::call_once(once, [] {
        float* in = fftwf_alloc_real(kFftSize);
        fftwf_complex* out = fftwf_alloc_complex(kFftBins);
        plan = fftwf_plan_dft_r2c_1d(static_cast<int>(kFftSize), in, out, FFTW_ESTIMATE);
        fftwf_free(in);
        fftwf_free(out);
    });
    return plan;
}

struct FftwFree {
    void operator()(void* p) const { fftwf_free(p); }
};

const std::vector<float>& hann_window() {
    static const std::vector<float> w = [] {
        std::vector<float> v(kWindow);
        for (size_t n = 0; n < kWindow; ++n) {
            const float angle = (static_cast<float>(n) * 6.2831855f) / 399.0f;
            v[n] = 0.5f - std::cos(angle) * 0.5f;
        }
        return v;
    }();
    return w;
}

// Non-zero span of each band, so the product skips the zeros (adding +0 to a sum of
// non-negative products changes nothing, so the result equals the dense product).
struct BandSpan {
    size_t lo = 0, hi = 0;
};

std::vector<BandSpan> band_spans(const MelMatrix& fb) {
    std::vector<BandSpan> spans(fb.rows);
    for (size_t j = 0; j < fb.rows; ++j) {
        size_t lo = fb.cols, hi = 0;
        for (size_t l = 0; l < fb.cols; ++l) {
            if (fb.at(j, l) != 0.0f) {
                if (lo == fb.cols) lo = l;
                hi = l + 1;
            }
        }
        spans[j] = lo < hi ? BandSpan{lo, hi} : BandSpan{0, 0};
    }
    return spans;
}

}  // namespace

MelMatrix build_mel_filterbank() {
    constexpr size_t kPoints = kMelBands + 2;  // 130
    double hz[kPoints];
    for (size_t k = 0; k < kPoints; ++k) {
        const double mel = (static_cast<double>(k) * 45.245640471924965) / 129.0;
        hz[k] = mel < 14.999999999999998
                    ? mel * 66.66666666666667
                    : 1000.0 * std::exp((mel - 14.999999999999998) * 0.06875177742094912);
    }
    MelMatrix fb{kMelBands, kFftBins, std::vector<float>(kMelBands * kFftBins)};
    for (size_t j = 0; j < kMelBands; ++j) {
        const double d_lo = hz[j + 1] - hz[j];
        const double d_hi = hz[j + 2] - hz[j + 1];
        const float norm = static_cast<float>(2.0 / (hz[j + 2] - hz[j]));
        for (size_t l = 0; l < kFftBins; ++l) {
            const double f = (static_cast<double>(l) * 16000.0) * 0.001953125;
            const double lower = (f - hz[j]) / d_lo;
            const double upper = (hz[j + 2] - f) / d_hi;
            const double weight = std::max(0.0, std::min(lower, upper));
            fb.data[j * kFftBins + l] = static_cast<float>(weight) * norm;
        }
    }
    return fb;
}

MelMatrix log_mel_features(std::span<const float> x, const MelMatrix& fb) {
    const size_t n = x.size();
    if (n < kWindow || fb.rows != kMelBands || fb.cols != kFftBins) return {};
    const size_t frames = mel_frame_count(n);

    // Pre-emphasised signal with 256 zeros on each side.
    std::vector<float> padded(n + 2 * kPad, 0.0f);
    const float c = -0.97f;
    padded[kPad] = x[0];
    for (size_t i = 1; i < n; ++i) padded[kPad + i] = x[i] + x[i - 1] * c;

    const auto& window = hann_window();
    const fftwf_plan plan = fft_plan();
    std::unique_ptr<float, FftwFree> in(fftwf_alloc_real(kFftSize));
    std::unique_ptr<fftwf_complex, FftwFree> out(fftwf_alloc_complex(kFftBins));

    // Power spectrum, frame-major: power[f * 257 + l].
    std::vector<float> power(frames * kFftBins);
    for (size_t f = 0; f < frames; ++f) {
        float* buf = in.get();
        const size_t start = kHop * f;
        const size_t avail = padded.size() - start < kWindow ? padded.size() - start : kWindow;
        for (size_t i = 0; i < avail; ++i) buf[i] = padded[start + i] * window[i];
        for (size_t i = avail; i < kFftSize; ++i) buf[i] = 0.0f;
        fftwf_execute_dft_r2c(plan, buf, out.get());
        float* p = &power[f * kFftBins];
        const fftwf_complex* o = out.get();
        for (size_t l = 0; l < kFftBins; ++l) p[l] = o[l][0] * o[l][0] + o[l][1] * o[l][1];
    }

    // Computing the spans per call costs 33k comparisons, a few microseconds: cheaper
    // than a cache keyed by the filterbank's address.
    const auto spans = band_spans(fb);
    MelMatrix mel{kMelBands, frames, std::vector<float>(kMelBands * frames)};
    const float guard = 5.9604645e-08f;
    for (size_t j = 0; j < kMelBands; ++j) {
        const float* w = &fb.data[j * kFftBins];
        float* row = &mel.data[j * frames];
        for (size_t f = 0; f < frames; ++f) {
            const float* p = &power[f * kFftBins];
            float sum = 0.0f;
            for (size_t l = spans[j].lo; l < spans[j].hi; ++l) sum += w[l] * p[l];
            row[f] = std::log(sum + guard);
        }
    }
    return mel;
}

}  // namespace murro
