#pragma once
// The generated whisper models of the tests, and audio to feed them.
#include <cstddef>
#include <filesystem>
#include <vector>

namespace murro {

inline const std::filesystem::path kModels = MURRO_WHISPER_TEST_MODELS;

// Any audio will do: the crafted models answer the same text for all of it.
inline std::vector<float> tone(size_t n) {
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = 0.3f * static_cast<float>((i % 37) / 37.0 - 0.5);
    return s;
}

}  // namespace murro
