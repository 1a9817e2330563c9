#include "dictation/audio/voice_gate.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "state/log.h"

namespace murro {
namespace {

// Speech scans look at 100 ms windows (16 kHz).
constexpr size_t kWindow = 1600;
// A backlog keeps 300 ms before its first speech so the first syllable is not cut.
constexpr size_t kKeptBeforeSpeech = 4800;
// RMS (16-bit units) below which nothing counts as speech, however quiet the room.
constexpr double kSpeechFloor = 300.0;
// Speech must stand this far above the noise floor.
constexpr double kSpeechOverFloor = 2.5;
// The noise floor falls quickly when the room quietens and rises slowly, so speech
// itself barely lifts it; it never rises above a loud but still usable room.
constexpr double kFloorFallWeight = 0.3;
constexpr double kFloorRiseWeight = 0.005;
constexpr double kFloorCeiling = 3000.0;
// A sample this near full scale counts as clipped; more than 1 in 200 such samples in a
// chunk is worth the warning.
constexpr int16_t kClipLevel = 32700;
constexpr size_t kClipOneIn = 200;
// A tail window with a mean square of this much (RMS 300, the speech floor) holds speech.
constexpr double kTailSpeechMeanSquare = 90000.0;

// Automatic gain: the speech level follows loud peaks quickly and fades slowly; peaks
// under 0.02 are silence and leave it alone. The gain aims the level at 0.7 of full
// scale, never cuts (at least 1) and at most amplifies 12 times (noise would dominate
// beyond that), and moves there smoothly so words do not pump.
constexpr float kPeakIgnoredBelow = 0.02f;
constexpr float kLevelRiseWeight = 0.4f;
constexpr float kLevelFallWeight = 0.03f;
constexpr float kTargetLevel = 0.7f;
constexpr float kLowestLevel = 0.03f;
constexpr float kMaxGain = 12.0f;
constexpr float kGainWeight = 0.15f;
// Below this gain applying it would change nothing audible.
constexpr float kGainApplied = 1.01f;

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
    return std::max(kSpeechOverFloor * noise_floor_, kSpeechFloor);
}

bool VoiceGate::classify(std::span<const int16_t> chunk) {
    const double rms = chunk_rms(chunk);
    // The floor follows the background down fast and up slowly (also during speech).
    if (noise_floor_ > rms) {
        noise_floor_ = (1.0 - kFloorFallWeight) * noise_floor_ + kFloorFallWeight * rms;
    } else {
        noise_floor_ = std::min((1.0 - kFloorRiseWeight) * noise_floor_ + kFloorRiseWeight * rms,
                                kFloorCeiling);
    }
    const double limit = threshold();

    if (!clipping_warned_) {
        size_t clipped = 0;
        for (int16_t s : chunk)
            if (s >= kClipLevel || s <= -kClipLevel) ++clipped;
        if (clipped * kClipOneIn > chunk.size()) {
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
    if (peak > kPeakIgnoredBelow) {
        if (peak > level_) {
            level_ = (1.0f - kLevelRiseWeight) * level_ + kLevelRiseWeight * peak;
        } else {
            level_ = (1.0f - kLevelFallWeight) * level_ + kLevelFallWeight * peak;
        }
    }
    const float target = std::clamp(kTargetLevel / std::max(level_, kLowestLevel), 1.0f, kMaxGain);
    gain_ = (1.0f - kGainWeight) * gain_ + kGainWeight * target;
    apply(chunk);
}

void AutoGain::apply(std::span<float> chunk) const {
    if (!(gain_ > kGainApplied)) return;
    for (float& x : chunk) x = std::clamp(x * gain_, -1.0f, 1.0f);
}

void PreRoll::append(std::span<const float> samples) {
    if (samples.size() >= kCapacity) {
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
    if (backlog.size() > kBacklogKept)
        backlog.erase(backlog.begin(), backlog.end() - static_cast<ptrdiff_t>(kBacklogKept));
    for (size_t start = 0; start < backlog.size(); start += kWindow) {
        const size_t len = std::min(kWindow, backlog.size() - start);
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
        if (sum / static_cast<double>(len) >= kTailSpeechMeanSquare) return true;
    }
    return false;
}

}  // namespace murro
