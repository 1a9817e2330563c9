/*
 * Chooses which recogniser to warm at start-up from the stored language settings and the model
 * files present, then starts that warm-up as a background task. preload_choice is a pure rule that
 * takes the presence checks as arguments. start_model_preload gathers those checks, spawns the
 * task and returns without waiting.
 */
#include "main/preload.h"

#include "dictation/whisper/whisper_passes.h"
#include "host/tasks.h"
#include "models/catalogue.h"
#include "transducer/nemotron.h"

namespace murro {

PreloadChoice preload_choice(const Settings& s, bool whisper_small_present,
                             bool transducer_installed) {
    // Examples: speak "he" gives whisper whatever translate_to is; speak "de" with translate "en"
    // gives whisper; speak "en" with translate "en" goes to the transducer branch.
    const bool whisper_case =
        s.speak_language == "he" || (s.speak_language != "en" && s.translate_to == "en");
    if (whisper_case) return whisper_small_present ? PreloadChoice::whisper : PreloadChoice::none;
    return transducer_installed ? PreloadChoice::transducer : PreloadChoice::none;
}

Status start_model_preload(const Settings& settings) {
    const auto choice =
        preload_choice(settings, model_file_present("ggml-small.bin"), nemotron_installed());
    switch (choice) {
        case PreloadChoice::transducer: {
            auto started =
                host::spawn_task("preload", [dir = nemotron_dir()] { preload_transducer(dir); });
            if (!started)
                return fail("cannot start the model preload thread: " + started.error().message);
            break;
        }
        case PreloadChoice::whisper: {
            auto started = host::spawn_task(
                "preload", [small = model_path("ggml-small.bin"),
                            final_model = whisper_model_file(true, settings.speak_language)] {
                    preload_whisper_models(small, final_model);
                });
            if (!started)
                return fail("cannot start the model preload thread: " + started.error().message);
            break;
        }
        case PreloadChoice::none:
            break;
    }
    return {};
}

}  // namespace murro
