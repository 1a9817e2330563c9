#include <gtest/gtest.h>

#include "main/preload.h"

namespace murro {
namespace {

TEST(Preload, Rule) {
    struct Case {
        const char* speak;
        const char* translate;
        bool small_present;
        bool transducer_installed;
        PreloadChoice want;
    };
    using enum PreloadChoice;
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

}  // namespace
}  // namespace murro
