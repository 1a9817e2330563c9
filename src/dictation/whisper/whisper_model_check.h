#pragma once
// The check a ggml whisper model file passes before whisper.cpp sees it.
//
// whisper.cpp trusts its file: a type it does not know, a head count of 0, a width that
// does not divide by the head count or more languages than it has names for end the
// process (an abort, a division by zero, a null string) instead of failing the load. So
// the file is walked the way the loader walks it, and refused unless every field is in
// the range of real Whisper models and every part it declares is really there: the
// hyperparameters, the mel filters, the vocabulary, and each tensor's header and data.
//
//   if (auto why = whisper_model_problem(source)) { ... refuse, log *why ... }
//
// Nothing here depends on whisper.cpp, so the check can be fuzzed on its own.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace murro {

// The bytes of a model file, read front to back.
class ModelBytes {
  public:
    virtual ~ModelBytes() = default;
    // Exactly n bytes, or false (nothing more can be read).
    virtual bool read(void* out, size_t n) = 0;
    // Passes over n bytes, or false when fewer are left.
    virtual bool skip(uint64_t n) = 0;
    virtual uint64_t left() const = 0;
};

// Why whisper.cpp cannot load the file safely, or none.
std::optional<std::string> whisper_model_problem(ModelBytes& in);
std::optional<std::string> whisper_model_problem(std::span<const uint8_t> bytes);

// The ranges the check accepts, shared with the tests that hold them against whisper.cpp.
inline constexpr uint32_t kGgmlMagic = 0x67676d6c;
inline constexpr int32_t kWhisperVocabMin = 51864;  // English-only models
inline constexpr int32_t kWhisperVocabMax = 51866;  // every language whisper.cpp names
inline constexpr int32_t kWhisperAudioCtx = 1500;
inline constexpr int32_t kWhisperTextCtxMax = 448;
inline constexpr int32_t kWhisperNFft = 201;

// Bytes per block and values per block of a tensor type the check accepts; none for
// any other type number.
struct GgmlTypeSize {
    uint32_t block_bytes;
    uint32_t block_values;
};
std::optional<GgmlTypeSize> ggml_type_size_of(int32_t type);

// The tensor type of the file's weights for its ftype field, as whisper.cpp maps it;
// none for a field it cannot load.
std::optional<int32_t> ggml_weight_type_of(int32_t ftype);

}  // namespace murro
