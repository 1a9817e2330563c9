#pragma once
// Target-language prompts of the multilingual transducer: the encoder takes a small
// integer naming the language it should write.
#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "transducer/asr_error.h"

namespace murro {

struct TargetLanguage {
    std::string_view code;
    int64_t id;
};

inline constexpr int64_t kAutoPrompt = 101;

// Sorted by code in byte order. The bare "es" and "pt" take the ids of "es-US" and
// "pt-PT": that is how the model was trained.
extern const std::array<TargetLanguage, 121> TARGET_LANGUAGES;

// Spoken language of the settings -> code of TARGET_LANGUAGES.
extern const std::array<std::pair<std::string_view, std::string_view>, 9> SPOKEN_TARGET_CODES;

// Exact, case-sensitive lookup.
std::optional<int64_t> target_language_id(std::string_view code);

// The code for a spoken language, or none when the session should keep "auto".
std::optional<std::string_view> spoken_target_code(std::string_view speak_language);

struct TransducerStream;

// Config errors: "set_target_lang is only available on the multilingual variant",
// "Unknown target language '{}'. Try one of: en-US, es-ES, de-DE, fr-FR, ja-JP, zh-CN, auto, ...".
AsrResult<void> set_target_lang(TransducerStream& stream, std::string_view code);

}  // namespace murro
