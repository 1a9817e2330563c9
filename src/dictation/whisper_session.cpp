#include "dictation/whisper_session.h"

#include <cmath>
#include <deque>
#include <map>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "common/utf8.h"
#include "dictation/voice_commands.h"
#include "dictation/voice_gate.h"
#include "models/catalogue.h"
#include "state/log.h"
#include "state/settings.h"

namespace murro {

namespace {

using namespace std::chrono_literals;

// A final pass's answer with its place in the utterance order.
struct OrderedFinal {
    uint64_t order = 0;
    PassResult result;
};

// Runs `body` on a detached thread; false when no thread could be started (the body
// has not run and will not).
template <class F>
bool start_detached(F&& body) {
    try {
        std::thread(std::forward<F>(body)).detach();
        return true;
    } catch (const std::system_error& e) {
        write_log_line(fmt::format("whisper: cannot start a pass thread: {}", e.what()));
        return false;
    }
}

// The Hebrew loop's state, owned by the session thread.
class HebrewLoop {
  public:
    HebrewLoop(SessionStart& start, SessionContext& context, const WhisperPassBodies& bodies,
               Sender<OrderedFinal> finals, Sender<InterimResult> interims)
        : start_(start),
          context_(context),
          bodies_(bodies),
          finals_tx_(std::move(finals)),
          interims_tx_(std::move(interims)),
          turn_(start.env.typing_turn_wait),
          last_interim_start_(std::chrono::steady_clock::now()) {}

    void handle_finals(Receiver<OrderedFinal>& finals) {
        for (auto& r : finals.take_all()) on_final(std::move(r));
    }

    void handle_interims(Receiver<InterimResult>& interims) {
        for (auto& r : interims.take_all()) {
            interim_in_flight_ = false;
            // A result for an utterance that has ended meanwhile is stale.
            if (r.utterance != utterance_number_ || utterance_.empty()) continue;
            std::string text = trim_unicode(r.text);
            if (!text.empty()) interim_text_ = std::move(text);
        }
    }

    void apply_waiting_replacements(Receiver<SegmentReplacement>& replacements) {
        auto lock = turn_.operation();
        apply_replacements(context_, replacements);
    }

    void maybe_tidy() { maybe_start_auto_tidy(context_, finals_in_flight() == 0); }

    // False when the session must stop (an utterance ended after the running flag was
    // cleared).
    bool process_chunk(const AudioChunk& chunk) {
        bool appended = false;
        if (chunk_rms(chunk) >= kHebrewLoudRms) {
            silence_ = 0ns;
            append_samples_f32(utterance_, chunk);
            in_speech_ = true;
            appended = true;
        } else {
            silence_ += std::chrono::nanoseconds(
                std::llround(static_cast<double>(chunk.size()) / 16000.0 * 1e9));
            if (in_speech_) {
                append_samples_f32(utterance_, chunk);
                appended = true;
            }
        }
        if (appended && silence_ >= kHebrewUtteranceEnd) return end_utterance();
        const auto now = std::chrono::steady_clock::now();
        if (!interim_in_flight_ && utterance_.size() >= kInterimMinSamples &&
            now - last_interim_start_ >= kInterimSpacing) {
            last_interim_start_ = now;
            start_interim();
        }
        return true;
    }

    // The stop: final passes still running (or waiting for a slot) get up to 4 s in all.
    void wait_for_finals(Receiver<OrderedFinal>& finals) {
        const auto deadline = std::chrono::steady_clock::now() + kPassWait;
        while (finals_in_flight() > 0 && std::chrono::steady_clock::now() < deadline) {
            if (auto r = finals.recv_for(kPassReceive)) on_final(std::move(*r));
        }
        // Answers held back for an earlier pass that did not answer in time go out now,
        // still in order; the missing ones are given up.
        for (auto& [order, result] : arrived_) commit(result);
        arrived_.clear();
        waiting_finals_.clear();
    }

    void stop_and_flush() {
        // The flush waits on the network: the typing lock only around what it types.
        log_stop_and_flush(context_, guard());
    }

    void close_context() {
        auto lock = turn_.operation();
        close_session_context(context_);
        lock.unlock();
        turn_.release();
    }

  private:
    struct FinalJob {
        uint64_t order = 0;
        std::vector<float> audio;
        std::optional<uint64_t> target;
    };

    // The typing lock for each typing step, never across a wait on the network.
    TypingGuard guard() {
        return [this] { return turn_.operation(); };
    }

    size_t finals_in_flight() const { return finals_running_ + waiting_finals_.size(); }

    bool end_utterance() {
        std::vector<float> audio = std::exchange(utterance_, {});
        if (!start_.running->load()) {
            // Stopped meanwhile: the utterance is neither typed nor passed on.
            interim_text_.clear();
            return false;
        }
        std::optional<uint64_t> id;
        bool acted = false;
        if (!interim_text_.empty()) {
            id = apply_final_text(context_, interim_text_, guard());
            acted = !id && match_voice_command(typeable_text(interim_text_),
                                               context_.settings.command_word,
                                               context_.settings.speak_language)
                               .command;
        }
        // A voice command in the interim text has acted already: the final text of the
        // same words would type them and run the command a second time (a second Enter,
        // a second deletion), so the utterance gets no final pass.
        if (!acted) {
            waiting_finals_.push_back(FinalJob{next_order_++, std::move(audio), id});
            start_waiting_finals();
            commit_ready();
        }
        ++utterance_number_;
        interim_text_.clear();
        silence_ = 0ns;
        in_speech_ = false;
        return true;
    }

    void start_interim() {
        auto body = [pass = bodies_.interim, out = interims_tx_, audio = utterance_,
                     number = utterance_number_]() mutable {
            InterimResult r{number, {}};
            try {
                r = pass(std::move(audio), number);
            } catch (...) {
                // A pass that throws answers with no text, like any failed run.
            }
            out.send(std::move(r));
        };
        interim_in_flight_ = start_detached(std::move(body));
    }

    void start_waiting_finals() {
        while (finals_running_ < kMaxFinalPasses && !waiting_finals_.empty()) {
            FinalJob job = std::move(waiting_finals_.front());
            waiting_finals_.pop_front();
            const uint64_t order = job.order;
            const std::optional<uint64_t> target = job.target;
            auto body = [pass = bodies_.final_pass, out = finals_tx_,
                         job = std::move(job)]() mutable {
                PassResult r{job.target, {}};
                try {
                    r = pass(std::move(job.audio), job.target);
                } catch (...) {
                    // A pass that throws answers with no text, like any failed run.
                }
                out.send(OrderedFinal{job.order, std::move(r)});
            };
            if (start_detached(std::move(body))) {
                ++finals_running_;
            } else {
                arrived_.emplace(order, PassResult{target, {}});
            }
        }
    }

    void on_final(OrderedFinal r) {
        if (finals_running_ > 0) --finals_running_;
        arrived_.emplace(r.order, std::move(r.result));
        start_waiting_finals();
        commit_ready();
    }

    // Commits answers in utterance order: one that finished early waits for the earlier
    // ones, so a short utterance never lands in front of the one spoken before it.
    void commit_ready() {
        while (!arrived_.empty() && arrived_.begin()->first == next_commit_) {
            commit(arrived_.begin()->second);
            arrived_.erase(arrived_.begin());
            ++next_commit_;
        }
    }

    void commit(const PassResult& r) {
        if (trim_unicode(r.text).empty()) return;  // a failed pass leaves what is typed
        if (r.target) {
            auto lock = turn_.operation();
            replace_segment(context_, *r.target, r.text);
        } else {
            (void)apply_final_text(context_, r.text, guard());
        }
    }

    SessionStart& start_;
    SessionContext& context_;
    const WhisperPassBodies& bodies_;
    Sender<OrderedFinal> finals_tx_;
    Sender<InterimResult> interims_tx_;
    TypingTurn turn_;

    std::vector<float> utterance_;
    bool in_speech_ = false;
    std::chrono::nanoseconds silence_{0};
    uint64_t utterance_number_ = 0;
    std::string interim_text_;  // trimmed
    bool interim_in_flight_ = false;
    std::chrono::steady_clock::time_point last_interim_start_;

    std::deque<FinalJob> waiting_finals_;     // ended utterances waiting for a pass slot
    size_t finals_running_ = 0;               // passes started and not answered
    std::map<uint64_t, PassResult> arrived_;  // answered, waiting for earlier ones
    uint64_t next_order_ = 0;
    uint64_t next_commit_ = 0;
};

}  // namespace

WhisperPassBodies real_whisper_pass_bodies() {
    WhisperPassBodies b;
    b.interim = interim_pass;
    b.final_pass = final_pass;
    b.translate = translate_pass;
    b.translate_final = [](std::string_view language, std::span<const float> audio) {
        return transcribe_whisper(model_path("ggml-small.bin"), language, true, true, audio);
    };
    b.preload_small = preload_whisper_small;
    return b;
}

WhisperPasses::WhisperPasses(WhisperPassBodies bodies) : bodies_(std::move(bodies)) {}

Status WhisperPasses::run_hebrew_session(SessionStart& start, CaptureStream capture,
                                         AudioReceiver audio) {
    const SessionEnv& env = start.env;
    preload_small();
    Settings copy = load_settings();

    auto [replacement_tx, replacement_rx] = make_channel<SegmentReplacement>();
    auto [final_tx, final_rx] = make_channel<OrderedFinal>();
    auto [interim_tx, interim_rx] = make_channel<InterimResult>();

    auto context = create_virtual_keyboard(std::move(copy), std::move(replacement_tx),
                                           env.text_service ? *env.text_service : no_text_service(),
                                           env.typing ? env.typing() : TypingDeps{});
    if (!context) return std::unexpected(context.error());

    HebrewLoop loop(start, *context, bodies_, std::move(final_tx), std::move(interim_tx));
    // What was captured before listening starts is not used on this path.
    (void)audio.take_all();
    announce_listening(start);

    while (start.running->load() && !context->stop_requested) {
        loop.handle_finals(final_rx);
        loop.handle_interims(interim_rx);
        loop.apply_waiting_replacements(replacement_rx);
        loop.maybe_tidy();
        auto chunk = audio.recv_for(kAudioWait);
        if (!chunk) {
            if (chunk.error() == RecvError::closed) break;
            continue;
        }
        if (!loop.process_chunk(*chunk)) break;
    }

    // The stop. The microphone is released first: nothing is recorded while the last
    // passes are waited for and the text is flushed. The unfinished utterance, the audio
    // still queued and any interim result are dropped unheard.
    capture.reset();
    loop.wait_for_finals(final_rx);
    loop.stop_and_flush();
    loop.close_context();
    return {};
}

void WhisperPasses::preload_small() {
    try {
        bodies_.preload_small();
    } catch (...) {
        // A failed load shows as passes without text, not as a failed session.
    }
}

void WhisperPasses::start_translate_pass(Sender<PassResult> results, std::string speak_language,
                                         std::vector<float> audio, uint64_t segment_id) {
    Sender<PassResult> fallback = results;
    auto body = [pass = bodies_.translate, out = std::move(results),
                 language = std::move(speak_language), audio = std::move(audio),
                 segment_id]() mutable {
        PassResult r{segment_id, {}};
        try {
            r = pass(std::move(language), std::move(audio), segment_id);
        } catch (...) {
            // A pass that throws answers with no text, like any failed run.
        }
        out.send(std::move(r));
    };
    // The session counts the pass as in flight: it must hear from it either way.
    if (!start_detached(std::move(body))) fallback.send(PassResult{segment_id, {}});
}

std::optional<std::string> WhisperPasses::translate_final(std::string_view speak_language,
                                                          std::span<const float> audio) {
    try {
        return bodies_.translate_final(speak_language, audio);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace murro
