/*
 * Checks the rule that picks which speech model to warm at start-up, then the warm-up itself. The
 * rule test runs a table of settings and file states through preload_choice. The second test calls
 * start_model_preload and polls the shared whisper context cache until the last expected model is
 * loaded.
 */
#include <gtest/gtest.h>

#include "main/preload.h"

#include <chrono>
#include <thread>

#include "dictation/whisper/whisper_passes.h"
#include "models/catalogue.h"
#include "support/test_home.h"

namespace murro {
namespace {

TEST(Preload, Rule) {
    // One row holds both language settings as typed, whether ggml-small.bin is present, whether
    // the transducer is installed, and the expected choice.
    struct Case {
        const char* speak;
        const char* translate;
        bool small_present;
        bool transducer_installed;
        PreloadChoice want;
    };
    using enum PreloadChoice;
    // In these rows whisper wins only for "he", or for a translation into exactly "en", and only
    // with the small model present. Texts such as " he" or "HE" fall to the transducer, which must
    // be installed.
    const Case cases[] = {
        {"he", "", false, true, none},  // Hebrew without its model: not even the transducer
        {"he", "", true, true, whisper},
        {"fr", "en", true, true, whisper},  // translating into English
        {"fr", "en", false, true, none},
        {"en", "en", true, true, transducer},  // English into English is not a translation
        {"en", "", true, false, none},
        {" he", "", true, true, transducer},  // exact texts only
        {"HE", "", true, true, transducer},
        {"de", "fr", true, true, transducer},
        {"de", " en", true, true, transducer},
    };
    for (const auto& c : cases) {
        Settings s;
        s.speak_language = c.speak;
        s.translate_to = c.translate;
        EXPECT_EQ(preload_choice(s, c.small_present, c.transducer_installed), c.want)
            << "'" << c.speak << "' -> '" << c.translate << "'";
    }
}

// The whisper case warms ggml-small.bin, then the final-pass model of the language:
// the Hebrew one for "he", ggml-small.bin again (already there) when translating.
TEST(Preload, WhisperCaseLoadsTheSmallModelThenTheFinalPassModel) {
    struct Case {
        const char* speak;
        const char* translate;
        bool hebrew_wanted;
    };
    // The "he" row expects the Hebrew final-pass file loaded last, while the "fr" into "en" row
    // expects ggml-small.bin and must leave the Hebrew file unloaded.
    for (const Case c : {Case{"he", "", true}, Case{"fr", "en", false}}) {
        test::TestHome home;
        const fs::path models = home.data() / "models";
        fs::create_directories(models);
        // The test models are copied under the names the catalogue looks for, so the preload finds
        // them as installed files.
        fs::copy_file(fs::path(MURRO_WHISPER_TEST_MODELS) / "hebrew-small.bin",
                      models / "ggml-small.bin");
        fs::copy_file(fs::path(MURRO_WHISPER_TEST_MODELS) / "hebrew-final.bin",
                      models / "ggml-ivrit-turbo.bin");
        Settings s;
        s.speak_language = c.speak;
        s.translate_to = c.translate;
        start_model_preload(s);
        auto& cache = whisper_context_cache();
        const fs::path last =
            c.hebrew_wanted ? models / "ggml-ivrit-turbo.bin" : models / "ggml-small.bin";
        // The loop polls at most 600 times every 100 ms, 60 seconds in all. On timeout it falls
        // through to the expectations, which then fail.
        for (int i = 0; i < 600 && !cache.contains(last); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_TRUE(cache.contains(models / "ggml-small.bin")) << c.speak;
        EXPECT_TRUE(cache.contains(last)) << c.speak;
        if (!c.hebrew_wanted) {
            EXPECT_FALSE(cache.contains(models / "ggml-ivrit-turbo.bin"));
        }
    }
}

}  // namespace
}  // namespace murro
