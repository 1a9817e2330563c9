#include "dictation/session/session_loop.h"

#include <utility>

#include <fmt/format.h>

#include "state/log.h"

namespace murro {

Result<SessionTyping> open_session_typing(const SessionEnv& env, Settings copy) {
    auto [replacement_tx, replacement_rx] = make_channel<SegmentReplacement>();
    auto context = open_session_context(std::move(copy), std::move(replacement_tx),
                                        env.text_service ? *env.text_service : no_text_service(),
                                        env.typing ? env.typing() : TypingDeps{});
    if (!context) return std::unexpected(context.error());
    return SessionTyping{std::move(*context), std::move(replacement_rx)};
}

SessionLoop::SessionLoop(SessionStart& start, SessionTyping typing)
    : start_(start),
      context_(std::move(typing.context)),
      turn_(start.env.typing_turn_wait),
      replacements_(std::move(typing.replacements)) {}

void SessionLoop::note_model_error(const std::string& model_error) {
    if (model_error.empty() || failure_) return;
    write_log_line(fmt::format("whisper: {}", model_error));
    failure_ = model_error;
}

void SessionLoop::await_passes(std::chrono::milliseconds bound,
                               bool (SessionLoop::*until)() const) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (passes_in_flight() > 0 && (this->*until)() &&
           std::chrono::steady_clock::now() < deadline && !failure_)
        await_pass_result(kPassReceive);
}

Status SessionLoop::run(CaptureStream& capture, AudioReceiver& audio) {
    take_backlog(audio);
    announce_listening(start_);

    // The loop: a cleared running flag, the "stop" voice command, a failed pass or the
    // end of the capture leads to the stop.
    while (start_.running->load() && !context_.stop_requested && !failure_) {
        handle_results();
        {
            auto lock = turn_.operation();
            apply_replacements(context_, replacements_);
        }
        maybe_start_auto_tidy(context_, passes_in_flight() == 0);
        auto chunk = audio.recv_for(kAudioWait);
        if (!chunk) {
            if (chunk.error() == RecvError::closed) break;
            continue;
        }
        process_chunk(*chunk, audio);
    }

    // The stop. The microphone is released first: it hands over what the device still
    // held, so everything it captured is in the queue, and nothing is recorded while the
    // rest is recognised and flushed.
    capture.reset();
    finish_audio(audio);
    // Passes still running get up to 4 s in all; later answers are lost, unless theirs
    // are the only copy of the words.
    await_passes(kPassWait, &SessionLoop::always);
    await_passes(kOnlyInPassWait, &SessionLoop::words_only_in_a_pass);
    after_passes();
    finish_session_typing(context_, turn_);
    if (failure_) return fail(*failure_);
    return {};
}

}  // namespace murro
