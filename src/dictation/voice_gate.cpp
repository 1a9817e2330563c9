/*
 * Sorts audio chunks into speech and silence and shapes the sound around it. VoiceGate updates a
 * running noise floor on each chunk and calls a chunk speech when its RMS reaches 2.5 times that
 * floor, or 300 if that is higher; it also warns once about clipped input. AutoGain follows the
 * peak level of float chunks and eases a boost toward it, PreRoll keeps only the newest samples,
 * and the two window scans look for loud stretches.
 */
#include "dictation/voice_gate.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "state/log.h"

namespace murro {
namespace {

constexpr size_t kWindow = 1600;
// How far find_backlog_speech backs up from the first loud window.
constexpr size_t kKeptBeforeSpeech = 4800;
constexpr double kSpeechFloor = 300.0;

}  // namespace

double chunk_rms(std::span<const int16_t> samples) {
    if (samples.empty()) return 0.0;
    double sum = 0.0;
    for (int16_t s : samples) {
        const double v = static_cast<double>(s);
        sum += v * v;
    }
    return std::sqrt(sum / static_cast<double>(samples.size()));
}

VoiceGate::VoiceGate(LogSink log)
    : log_(log ? std::move(log) : LogSink([](std::string_view line) { write_log_line(line); })) {}

double VoiceGate::threshold() const {
    // A floor of 200 gives 500; a floor of 100 gives 250, which is raised to 300.
    return std::max(2.5 * noise_floor_, kSpeechFloor);
}

bool VoiceGate::classify(std::span<const int16_t> chunk) {
    const double rms = chunk_rms(chunk);
    // The floor follows the background down fast and up slowly (also during speech).
    if (noise_floor_ > rms) {
        noise_floor_ = 0.7 * noise_floor_ + 0.3 * rms;
    } else {
        // Capping the floor at 3000 keeps the threshold at or below 7500.
        noise_floor_ = std::min(0.995 * noise_floor_ + 0.005 * rms, 3000.0);
    }
    const double limit = threshold();

    if (!clipping_warned_) {
        size_t clipped = 0;
        for (int16_t s : chunk)
            if (s >= 32700 || s <= -32700) ++clipped;
        // More than one sample in 200: a 1600-sample chunk needs 9 clipped samples, since 8 × 200
        // is not above 1600.
        if (clipped * 200 > chunk.size()) {
            log_(
                fmt::format("mic: input is CLIPPING ({}/{} samples at full scale) — lower the mic "
                            "gain; recognition "
                            "degrades on clipped audio",
                            clipped, chunk.size()));
            clipping_warned_ = true;
        }
    }
    return rms >= limit;
}

void AutoGain::process(std::span<float> chunk) {
    float peak = 0.0f;
    for (float x : chunk) {
        const float a = std::fabs(x);
        if (a > peak) peak = a;  // NaN never compares greater
    }
    // Chunks peaking at 0.02 or less leave the level alone, so quiet stretches do not move the
    // target gain.
    if (peak > 0.02f) {
        if (peak > level_) {
            level_ = 0.6f * level_ + 0.4f * peak;
        } else {
            level_ = 0.97f * level_ + 0.03f * peak;
        }
    }
    // Aims the peak at 0.7: a level of 0.1 asks for a gain of 7, and any level under about 0.058
    // hits the cap of 12.
    const float target = std::clamp(0.7f / std::max(level_, 0.03f), 1.0f, 12.0f);
    gain_ = 0.85f * gain_ + 0.15f * target;
    apply(chunk);
}

void AutoGain::apply(std::span<float> chunk) const {
    // The negated test also skips a NaN gain.
    if (!(gain_ > 1.01f)) return;
    for (float& x : chunk) x = std::clamp(x * gain_, -1.0f, 1.0f);
}

void PreRoll::append(std::span<const float> samples) {
    if (samples.size() >= kCapacity) {
        // A chunk at least as long as the buffer replaces it with the chunk's own last kCapacity
        // samples.
        samples_.assign(samples.end() - static_cast<ptrdiff_t>(kCapacity), samples.end());
        return;
    }
    const size_t total = samples_.size() + samples.size();
    if (total > kCapacity)
        samples_.erase(samples_.begin(),
                       samples_.begin() + static_cast<ptrdiff_t>(total - kCapacity));
    samples_.insert(samples_.end(), samples.begin(), samples.end());
}

std::vector<float> PreRoll::take_all() {
    std::vector<float> out;
    out.swap(samples_);
    return out;
}

std::optional<size_t> find_backlog_speech(std::vector<int16_t>& backlog) {
    // Trims the caller's vector, so the returned index points into the trimmed backlog.
    if (backlog.size() > kBacklogKept)
        backlog.erase(backlog.begin(), backlog.end() - static_cast<ptrdiff_t>(kBacklogKept));
    for (size_t start = 0; start < backlog.size(); start += kWindow) {
        const size_t len = std::min(kWindow, backlog.size() - start);
        // Speech in the window starting at 6400 returns 1600, and speech within the first 4800
        // samples returns 0.
        if (chunk_rms(std::span<const int16_t>(backlog).subspan(start, len)) >= kSpeechFloor)
            return start > kKeptBeforeSpeech ? start - kKeptBeforeSpeech : 0;
    }
    return std::nullopt;
}

bool tail_has_speech(std::span<const float> samples) {
    for (size_t start = 0; start < samples.size(); start += kWindow) {
        const size_t len = std::min(kWindow, samples.size() - start);
        double sum = 0.0;
        for (size_t i = start; i < start + len; ++i) {
            const float v = samples[i] * 32768.0f;
            sum += static_cast<double>(v) * static_cast<double>(v);
        }
        // The floats are scaled to 16-bit range, so 90000 is 300 squared, the same speech floor as
        // kSpeechFloor.
        if (sum / static_cast<double>(len) >= 90000.0) return true;
    }
    return false;
}

}  // namespace murro
