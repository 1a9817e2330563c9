#pragma once
// Recordings for the "tones" stand-in recogniser (tools/transducer/make_models.py):
// every recogniser chunk that is mostly one tone is heard as that tone's word, quiet as
// nothing. The words are laid out the way a session cuts its audio, so the text each
// recogniser chunk gives is known.
//
//   Recording r;
//   r.silence(16000);                 // 1 s of quiet
//   r.utterance({hello, world});      // "hello world", then the quiet that ends it
//   write r.samples() as 16 kHz mono 16-bit audio
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace murro::test {

// What the capture delivers per chunk (100 ms) and the recogniser's chunk (560 ms).
inline constexpr size_t kCapturePeriod = 1600;
inline constexpr size_t kToneChunk = 8960;

// The stand-in's words, in the order of its tones.
enum class ToneWord {
    hello,
    world,
    murro_word,
    velmora,
    delete_word,
    all,
    send,
    new_word,
    line,
    stop_word,
    full_stop,  // "."
    alles,
    loeschen,  // "löschen"
};
inline constexpr double kToneHz[] = {500.0,  1500.0, 3000.0, 750.0,  1000.0, 2000.0, 2500.0,
                                     3500.0, 4000.0, 4500.0, 5000.0, 5500.0, 6000.0};

// Speech starts on a capture period with 300 ms of quiet kept in front (the pre-roll),
// so the session's feed starts 4800 samples before the onset, after whatever the
// previous utterance left in it.
class Recording {
  public:
    void silence(size_t n) { samples_.resize(samples_.size() + n, 0); }
    void tone(ToneWord w, size_t n, double duty = 1.0) {
        const size_t start = samples_.size();
        const double hz = kToneHz[static_cast<size_t>(w)];
        for (size_t i = 0; i < n; ++i) {
            // With a duty below 1 only the first part of every capture period sounds:
            // loud enough for the voice gate, too sparse for the recogniser ("mumble").
            const bool on = duty >= 1.0 || static_cast<double>((start + i) % kCapturePeriod) <
                                               duty * kCapturePeriod;
            samples_.push_back(on ? static_cast<int16_t>(std::lround(
                                        0.5 * 32767 * std::sin(2 * M_PI * hz * i / 16000.0)))
                                  : 0);
        }
    }
    // Quiet up to the next capture period boundary at least `min` samples on.
    void quiet_to_period(size_t min) {
        size_t target = samples_.size() + min;
        target = (target + kCapturePeriod - 1) / kCapturePeriod * kCapturePeriod;
        silence(target - samples_.size());
    }
    // One utterance: a short onset the recogniser ignores, then one whole recogniser
    // chunk of tone per word with a quiet chunk between words (0.56 s: not an end), then
    // quiet up to where the session ends it (0.7 s after the last loud capture period).
    void utterance(const std::vector<ToneWord>& words, size_t blank_chunks = 0) {
        quiet_to_period(4800);
        const size_t onset = samples_.size();
        const size_t feed_origin = onset - 4800 - leftover_;
        tone(ToneWord::hello, 800);
        size_t k = 1 + blank_chunks;
        for (size_t i = 0; i < words.size(); ++i, k += 2) {
            silence(feed_origin + kToneChunk * k - samples_.size());
            tone(words[i], kToneChunk);
        }
        const size_t last_loud_end =
            (samples_.size() + kCapturePeriod - 1) / kCapturePeriod * kCapturePeriod;
        const size_t end = last_loud_end + 7 * kCapturePeriod;
        leftover_ = (end - feed_origin) % kToneChunk;
        silence(end - samples_.size());
    }
    const std::vector<int16_t>& samples() const { return samples_; }
    size_t size() const { return samples_.size(); }

  private:
    std::vector<int16_t> samples_;
    size_t leftover_ = 0;
};

}  // namespace murro::test
