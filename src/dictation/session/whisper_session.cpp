#include "dictation/session/whisper_session.h"

#include <cmath>
#include <deque>
#include <map>
#include <utility>

#include <fmt/format.h>

#include "common/thread.h"
#include "common/utf8.h"
#include "dictation/audio/voice_gate.h"
#include "dictation/session/session_loop.h"
#include "dictation/session/voice_commands.h"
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
bool start_pass_thread(F&& body) {
    const Status started = start_detached_thread(std::forward<F>(body));
    if (!started)
        write_log_line(
            fmt::format("whisper: cannot start a pass thread: {}", started.error().message));
    return started.has_value();
}

// The Hebrew loop's state, owned by the session thread.
class HebrewLoop final : public SessionLoop {
  public:
    HebrewLoop(SessionStart& start, SessionTyping typing, const WhisperPassBodies& bodies)
        : SessionLoop(start, std::move(typing)),
          bodies_(bodies),
          cutter_(std::chrono::steady_clock::now()) {
        auto [final_tx, final_rx] = make_channel<OrderedFinal>();
        auto [interim_tx, interim_rx] = make_channel<InterimResult>();
        finals_tx_ = std::move(final_tx);
        finals_rx_ = std::move(final_rx);
        interims_tx_ = std::move(interim_tx);
        interims_rx_ = std::move(interim_rx);
    }

  private:
    void handle_results() override {
        for (auto& r : finals_rx_.take_all()) on_final(std::move(r));
        handle_interims();
    }

    void handle_interims() {
        for (auto& r : interims_rx_.take_all()) {
            interim_in_flight_ = false;
            // A result for an utterance that has ended meanwhile is stale.
            if (r.utterance != utterance_number_ || cutter_.audio().empty()) continue;
            std::string text = trim_unicode(r.text);
            if (!text.empty()) interim_text_ = std::move(text);
        }
    }

    // What the microphone captured before listening began, the start of the first
    // utterance when the user spoke at once. Like the transducer's backlog, only its
    // last 30 s.
    void take_backlog(AudioReceiver& audio) override {
        const std::deque<AudioChunk> chunks = audio.take_all();
        size_t total = 0;
        for (const auto& c : chunks) total += c.size();
        size_t first = 0;
        while (first < chunks.size() && total - chunks[first].size() >= kBacklogKept) {
            total -= chunks[first].size();
            ++first;
        }
        for (size_t i = first; i < chunks.size(); ++i) cut(chunks[i], false);
    }

    void process_chunk(const AudioChunk& chunk, const AudioReceiver&) override {
        cut(chunk, false);
    }

    // At the stop no interim pass starts: the final passes hear it all.
    void cut(const AudioChunk& chunk, bool at_stop) {
        const auto step =
            cutter_.add(chunk, std::chrono::steady_clock::now(), !interim_in_flight_ && !at_stop);
        if (step == HebrewUtterances::Step::ended) end_utterance();
        if (step == HebrewUtterances::Step::interim_due) start_interim();
    }

    // The stop. An interim answer that came in while the stop was noticed is the
    // utterance's draft: should its final pass miss the stop's bound, that draft is what
    // the user keeps. Then the audio still queued goes through the same rules, and the
    // utterance still open ends with it: a user who stops right after speaking keeps the
    // sentence. Words after the "stop" command are not heard.
    void finish_audio(AudioReceiver& audio) override {
        handle_interims();
        if (context_.stop_requested || failure_) return;
        for (const auto& chunk : audio.take_all()) cut(chunk, true);
        if (cutter_.in_speech()) end_utterance();
    }

    // Final passes still running or waiting for a slot.
    size_t passes_in_flight() const override { return finals_running_ + waiting_finals_.size(); }

    void await_pass_result(std::chrono::milliseconds wait) override {
        if (auto r = finals_rx_.recv_for(wait)) on_final(std::move(*r));
    }

    void after_passes() override {
        // What is known goes out now, still in order: answers held back for an earlier
        // pass that did not answer in time, and for an utterance without an answer the
        // interim text it had, if it was not typed yet.
        for (auto& [order, u] : ended_) {
            if (u.arrived) {
                commit(u);
            } else if (!u.segment && !u.held_draft.empty()) {
                type_draft(u);
            }
        }
        ended_.clear();
        waiting_finals_.clear();
    }

    // An ended utterance still waiting for its final pass has neither its interim text
    // on screen nor one held back for it.
    bool words_only_in_a_pass() const override {
        for (const auto& [order, u] : ended_)
            if (!u.arrived && !u.acted && !u.segment && u.held_draft.empty()) return true;
        return false;
    }

    struct FinalJob {
        uint64_t order = 0;
        std::vector<float> audio;
        std::optional<uint64_t> target;
    };

    // An ended utterance until its final text is on screen.
    struct Ended {
        std::optional<uint64_t> segment;  // its interim text, typed
        std::string held_draft;  // its interim text, not typed while an earlier one has no place
        bool acted = false;      // its interim text was a voice command, which has acted
        bool arrived = false;    // its final pass has answered
        PassResult result;
    };

    void end_utterance() {
        std::vector<float> audio = cutter_.end();
        const uint64_t order = next_order_++;
        Ended& u = ended_[order];
        u.held_draft = std::exchange(interim_text_, {});
        release_drafts();
        // A voice command in the interim text has acted already: the final text of the
        // same words would type them and run the command a second time (a second Enter,
        // a second deletion), so the utterance gets no final pass.
        if (u.acted) {
            ended_.erase(order);
        } else {
            waiting_finals_.push_back(FinalJob{order, std::move(audio), u.segment});
            start_waiting_finals();
        }
        commit_ready();
        ++utterance_number_;
    }

    // Types the interim texts that may go out: an utterance's text goes on screen only
    // when every earlier ended utterance has text there, or it would land in front of
    // the text of one spoken before it.
    void release_drafts() {
        for (auto& [order, u] : ended_) {
            if (!u.segment && !u.acted && !u.arrived && !u.held_draft.empty()) type_draft(u);
            if (!u.segment && !u.acted) return;  // no place on screen yet: later ones wait
        }
    }

    void type_draft(Ended& u) {
        const std::string draft = std::exchange(u.held_draft, {});
        u.segment = apply_final_text(context_, draft, guard());
        u.acted =
            !u.segment && match_voice_command(typeable_text(draft), context_.settings.command_word,
                                              context_.settings.speak_language)
                              .command;
        if (!u.segment && !u.acted) u.held_draft = draft;  // nothing typed: a fall-back
    }

    void start_interim() {
        auto body = [pass = bodies_.interim, out = interims_tx_, audio = cutter_.audio(),
                     number = utterance_number_]() mutable {
            InterimResult r{number, {}};
            try {
                r = pass(std::move(audio), number);
            } catch (...) {
                // A pass that throws answers with no text, like any failed run.
            }
            out.send(std::move(r));
        };
        interim_in_flight_ = start_pass_thread(std::move(body));
    }

    void start_waiting_finals() {
        while (finals_running_ < kMaxFinalPasses && !waiting_finals_.empty()) {
            FinalJob job = std::move(waiting_finals_.front());
            waiting_finals_.pop_front();
            const uint64_t order = job.order;
            const std::optional<uint64_t> target = job.target;
            auto body = [pass = bodies_.final_pass, out = finals_tx_,
                         job = std::move(job)]() mutable {
                PassResult r{job.target, {}, {}};
                try {
                    r = pass(std::move(job.audio), job.target);
                } catch (...) {
                    // A pass that throws answers with no text, like any failed run.
                }
                out.send(OrderedFinal{job.order, std::move(r)});
            };
            if (start_pass_thread(std::move(body))) {
                ++finals_running_;
            } else {
                arrive(order, PassResult{target, {}, {}});
            }
        }
    }

    void on_final(OrderedFinal r) {
        if (finals_running_ > 0) --finals_running_;
        note_model_error(r.result.model_error);
        arrive(r.order, std::move(r.result));
        start_waiting_finals();
        commit_ready();
    }

    void arrive(uint64_t order, PassResult r) {
        auto it = ended_.find(order);
        if (it == ended_.end()) return;
        it->second.arrived = true;
        it->second.result = std::move(r);
    }

    // Commits answers in utterance order: one that finished early waits for the earlier
    // ones, so a short utterance never lands in front of the one spoken before it.
    void commit_ready() {
        while (!ended_.empty() && ended_.begin()->second.arrived) {
            commit(ended_.begin()->second);
            ended_.erase(ended_.begin());
        }
        release_drafts();
    }

    void commit(Ended& u) {
        if (u.acted) return;
        const std::string& text = u.result.text;
        if (trim_unicode(text).empty()) {
            // A failed pass leaves the interim text: typed already, or typed now.
            if (!u.segment && !u.held_draft.empty()) type_draft(u);
            return;
        }
        if (u.segment) {
            auto lock = turn_.operation();
            replace_segment(context_, *u.segment, text);
        } else {
            (void)apply_final_text(context_, text, guard());
        }
    }

    const WhisperPassBodies& bodies_;
    Sender<OrderedFinal> finals_tx_;
    Receiver<OrderedFinal> finals_rx_;
    Sender<InterimResult> interims_tx_;
    Receiver<InterimResult> interims_rx_;

    HebrewUtterances cutter_;
    uint64_t utterance_number_ = 0;
    std::string interim_text_;  // trimmed
    bool interim_in_flight_ = false;

    std::deque<FinalJob> waiting_finals_;  // ended utterances waiting for a pass slot
    size_t finals_running_ = 0;            // passes started and not answered
    std::map<uint64_t, Ended> ended_;      // by utterance order, until committed
    uint64_t next_order_ = 0;
};

}  // namespace

HebrewUtterances::Step HebrewUtterances::add(std::span<const int16_t> chunk, Clock::time_point now,
                                             bool interim_free) {
    bool appended = false;
    if (chunk_rms(chunk) >= kHebrewLoudRms) {
        silence_ = 0ns;
        append_samples_f32(audio_, chunk);
        in_speech_ = true;
        appended = true;
    } else {
        silence_ += std::chrono::nanoseconds(
            std::llround(static_cast<double>(chunk.size()) / 16000.0 * 1e9));
        if (in_speech_) {
            append_samples_f32(audio_, chunk);
            appended = true;
        }
    }
    if (appended && silence_ >= kHebrewUtteranceEnd) return Step::ended;
    if (interim_free && audio_.size() >= kInterimMinSamples &&
        now - last_interim_ >= kInterimSpacing) {
        last_interim_ = now;
        return Step::interim_due;
    }
    return Step::none;
}

std::vector<float> HebrewUtterances::end() {
    silence_ = 0ns;
    in_speech_ = false;
    return std::exchange(audio_, {});
}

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

WhisperSession::WhisperSession(WhisperPassBodies bodies) : bodies_(std::move(bodies)) {}

Status WhisperSession::run_hebrew_session(SessionStart& start, CaptureStream capture,
                                          AudioReceiver audio) {
    if (Status loaded = preload_small(); !loaded) return loaded;
    auto typing = open_session_typing(start.env, load_settings());
    if (!typing) return std::unexpected(typing.error());
    HebrewLoop loop(start, std::move(*typing), bodies_);
    return loop.run(capture, audio);
}

Status WhisperSession::preload_small() {
    try {
        return bodies_.preload_small();
    } catch (...) {
        return fail(whisper_model_error(model_path("ggml-small.bin")));
    }
}

void WhisperSession::start_translate_pass(Sender<PassResult> results, std::string speak_language,
                                          std::vector<float> audio, uint64_t segment_id) {
    Sender<PassResult> fallback = results;
    auto body = [pass = bodies_.translate, out = std::move(results),
                 language = std::move(speak_language), audio = std::move(audio),
                 segment_id]() mutable {
        PassResult r{segment_id, {}, {}};
        try {
            r = pass(std::move(language), std::move(audio), segment_id);
        } catch (...) {
            // A pass that throws answers with no text, like any failed run.
        }
        out.send(std::move(r));
    };
    // The session counts the pass as in flight: it must hear from it either way.
    if (!start_pass_thread(std::move(body))) fallback.send(PassResult{segment_id, {}, {}});
}

std::optional<std::string> WhisperSession::translate_final(std::string_view speak_language,
                                                           std::span<const float> audio) {
    try {
        return bodies_.translate_final(speak_language, audio);
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace murro
