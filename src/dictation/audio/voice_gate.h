#pragma once
// The transducer session's audio decisions before recognition: speech or not against an
// adaptive noise floor, a one-time clipping warning, the pre-roll kept in front of
// speech, the speech scans of the start-up backlog and of the tail left at the stop, and
// the automatic gain of the recogniser's chunks. Everything runs on the session thread,
// owns no lock, and keeps its state for the whole session.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace murro {

// sqrt(sum of squares / count) of 16-bit samples, in 64-bit floats; 0 for no samples.
double chunk_rms(std::span<const int16_t> samples);

class VoiceGate {
  public:
    using LogSink = std::function<void(std::string_view)>;
    // The clipping warning goes to `log` (the log file by default).
    explicit VoiceGate(LogSink log = {});

    // Updates the noise floor with this chunk, then compares the chunk's RMS with the
    // threshold that update gives. Speech when the RMS reaches the threshold.
    bool classify(std::span<const int16_t> chunk);

    double noise_floor() const { return noise_floor_; }
    double threshold() const;
    bool clipping_warned() const { return clipping_warned_; }

  private:
    LogSink log_;
    double noise_floor_ = 120.0;  // a quiet room, so the first chunks are judged sensibly
    bool clipping_warned_ = false;
};

class AutoGain {
  public:
    AutoGain() = default;
    AutoGain(float level, float gain) : level_(level), gain_(gain) {}

    // Updates level and gain from the chunk's peak, then applies the gain in place.
    void process(std::span<float> chunk);
    // Applies the current gain in place without updating anything.
    void apply(std::span<float> chunk) const;

    float level() const { return level_; }
    float gain() const { return gain_; }

  private:
    float level_ = 0.3f;  // a moderate speech level, so the gain starts low
    float gain_ = 1.0f;
};

// Quiet audio kept in front of speech: at most the last 4800 samples (300 ms).
class PreRoll {
  public:
    static constexpr size_t kCapacity = 4800;
    void append(std::span<const float> samples);
    std::vector<float> take_all();
    size_t size() const { return samples_.size(); }

  private:
    std::vector<float> samples_;
};

// 30 s at 16 kHz: older start-up audio is stale by the time recognition starts.
inline constexpr size_t kBacklogKept = 480000;

// Keeps only the last 480000 samples of the backlog (in place), then returns the index
// in that trimmed backlog from which it is retained: 4800 samples before the first
// 1600-sample window with an RMS of at least 300, or 0. None when no window has speech.
std::optional<size_t> find_backlog_speech(std::vector<int16_t>& backlog);

// Whether any 1600-sample window of the float tail has a mean square (in 16-bit units)
// of at least 90000.
bool tail_has_speech(std::span<const float> samples);

}  // namespace murro
