// The voice gate's timing at the capture's chunk length, on speech: utterances end at
// the speaker's pauses, not inside a long vowel, also over a hum. The gate adapts its
// noise floor once per chunk, so the chunk length sets how fast it adapts; the same
// recordings cut into 20 ms chunks show the fault that 100 ms chunks avoid.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/process.h"
#include "dictation/audio/capture.h"
#include "dictation/audio/voice_gate.h"

namespace murro {
namespace {

constexpr size_t kRate = 16000;
constexpr size_t kCaptureChunk = kRate / 10;  // what the capture delivers (100 ms)

// Speech from espeak-ng at its own rate, brought to 16 kHz by the capture's conversion.
std::vector<int16_t> speak(const std::string& text) {
    RunOptions opts;
    opts.capture_stdout = true;
    opts.max_output = 64 * 1024 * 1024;
    opts.timeout = std::chrono::seconds(60);
    auto out = run_process({"espeak-ng", "-v", "en", "--stdout", text}, opts);
    EXPECT_TRUE(out && out->success()) << "espeak-ng is needed (scripts/setup installs it)";
    if (!out || out->output.size() < 44) return {};
    const std::string& wav = out->output;
    const uint32_t rate = static_cast<unsigned char>(wav[24]) |
                          static_cast<unsigned char>(wav[25]) << 8 |
                          static_cast<unsigned char>(wav[26]) << 16;
    std::vector<int16_t> in((wav.size() - 44) / 2);
    for (size_t i = 0; i < in.size(); ++i)
        in[i] = static_cast<int16_t>(static_cast<unsigned char>(wav[44 + 2 * i]) |
                                     static_cast<unsigned char>(wav[45 + 2 * i]) << 8);
    CaptureState state({}, 1, rate);
    std::vector<int16_t> out16;
    resample_to_16k(state, in, out16);
    return out16;
}

void append_speech(std::vector<int16_t>& a, const std::string& text) {
    const auto s = speak(text);
    a.insert(a.end(), s.begin(), s.end());
}

void append_silence(std::vector<int16_t>& a, double seconds) {
    a.resize(a.size() + static_cast<size_t>(seconds * kRate), 0);
}

// A sung "aah": 120 Hz with falling harmonics and a slow vibrato, at a steady level.
void append_vowel(std::vector<int16_t>& a, double seconds, double rms) {
    const size_t n = static_cast<size_t>(seconds * kRate);
    double phase = 0;
    std::vector<double> v(n);
    double sum = 0;
    for (size_t i = 0; i < n; ++i) {
        const double f0 = 120.0 * (1.0 + 0.01 * std::sin(2 * M_PI * 5.0 * i / kRate));
        phase += 2 * M_PI * f0 / kRate;
        double x = 0;
        for (int h = 1; h <= 12; ++h) x += std::sin(h * phase) / h;
        v[i] = x;
        sum += x * x;
    }
    const double scale = rms / std::sqrt(sum / static_cast<double>(n));
    for (double x : v) a.push_back(static_cast<int16_t>(std::lround(x * scale)));
}

// A mains hum under everything: 50 Hz and its odd harmonics.
void add_hum(std::vector<int16_t>& a, double rms) {
    for (size_t i = 0; i < a.size(); ++i) {
        const double t = static_cast<double>(i) / kRate;
        const double x = (std::sin(2 * M_PI * 50 * t) + 0.5 * std::sin(2 * M_PI * 150 * t) +
                          0.3 * std::sin(2 * M_PI * 250 * t)) *
                         rms / 0.8;
        a[i] = static_cast<int16_t>(std::clamp(a[i] + std::lround(x), -32768l, 32767l));
    }
}

// Where the session would end utterances (0.7 s of quiet after speech), in seconds, for
// audio delivered in chunks of the given length.
std::vector<double> utterance_ends(const std::vector<int16_t>& audio, size_t chunk) {
    VoiceGate gate([](std::string_view) {});
    std::vector<double> ends;
    bool in_speech = false;
    size_t quiet = 0;
    for (size_t at = 0; at < audio.size(); at += chunk) {
        const size_t n = std::min(chunk, audio.size() - at);
        if (gate.classify(std::span(audio).subspan(at, n))) {
            in_speech = true;
            quiet = 0;
        } else {
            quiet += n;
        }
        if (in_speech && quiet >= kRate * 7 / 10) {
            ends.push_back(static_cast<double>(at + n) / kRate);
            in_speech = false;
        }
    }
    return ends;
}

std::string show(const std::vector<double>& v) {
    std::string s;
    for (double x : v) s += std::to_string(x) + " ";
    return s;
}

TEST(GateTiming, SentencesEndAtTheLongPausesOnly) {
    std::vector<int16_t> a;
    append_silence(a, 1.0);
    append_speech(a, "The quick brown fox jumps over the lazy dog, and then it runs away.");
    const double first_end = static_cast<double>(a.size()) / kRate;
    append_silence(a, 1.5);
    append_speech(a, "Please send the report to Anna before Friday.");
    const double second_end = static_cast<double>(a.size()) / kRate;
    append_silence(a, 1.5);
    for (const auto& audio : {a, [&] {
                                  auto h = a;
                                  add_hum(h, 600);
                                  return h;
                              }()}) {
        const auto ends = utterance_ends(audio, kCaptureChunk);
        ASSERT_EQ(ends.size(), 2u) << show(ends);
        EXPECT_GT(ends[0], first_end);
        EXPECT_LT(ends[0], first_end + 1.0);
        EXPECT_GT(ends[1], second_end);
    }
}

TEST(GateTiming, ALongVowelDoesNotEndTheUtterance) {
    std::vector<int16_t> a;
    append_silence(a, 1.0);
    append_speech(a, "Well");
    append_vowel(a, 4.0, 3000);
    append_speech(a, "that was long.");
    const double spoken = static_cast<double>(a.size()) / kRate;
    append_silence(a, 1.5);
    const auto ends = utterance_ends(a, kCaptureChunk);
    ASSERT_EQ(ends.size(), 1u) << show(ends);
    EXPECT_GT(ends[0], spoken);
    // The same recording in 20 ms chunks: the floor catches up with the vowel and the
    // utterance is cut in the middle of it.
    EXPECT_GT(utterance_ends(a, kRate / 50).size(), 1u);
}

}  // namespace
}  // namespace murro
