#pragma once
// One dictation session on the session thread: the microphone is opened, utterances are
// found in the audio, the transducer recognises them chunk by chunk, partial text is
// typed as it grows and corrected when the utterance ends, voice commands act, and a
// stop recognises what is still queued, writes the session's audio and flushes the
// pending text.
//
//   SessionStart start{app, running, "en", announce};
//   Status s = run_session(start);             // returns when the session has ended
//
// Threads: run_session runs only on the session thread, which owns all of its state.
// The capture callback sends on the audio channel; background text-service batches send
// on the replacement channel; translation passes send on the pass-result channel.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "dictation/audio/audio_input.h"
#include "dictation/audio/capture.h"
#include "dictation/session/voice_commands.h"
#include "dictation/typing/typing.h"
#include "dictation/whisper/whisper_passes.h"
#include "host/application.h"
#include "host/channel.h"
#include "host/text_service.h"

namespace murro {

// The recogniser chunk: 560 ms of 16 kHz audio.
inline constexpr size_t kRecogniserChunk = 8960;
// Quiet after speech that ends an utterance (when it has text).
inline constexpr std::chrono::milliseconds kUtteranceEndSilence{700};
// How long one turn of the loop waits for audio before it looks at its other inputs.
inline constexpr std::chrono::milliseconds kAudioWait{80};
// At the stop: how long translation passes still running are waited for, in all and
// per receive.
inline constexpr std::chrono::milliseconds kPassWait{4000};
inline constexpr std::chrono::milliseconds kPassReceive{120};
// At the stop on the Hebrew path, after that wait: more time for final passes whose
// utterance has nothing on screen (no interim text reached it). Their words exist nowhere
// else, and a slow machine would otherwise lose the last sentence.
inline constexpr std::chrono::milliseconds kOnlyInPassWait{8000};
// How long a new session's first keystroke waits for a finishing session to be done
// typing before it goes ahead anyway.
inline constexpr std::chrono::milliseconds kTypingTurnWait{10000};

struct SessionStart;

// The whisper.cpp side of a session: the Hebrew path and the translation passes. The
// program installs the real one (WhisperSession, whisper_session.h); without one a Hebrew
// session fails with kNoWhisperText and translation mode types the spoken words unchanged.
class WhisperSide {
  public:
    virtual ~WhisperSide() = default;
    // The Hebrew session loop, after the common set-up: it owns the open capture and the
    // audio channel from here on.
    virtual Status run_hebrew_session(SessionStart& start, CaptureStream capture,
                                      AudioReceiver audio) = 0;
    // Loads ggml-small.bin into the context cache unless it is there (session thread);
    // the session's error, naming the file, when it cannot be loaded.
    virtual Status preload_small() = 0;
    // Starts a detached translation pass over one utterance's audio; it sends exactly one
    // PassResult carrying the id.
    virtual void start_translate_pass(Sender<PassResult> results, std::string speak_language,
                                      std::vector<float> audio, uint64_t segment_id) = 0;
    // The translation at the stop, on the session thread: none counts as empty text.
    virtual std::optional<std::string> translate_final(std::string_view speak_language,
                                                       std::span<const float> audio) = 0;
};

inline constexpr std::string_view kNoWhisperText =
    "Hebrew dictation needs the whisper.cpp recogniser, which is not available";

// Watches the session loop from outside, for measurements; the program sets none. Called
// on the session thread, so it must be quick.
class SessionObserver {
  public:
    virtual ~SessionObserver() = default;
    // Audio the loop has taken (the start-up backlog, then each capture chunk), with the
    // number of capture chunks still queued behind it.
    virtual void audio_taken(size_t samples, size_t still_queued) = 0;
    // How long the recogniser took over one recogniser chunk.
    virtual void recognised(std::chrono::nanoseconds took) = 0;
};

// What a session uses from outside, with the real parts as defaults. Tests put stand-ins
// where the machine has no such part (the virtual keyboard, the typing programs).
struct SessionEnv {
    AudioHost* audio_host = nullptr;                 // null: the ALSA host
    std::optional<std::filesystem::path> model_dir;  // none: the installed model
    std::function<TypingDeps()> typing;              // null: the real keyboard
    TextService* text_service = nullptr;             // null: no text services
    WhisperSide* whisper = nullptr;                  // null: none
    SessionObserver* observer = nullptr;             // null: none
    std::chrono::milliseconds typing_turn_wait = kTypingTurnWait;
};

struct SessionStart {
    host::App* app = nullptr;
    std::shared_ptr<std::atomic<bool>> running;
    std::string speak_language;
    uint64_t number = 0;
    // Runs the "listening" announcement (indicator style and event) unless the session
    // was stopped meanwhile, serialised with the stop. Null: emit directly.
    std::function<void()> announce_listening;
    SessionEnv env;
};

// The session engine. Errors end it before listening starts: the capture's texts,
// "speech model not loaded", the typing backend's text, kNoWhisperText.
Status run_session(SessionStart& start);

// The "listening" announcement of a session that has finished its set-up.
void announce_listening(SessionStart& start);

// Translation mode: speak_language not "en" and translate_to exactly "en".
bool translation_mode(std::string_view speak_language, std::string_view translate_to);

// Typing is serialised in the process: one lock per typing operation, and a session
// holds the turn from its first keystroke until it has finished typing, so a session
// started while another still types its tail waits (bounded) before its first key.
class TypingTurn;

// The end of a session's typing: the stop's flush, then the context closed under the
// operation lock and the turn given up.
void finish_session_typing(SessionContext& context, TypingTurn& turn);

class TypingTurn {
  public:
    explicit TypingTurn(std::chrono::milliseconds wait = kTypingTurnWait) : wait_(wait) {}
    ~TypingTurn();
    TypingTurn(const TypingTurn&) = delete;
    TypingTurn& operator=(const TypingTurn&) = delete;

    // Takes the turn before the first keystroke (bounded), then the operation lock.
    std::unique_lock<std::mutex> operation();
    void release();

    // What each typing call takes: the operation lock, under this turn.
    TypingGuard guard() {
        return [this] { return operation(); };
    }

  private:
    std::chrono::milliseconds wait_;
    bool asked_ = false;
    bool held_ = false;
};

}  // namespace murro
