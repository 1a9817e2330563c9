// murro-transcribe MODEL_DIR FILE.wav [TARGET_LANG]
// Feeds a 16 kHz mono WAV file to the streaming transducer in 560 ms slices, as a
// dictation session does, and prints each slice's text and timing. Not shipped.
#include <chrono>
#include <cstdio>
#include <string>

#include "transducer/nemotron.h"
#include "transducer/target_languages.h"
#include "wav_reader.h"

// Exits with 2 on bad usage and with 1 when the audio or the model cannot be loaded.
int main(int argc, char** argv) {
    using namespace murro;
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s MODEL_DIR FILE.wav [TARGET_LANG]\n", argv[0]);
        return 2;
    }
    auto audio = tools::read_wav_16k_mono(argv[2]);
    if (!audio) {
        std::fprintf(stderr, "%s\n", audio.error().c_str());
        return 1;
    }
    // The timer covers only the model load, not the WAV read above.
    const auto t0 = std::chrono::steady_clock::now();
    auto model = load_transducer_model(argv[1]);
    if (!model) {
        std::fprintf(stderr, "load failed: %s\n", fmt_asr_error(model.error()).c_str());
        return 1;
    }
    const double load_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("loaded in %.0f ms (multilingual %s, %zu pieces)\n", load_ms,
                (*model)->multilingual ? "yes" : "no", (*model)->vocabulary->size());
    TransducerStream stream = create_transducer_stream(**model);
    if (argc > 3) {
        // A rejected target language is only reported, and transcription continues with the stream
        // as created.
        if (auto r = set_target_lang(stream, argv[3]); !r)
            std::fprintf(stderr, "%s\n", fmt_asr_error(r.error()).c_str());
    }
    std::string all;
    double total_ms = 0;
    size_t chunk = 0;
    for (size_t at = 0; at < audio->size(); at += kChunkSamples, ++chunk) {
        // The last slice holds only the remaining samples and can be shorter than kChunkSamples.
        const size_t n = std::min(kChunkSamples, audio->size() - at);
        const auto s0 = std::chrono::steady_clock::now();
        auto text = transcribe_chunk(stream, std::span(*audio).subspan(at, n));
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - s0)
                .count();
        // A failed slice's time still counts toward the total; its text is left out of the result
        // and the loop goes on with the same stream.
        total_ms += ms;
        if (!text) {
            // Slice bounds are printed in seconds by dividing sample indices by 16000.
            std::printf("chunk %3zu  %6.2f-%6.2f s  %7.1f ms  error: %s\n", chunk, at / 16000.0,
                        (at + n) / 16000.0, ms, fmt_asr_error(text.error()).c_str());
            continue;
        }
        std::printf("chunk %3zu  %6.2f-%6.2f s  %7.1f ms  \"%s\"\n", chunk, at / 16000.0,
                    (at + n) / 16000.0, ms, text->c_str());
        all += *text;
    }
    const double audio_s = audio->size() / 16000.0;
    // The real-time factor is processing time over audio time, so 500 ms spent on 2 s of audio
    // gives 0.250. Empty audio prints 0.
    std::printf("real-time factor %.3f\n", audio_s > 0 ? total_ms / 1000.0 / audio_s : 0.0);
    std::printf("text: \"%s\"\n", all.c_str());
    return 0;
}
