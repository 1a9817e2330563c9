#pragma once
// What both session loops share once the capture runs and the path has its recogniser:
// the typing backend opened over the session's settings copy, then the receive loop and
// the stop, written once. Each path (the transducer in session.cpp, Hebrew in
// whisper_session.cpp) derives from SessionLoop and supplies only what really differs.
//
//   auto typing = open_session_typing(start.env, std::move(settings_copy));
//   if (!typing) return std::unexpected(typing.error());
//   MyLoop loop(start, std::move(*typing), ...);   // : SessionLoop
//   return loop.run(capture, audio);               // "listening" until the stop
//
// The differences between the paths are meant:
// - audio before "listening": the transducer keeps the backlog from where speech begins
//   (a speech search); Hebrew cuts it chunk by chunk like live audio, its last 30 s only.
// - the stop's audio: the transducer recognises the whole queued tail at once; Hebrew
//   first takes an interim answer that came in meanwhile (the utterance's draft), and
//   hears no queued audio after the "stop" voice command or a pass that found its model
//   unusable.
// - after the passes: the transducer writes "last-session.wav"; Hebrew never writes it,
//   and types the answers and drafts still held back for order.
// - the SessionObserver watches the transducer path only (it measures the recogniser).
//
// Threads: everything here runs on the session thread.
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "common/error.h"
#include "dictation/audio/capture.h"
#include "dictation/session/session.h"
#include "dictation/session/voice_commands.h"
#include "host/channel.h"
#include "state/settings.h"

namespace murro {

// The session context over the typing the session's env names, and the channel on which
// its background batches answer.
struct SessionTyping {
    SessionContext context;
    Receiver<SegmentReplacement> replacements;
};

// Opens the typing backend; its error ends the session before listening starts.
Result<SessionTyping> open_session_typing(const SessionEnv& env, Settings copy);

class SessionLoop {
  public:
    virtual ~SessionLoop() = default;
    SessionLoop(const SessionLoop&) = delete;
    SessionLoop& operator=(const SessionLoop&) = delete;

    // The backlog, "listening", the receive loop until a cleared running flag, the "stop"
    // voice command, a failed pass or the end of the capture, then the stop. The
    // session's result: a pass's model error, or success.
    Status run(CaptureStream& capture, AudioReceiver& audio);

  protected:
    SessionLoop(SessionStart& start, SessionTyping typing);

    // A pass found its model unusable: the session ends with its text (the first only).
    void note_model_error(const std::string& model_error);

    // The typing lock for each typing step, never across a wait on the network.
    TypingGuard guard() { return turn_.guard(); }

    SessionStart& start_;
    SessionContext context_;
    TypingTurn turn_;
    std::optional<std::string> failure_;

  private:
    // What the path supplies, in the order the skeleton calls it:
    // the audio captured before "listening";
    virtual void take_backlog(AudioReceiver& audio) = 0;
    // every pass answer already waiting, without waiting;
    virtual void handle_results() = 0;
    // one chunk the loop received (`audio`: the queue it came from);
    virtual void process_chunk(const AudioChunk& chunk, const AudioReceiver& audio) = 0;
    // at the stop, after the microphone was released: what is left of the audio;
    virtual void finish_audio(AudioReceiver& audio) = 0;
    // up to `wait` for one pass answer, handled;
    virtual void await_pass_result(std::chrono::milliseconds wait) = 0;
    // once the passes are done or out of time, before the typing ends.
    virtual void after_passes() = 0;
    // Passes started and not answered: auto-tidy waits while any run, and the stop waits
    // for them within its bound.
    virtual size_t passes_in_flight() const = 0;
    // A pass still running holds words that are nowhere on screen: the stop gives it
    // more time (kOnlyInPassWait) rather than lose them.
    virtual bool words_only_in_a_pass() const { return false; }

    // At the stop: answers while passes run, `until` holds and the bound has not passed.
    void await_passes(std::chrono::milliseconds bound, bool (SessionLoop::*until)() const);
    bool always() const { return true; }

    Receiver<SegmentReplacement> replacements_;
};

}  // namespace murro
