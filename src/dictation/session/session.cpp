#include "dictation/session/session.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "common/utf8.h"
#include "dictation/audio/voice_gate.h"
#include "dictation/session/session_loop.h"
#include "dictation/session/session_text.h"
#include "dictation/session/session_wav.h"
#include "dictation/session/voice_commands.h"
#include "host/dictation_event.h"
#include "host/main_loop.h"
#include "models/catalogue.h"
#include "state/dirs.h"
#include "state/log.h"
#include "state/settings.h"
#include "transducer/nemotron.h"
#include "transducer/target_languages.h"

namespace murro {

namespace {

using namespace std::chrono_literals;

// Whose turn it is to type: held by one session from its first keystroke until it has
// finished typing. A plain mutex and a condition (timed mutexes are not understood by
// the thread checker the tests run under).
struct TurnState {
    std::mutex mu;
    std::condition_variable cv;
    bool taken = false;
};

TurnState& typing_turn() {
    static auto* t = new TurnState;  // never destroyed: detached sessions may outlive main
    return *t;
}

std::mutex& typing_operation_mutex() {
    static auto* m = new std::mutex;
    return *m;
}

// Every chunk already queued, in order, as one block of samples.
std::vector<int16_t> drain_audio(AudioReceiver& audio) {
    std::vector<int16_t> out;
    for (auto& chunk : audio.take_all()) out.insert(out.end(), chunk.begin(), chunk.end());
    return out;
}

// The audio of one session on the transducer path, and its bookkeeping.
class TransducerLoop final : public SessionLoop {
  public:
    TransducerLoop(SessionStart& start, SessionTyping typing, TransducerStream stream,
                   bool translation, SessionWav wav)
        : SessionLoop(start, std::move(typing)),
          stream_(std::move(stream)),
          translation_(translation && start.env.whisper != nullptr),
          wav_(std::move(wav)) {
        auto [pass_tx, pass_rx] = make_channel<PassResult>();
        pass_tx_ = std::move(pass_tx);
        pass_rx_ = std::move(pass_rx);
    }

  private:
    // The backlog from where speech begins in it; without speech it is only pre-roll.
    void take_backlog(AudioReceiver& audio) override {
        std::vector<int16_t> backlog = drain_audio(audio);
        if (start_.env.observer) start_.env.observer->audio_taken(backlog.size(), audio.queued());
        const auto from = find_backlog_speech(backlog);
        if (from) {
            const std::span<const int16_t> kept = std::span(backlog).subspan(*from);
            write_log_line(
                fmt::format("session: speech already in the startup backlog — keeping {:.1f}s",
                            static_cast<double>(kept.size()) / 16000.0));
            append_samples_f32(feed_, kept);
            if (translation_) append_samples_f32(translation_audio_, kept);
            in_speech_ = true;
        } else {
            preroll_.append(samples_to_f32(backlog));
        }
    }

    void handle_results() override {
        while (auto r = pass_rx_.try_recv()) handle_pass_result(*r);
    }

    void await_pass_result(std::chrono::milliseconds wait) override {
        if (auto r = pass_rx_.recv_for(wait)) handle_pass_result(*r);
    }

    size_t passes_in_flight() const override { return passes_in_flight_; }

    void handle_pass_result(const PassResult& r) {
        if (passes_in_flight_ > 0) --passes_in_flight_;
        note_model_error(r.model_error);
        if (!r.target || trim_unicode(r.text).empty()) return;
        auto lock = turn_.operation();
        replace_segment(context_, *r.target, r.text);
    }

    void process_chunk(const AudioChunk& chunk, const AudioReceiver& audio) override {
        if (start_.env.observer) start_.env.observer->audio_taken(chunk.size(), audio.queued());
        const bool speech = gate_.classify(chunk);
        bool started = false;
        if (speech) {
            started = !in_speech_;
            silence_ = 0ns;
            in_speech_ = true;
        } else {
            silence_ += std::chrono::nanoseconds(
                std::llround(static_cast<double>(chunk.size()) / 16000.0 * 1e9));
        }
        wav_.append(chunk);
        if (in_speech_) {
            if (started) {
                const std::vector<float> pre = preroll_.take_all();
                feed_.insert(feed_.end(), pre.begin(), pre.end());
                if (translation_)
                    translation_audio_.insert(translation_audio_.end(), pre.begin(), pre.end());
            }
            append_samples_f32(feed_, chunk);
            if (translation_) append_samples_f32(translation_audio_, chunk);
        } else {
            preroll_.append(samples_to_f32(chunk));
        }
        recognise_whole_chunks(false);
        if (in_speech_ && silence_ >= kUtteranceEndSilence) {
            // An utterance with nothing recognised yet stays open: its audio keeps going
            // to the recogniser until text arrives.
            if (trim_unicode(utterance_).empty()) return;
            end_utterance();
        }
    }

    // The stop: what the capture still had queued, then the rest of the feed buffer with
    // enough zeros behind it that the recogniser's look-ahead hears all of it.
    void finish_audio(AudioReceiver& audio) override {
        std::vector<float> tail;
        append_samples_f32(tail, drain_audio(audio));
        if (tail_has_speech(tail) || in_speech_) {
            if (!in_speech_) {
                // Speech that begins only in the tail: its translation hears the same
                // pre-roll as the recogniser, as during the session.
                const std::vector<float> pre = preroll_.take_all();
                feed_.insert(feed_.end(), pre.begin(), pre.end());
                if (translation_)
                    translation_audio_.insert(translation_audio_.end(), pre.begin(), pre.end());
            }
            feed_.insert(feed_.end(), tail.begin(), tail.end());
            if (translation_)
                translation_audio_.insert(translation_audio_.end(), tail.begin(), tail.end());
            const size_t pad = 2 * kRecogniserChunk - feed_.size() % kRecogniserChunk;
            feed_.insert(feed_.end(), pad, 0.0f);
            recognise_whole_chunks(true);
        }
        if (trim_unicode(utterance_).empty()) return;
        const std::string final_text = clean_transcript(utterance_);
        const std::optional<uint64_t> id = apply_final_text(context_, final_text, guard());
        utterance_.clear();
        if (translation_ && id) {
            const auto english =
                start_.env.whisper->translate_final(start_.speak_language, translation_audio_);
            if (english && !trim_unicode(*english).empty()) {
                auto lock = turn_.operation();
                replace_segment(context_, *id, *english);
            }
        }
    }

    // This path alone writes the session's audio.
    void after_passes() override { wav_.finish(); }

    void recognise_whole_chunks(bool at_stop) {
        size_t at = 0;
        while (feed_.size() - at >= kRecogniserChunk) {
            std::vector<float> chunk(feed_.begin() + static_cast<ptrdiff_t>(at),
                                     feed_.begin() + static_cast<ptrdiff_t>(at + kRecogniserChunk));
            at += kRecogniserChunk;
            if (at_stop) {
                gain_.apply(chunk);
            } else {
                gain_.process(chunk);
            }
            const auto began = std::chrono::steady_clock::now();
            auto text = transcribe_chunk(stream_, chunk);
            if (start_.env.observer)
                start_.env.observer->recognised(std::chrono::steady_clock::now() - began);
            // A chunk the recogniser fails on is dropped; the stream stays usable.
            if (!text || text->empty()) continue;
            utterance_ += *text;
            auto lock = turn_.operation();
            type_partial(context_.backend, clean_transcript(utterance_));
        }
        if (at > 0) feed_.erase(feed_.begin(), feed_.begin() + static_cast<ptrdiff_t>(at));
    }

    void end_utterance() {
        const std::string final_text = clean_transcript(utterance_);
        const std::optional<uint64_t> id = apply_final_text(context_, final_text, guard());
        if (translation_) {
            std::vector<float> audio = std::exchange(translation_audio_, {});
            if (id) {
                start_.env.whisper->start_translate_pass(pass_tx_, start_.speak_language,
                                                         std::move(audio), *id);
                ++passes_in_flight_;
            }
        }
        utterance_.clear();
        silence_ = 0ns;
        in_speech_ = false;
    }

    TransducerStream stream_;
    const bool translation_;
    SessionWav wav_;
    Sender<PassResult> pass_tx_;
    Receiver<PassResult> pass_rx_;
    VoiceGate gate_;
    AutoGain gain_;
    PreRoll preroll_;
    std::vector<float> feed_;
    std::vector<float> translation_audio_;
    std::string utterance_;
    bool in_speech_ = false;
    std::chrono::nanoseconds silence_{0};
    size_t passes_in_flight_ = 0;
};

}  // namespace

TypingTurn::~TypingTurn() {
    release();
}

std::unique_lock<std::mutex> TypingTurn::operation() {
    if (!asked_) {
        asked_ = true;
        TurnState& t = typing_turn();
        std::unique_lock lock(t.mu);
        held_ = t.cv.wait_for(lock, wait_, [&] { return !t.taken; });
        if (held_) t.taken = true;
        lock.unlock();
        if (!held_) write_log_line("session: the previous session is still typing — typing anyway");
    }
    return std::unique_lock(typing_operation_mutex());
}

void finish_session_typing(SessionContext& context, TypingTurn& turn) {
    // The flush waits on the network: no typing lock across the wait (the turn is still
    // held, so a newer session waits for it only up to its bound), but the answer is
    // typed under it, as a newer session past that bound may be typing.
    log_stop_and_flush(context, turn.guard());
    auto lock = turn.operation();
    close_session_context(context);
    lock.unlock();
    turn.release();
}

void TypingTurn::release() {
    if (!held_) return;
    held_ = false;
    TurnState& t = typing_turn();
    {
        std::lock_guard lock(t.mu);
        t.taken = false;
    }
    t.cv.notify_all();
}

void announce_listening(SessionStart& start) {
    if (start.announce_listening) {
        start.announce_listening();
    } else if (start.app) {
        emit_dictation(*start.app, dictation_state_event("listening"));
    }
}

bool translation_mode(std::string_view speak_language, std::string_view translate_to) {
    return speak_language != "en" && translate_to == "en";
}

Status run_session(SessionStart& start) {
    const SessionEnv& env = start.env;
    const std::string& lang = start.speak_language;

    // Set-up. From here until the stop the microphone is open.
    auto [audio_tx, audio_rx] = make_channel<AudioChunk>();
    auto capture =
        start_capture(std::move(audio_tx), env.audio_host ? *env.audio_host : default_audio_host());
    if (!capture) return std::unexpected(capture.error());
    CaptureStream stream = std::move(*capture);

    const bool translation = lang != "en" && translation_mode(lang, load_settings().translate_to);

    if (lang == "he") {
        if (!env.whisper) return fail(std::string(kNoWhisperText));
        return env.whisper->run_hebrew_session(start, std::move(stream), std::move(audio_rx));
    }

    auto model = transducer_model(env.model_dir ? *env.model_dir : nemotron_dir());
    if (!model || !*model) return fail("speech model not loaded");
    TransducerStream recogniser = create_transducer_stream(**model);
    if ((*model)->multilingual) {
        if (auto code = spoken_target_code(lang)) (void)set_target_lang(recogniser, *code);
    }

    Settings copy = load_settings();
    if (translation) {
        if (env.whisper) {
            if (Status loaded = env.whisper->preload_small(); !loaded) return loaded;
        }
        // The text services may still tidy, but never translate in this mode.
        copy.translate_to.clear();
    }

    auto typing = open_session_typing(env, std::move(copy));
    if (!typing) return std::unexpected(typing.error());
    TransducerLoop loop(start, std::move(*typing), std::move(recogniser), translation,
                        SessionWav::open(app_config_dir()));
    return loop.run(stream, audio_rx);
}

}  // namespace murro
