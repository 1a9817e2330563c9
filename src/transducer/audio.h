#pragma once
// Log-mel front end of the streaming transducer: 128 mel bands per 10 ms frame of 16 kHz
// audio. The arithmetic follows fixed precision rules (the encoder was trained on
// features computed exactly this way), so this file is compiled without floating-point
// contraction and never with fast-math.
//
// Thread safety: both functions may run on any thread at once; the FFT plan is made
// once per process and only executed afterwards.
#include <cstddef>
#include <span>
#include <vector>

namespace murro {

inline constexpr size_t kMelBands = 128;
inline constexpr size_t kFftSize = 512;
inline constexpr size_t kFftBins = kFftSize / 2 + 1;  // 257
inline constexpr size_t kHop = 160;
inline constexpr size_t kWindow = 400;
inline constexpr size_t kPad = 256;

// Dense single-precision matrix, row-major.
struct MelMatrix {
    size_t rows = 0;
    size_t cols = 0;
    std::vector<float> data;

    float at(size_t r, size_t c) const { return data[r * cols + c]; }
};

// The 128 x 257 Slaney mel filterbank for 16 kHz, a 512-point FFT and 0 to 8000 Hz.
MelMatrix build_mel_filterbank();

// Frames of n samples: floor(n / 160) + 1.
inline size_t mel_frame_count(size_t n) {
    return n / kHop + 1;
}

// 128 x F log-mel features of the samples (n >= 400; fewer gives an empty matrix).
MelMatrix log_mel_features(std::span<const float> samples, const MelMatrix& filterbank);

}  // namespace murro
