#pragma once
// The whisper.cpp side of dictation sessions: the Hebrew session loop, and the
// translation passes of translation mode.
//
//   WhisperSession whisper;                   // the real passes
//   env.whisper = &whisper;                   // handed to every session
//
// The Hebrew loop cuts utterances from the audio by loudness. While one grows, interim
// passes on the small model (one at a time) keep a text ready; when it ends, that text
// is typed and a final pass on the Hebrew model starts, whose text then replaces it (or
// is typed, when nothing was). Final texts reach the screen in utterance order even when
// a later pass finishes first, and at most kMaxFinalPasses run at once: the others wait
// in order, so a machine slower than speech does not pile up passes and their memory.
// An utterance that ended with nothing typed keeps its place: the interim texts of later
// utterances wait until its final text is on screen. Audio captured before "listening"
// opens the first utterance, and at the stop the open utterance and the audio still
// queued get their final passes, waited for within the stop's bound.
//
// Threads: run_hebrew_session and translate_final run on the session thread; every pass
// runs on a detached thread of its own, sends exactly one message and ends. A pass that
// outlives its session (the send fails) only loses its result. The pass bodies are
// copied into each pass thread, so they may outlive the WhisperSession object.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dictation/session/session.h"
#include "dictation/whisper/whisper_passes.h"

namespace murro {

// A chunk at least this loud (RMS of its 16-bit values) is speech on the Hebrew path.
inline constexpr double kHebrewLoudRms = 380.0;
// Quiet after the last loud chunk that ends an utterance.
inline constexpr std::chrono::milliseconds kHebrewUtteranceEnd{550};
// An interim pass needs this much utterance audio (0.5 s) and this long since the last
// one started.
inline constexpr size_t kInterimMinSamples = 8000;
inline constexpr std::chrono::milliseconds kInterimSpacing{500};
// Final passes running at once; later ones queue in utterance order.
inline constexpr size_t kMaxFinalPasses = 2;

// Cuts utterances out of the Hebrew path's audio and says when an interim pass is due.
// Owned by the session thread.
class HebrewUtterances {
  public:
    using Clock = std::chrono::steady_clock;
    enum class Step { none, interim_due, ended };

    // `start`: the spacing of the first interim pass counts from here.
    explicit HebrewUtterances(Clock::time_point start) : last_interim_(start) {}

    // One chunk of audio. A loud one opens or continues the utterance; a quiet one joins
    // an open utterance and ends it once the quiet reaches kHebrewUtteranceEnd (ended:
    // take the audio with end()). interim_due: an interim pass may start now over
    // audio() (`interim_free`: none is in flight); its spacing counts from `now`.
    Step add(std::span<const int16_t> chunk, Clock::time_point now, bool interim_free);

    bool in_speech() const { return in_speech_; }
    const std::vector<float>& audio() const { return audio_; }
    // Takes the utterance's audio and closes it.
    std::vector<float> end();

  private:
    std::vector<float> audio_;
    bool in_speech_ = false;
    std::chrono::nanoseconds silence_{0};
    Clock::time_point last_interim_;
};

// The work of each kind of pass. The program uses the real ones; tests wrap them to
// hold a pass back or to have passes finish out of order.
struct WhisperPassBodies {
    std::function<InterimResult(std::vector<float>, uint64_t)> interim;
    std::function<PassResult(std::vector<float>, std::optional<uint64_t>)> final_pass;
    std::function<PassResult(std::string, std::vector<float>, uint64_t)> translate;
    // The translation at the stop, on the session thread.
    std::function<std::optional<std::string>(std::string_view, std::span<const float>)>
        translate_final;
    std::function<Status()> preload_small;
};

WhisperPassBodies real_whisper_pass_bodies();

class WhisperSession final : public WhisperSide {
  public:
    explicit WhisperSession(WhisperPassBodies bodies = real_whisper_pass_bodies());

    Status run_hebrew_session(SessionStart& start, CaptureStream capture,
                              AudioReceiver audio) override;
    Status preload_small() override;
    void start_translate_pass(Sender<PassResult> results, std::string speak_language,
                              std::vector<float> audio, uint64_t segment_id) override;
    std::optional<std::string> translate_final(std::string_view speak_language,
                                               std::span<const float> audio) override;

  private:
    WhisperPassBodies bodies_;
};

}  // namespace murro
