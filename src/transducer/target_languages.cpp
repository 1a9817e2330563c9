/*
 * Maps a target-language code to the prompt id of the multilingual transducer and stores it on a
 * stream. Two constant tables are searched with exact string comparison: one pairs codes with ids,
 * the other pairs a spoken language from the settings with a full code. set_target_lang joins the
 * lookup to a stream, and it only succeeds on a stream whose multilingual flag is set.
 */
#include "transducer/target_languages.h"

#include <fmt/format.h>

#include "transducer/nemotron.h"

namespace murro {

// clang-format off
const std::array<TargetLanguage, 121> TARGET_LANGUAGES{{
    {"af-ZA", 54}, {"am-ET", 49}, {"ar", 7}, {"ar-AR", 7}, {"auto", 101}, {"ay-BO", 81}, {"az-AZ", 66},
    {"bg", 30}, {"bg-BG", 30}, {"bn-IN", 36}, {"cs", 22}, {"cs-CZ", 22}, {"da", 25}, {"da-DK", 25},
    {"de", 9}, {"de-DE", 9}, {"el", 21}, {"el-GR", 21}, {"en", 0}, {"en-GB", 1}, {"en-US", 0}, {"enGB", 1},
    {"es", 3}, {"es-ES", 2}, {"es-US", 3}, {"esES", 2}, {"et", 60}, {"et-EE", 60}, {"fa-IR", 38}, {"fi", 26},
    {"fi-FI", 26}, {"fr", 8}, {"fr-CA", 100}, {"fr-FR", 8}, {"gn-PY", 82}, {"gu-IN", 42}, {"ha-NG", 50},
    {"haw-US", 97}, {"he-IL", 64}, {"hi", 6}, {"hi-HI", 6}, {"hi-IN", 6}, {"hr", 29}, {"hr-HR", 29},
    {"hu", 23}, {"hu-HU", 23}, {"hy-AM", 68}, {"id-ID", 34}, {"ig-NG", 53}, {"it", 15}, {"it-IT", 15},
    {"ja-JA", 10}, {"ja-JP", 10}, {"ka-GE", 67}, {"km-KH", 47}, {"kn-IN", 43}, {"ko", 14}, {"ko-KO", 14},
    {"ko-KR", 14}, {"ku-TR", 65}, {"ky-KG", 71}, {"ln-CD", 58}, {"lt", 31}, {"lt-LT", 31}, {"lv", 61},
    {"lv-LV", 61}, {"mi-NZ", 96}, {"ml-IN", 44}, {"mr-IN", 41}, {"ms-MY", 35}, {"mt-MT", 102},
    {"nah-MX", 83}, {"nb", 103}, {"nb-NO", 103}, {"ne-NP", 46}, {"nl", 16}, {"nl-NL", 16}, {"nn", 104},
    {"nn-NO", 104}, {"no", 27}, {"no-NO", 27}, {"ny-MW", 57}, {"or-KE", 59}, {"pl", 17}, {"pl-PL", 17},
    {"pt", 13}, {"pt-BR", 12}, {"pt-PT", 13}, {"qu-PE", 80}, {"ro", 20}, {"ro-RO", 20}, {"ru", 11},
    {"ru-RU", 11}, {"rw-RW", 55}, {"si-LK", 45}, {"sk", 28}, {"sk-SK", 28}, {"sl", 62}, {"sl-SI", 62},
    {"sm-WS", 98}, {"so-SO", 56}, {"sv", 24}, {"sv-SE", 24}, {"sw-KE", 48}, {"ta-IN", 39}, {"te-IN", 40},
    {"tg-TJ", 70}, {"th-TH", 32}, {"to-TO", 99}, {"tr", 18}, {"tr-TR", 18}, {"uk", 19}, {"uk-UA", 19},
    {"ur-PK", 37}, {"uz-UZ", 69}, {"vi-VN", 33}, {"yo-NG", 52}, {"zh-CN", 4}, {"zh-TW", 5}, {"zh-ZH", 4},
    {"zu-ZA", 51},
}};
// clang-format on

const std::array<std::pair<std::string_view, std::string_view>, 9> SPOKEN_TARGET_CODES{{
    {"en", "en-US"},
    {"ru", "ru-RU"},
    {"es", "es-ES"},
    {"fr", "fr-FR"},
    {"de", "de-DE"},
    {"ar", "ar-AR"},
    {"pt", "pt-BR"},
    {"it", "it-IT"},
    {"zh", "zh-CN"},
}};

// Scans all 121 rows in order and returns the first exact match, so the lookup does not rely on
// the table being sorted. "de" gives 9, while "DE" or "de_DE" gives none.
std::optional<int64_t> target_language_id(std::string_view code) {
    for (const auto& row : TARGET_LANGUAGES)
        if (row.code == code) return row.id;
    return std::nullopt;
}

// Scans the nine pairs for an exact match. "zh" gives "zh-CN", while "ja" is not listed and gives
// none.
std::optional<std::string_view> spoken_target_code(std::string_view speak_language) {
    for (const auto& [spoken, code] : SPOKEN_TARGET_CODES)
        if (spoken == speak_language) return code;
    return std::nullopt;
}

// The multilingual check runs before the lookup, so a stream that is not multilingual reports that
// error even for a valid code. On either error stream.prompt is left untouched.
AsrResult<void> set_target_lang(TransducerStream& stream, std::string_view code) {
    if (!stream.multilingual)
        return asr_fail(
            AsrError::config("set_target_lang is only available on the multilingual variant"));
    auto id = target_language_id(code);
    if (!id)
        return asr_fail(
            AsrError::config(fmt::format("Unknown target language '{}'. Try one of: en-US, es-ES, "
                                         "de-DE, fr-FR, ja-JP, zh-CN, auto, ...",
                                         code)));
    // For example, "fr-CA" stores 100 here, and a later successful call overwrites the earlier
    // prompt.
    stream.prompt = *id;
    return {};
}

}  // namespace murro
