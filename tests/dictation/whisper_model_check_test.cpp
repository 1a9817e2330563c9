// The check before whisper.cpp loads a model file: damaged headers are refused with a
// reason and a log line, and never reach whisper.cpp (which would end the process), and
// the check's ranges agree with the library's own tables.
#include "dictation/whisper_model_check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>

#include "dictation/whisper_passes.h"
#include "support/test_home.h"
#include "whisper_test_models.h"

namespace murro {
namespace {

using test::read_file;
using test::TestHome;

std::string model_bytes() {
    return read_file(kModels / "hebrew-small.bin");
}

void put_i32(std::string& bytes, size_t at, int32_t v) {
    std::memcpy(bytes.data() + at, &v, 4);
}

int32_t get_i32(const std::string& bytes, size_t at) {
    int32_t v = 0;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
}

// Where the first tensor's header starts: after the header, the filters and the words.
size_t first_tensor(const std::string& bytes) {
    size_t at = 48;
    at += 8 + size_t(get_i32(bytes, 48)) * size_t(get_i32(bytes, 52)) * 4;
    const int32_t words = get_i32(bytes, at);
    at += 4;
    for (int32_t i = 0; i < words; ++i) at += 4 + uint32_t(get_i32(bytes, at));
    return at;
}

TEST(WhisperModelCheck, DamagedHeadersAreRefusedBeforeWhisperCppSeesThem) {
    const std::string good = model_bytes();
    const size_t tensor = first_tensor(good);
    struct Case {
        const char* name;
        size_t at;  // byte offset of the field
        int32_t value;
        const char* reason;
    };
    const Case cases[] = {
        {"magic", 0, 0x67676d6d, "bad magic"},
        {"vocabulary", 4, 60000, "vocabulary size 60000"},
        {"small vocabulary", 4, 50000, "vocabulary size 50000"},
        {"audio context", 8, 1499, "audio context 1499"},
        {"zero audio heads", 16, 0, "audio heads 0"},
        {"zero text heads", 32, 0, "text heads 0"},
        {"heads that do not divide", 32, 3, "does not divide"},
        {"no audio layers", 20, 0, "audio layers 0"},
        {"33 audio layers", 20, 33, "audio layers 33 is outside 1..32"},
        {"huge text context", 24, 1 << 30, "text context"},
        {"short text context", 24, 64, "text context 64 is outside 448..448"},
        {"huge text width", 28, 1 << 30, "text width"},
        {"text width unlike audio", 28, 128, "differs from audio width"},
        {"mel bands", 40, 81, "mel band count 81"},
        {"ftype 99", 44, 99, "unknown weight type 99"},
        {"ftype 4", 44, 4, "unknown weight type 4"},
        {"negative ftype", 44, -1, "unknown weight type -1"},
        {"filter size", 52, 200, "mel filters 80x200"},
        {"vocabulary count", 48 + 8 + 80 * 201 * 4, 1 << 20, "vocabulary of"},
        {"tensor dimensions", tensor, 5, "5 dimensions"},
        {"tensor name", tensor + 4, 0, "name of 0 bytes"},
        {"tensor type 99", tensor + 8, 99, "unknown type 99"},
        {"tensor type 4", tensor + 8, 4, "unknown type 4"},
        {"tensor dimension 0", tensor + 12, 0, "dimension of 0"},
        {"tensor larger than the file", tensor + 12, 1 << 20, "ends in tensor 0"},
    };
    TestHome home;
    WhisperContextCache cache;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string bytes = good;
        put_i32(bytes, c.at, c.value);
        const auto problem = whisper_model_problem(
            std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
        ASSERT_TRUE(problem);
        EXPECT_THAT(*problem, ::testing::HasSubstr(c.reason));
        // Through the program's own load: no context, a log line naming the file.
        const fs::path file = home.path(std::string(c.name) + ".bin");
        std::ofstream(file, std::ios::binary) << bytes;
        EXPECT_EQ(transcribe_whisper_with(cache, file, "he", false, true, tone(16000)),
                  std::nullopt);
        EXPECT_THAT(home.log(), ::testing::HasSubstr("whisper: refusing " + file.string() + ": " +
                                                     *problem + "\n"));
    }
    // Cut anywhere, the file is refused; whole, it is accepted.
    for (size_t keep : {size_t{40}, size_t{60000}, tensor + 6, good.size() / 2, good.size() - 1}) {
        const auto problem =
            whisper_model_problem(std::span(reinterpret_cast<const uint8_t*>(good.data()), keep));
        EXPECT_TRUE(problem) << keep;
    }
    EXPECT_EQ(whisper_model_problem(
                  std::span(reinterpret_cast<const uint8_t*>(good.data()), good.size())),
              std::nullopt);
    for (const char* name : {"hebrew-final.bin", "random.bin", "english.bin"})
        EXPECT_EQ(whisper_file_problem(kModels / name), std::nullopt) << name;
}

// Whole, well-formed models that whisper.cpp loads and whose first pass aborts, ending
// the program: F32 weights (its convolution takes F16 kernels only) and a decoder deeper
// than its graph has room for.
TEST(WhisperModelCheck, ModelsWhisperCppLoadsButCannotRunAreRefused) {
    TestHome home;
    WhisperContextCache cache;
    const std::pair<const char*, const char*> cases[] = {
        {"f32.bin", "F32 weights"},
        {"deep-decoder.bin", "text layers 56 is outside 1..32"},
    };
    for (const auto& [name, reason] : cases) {
        SCOPED_TRACE(name);
        const fs::path file = kModels / name;
        const auto problem = whisper_file_problem(file);
        ASSERT_TRUE(problem);
        EXPECT_THAT(*problem, ::testing::HasSubstr(reason));
        EXPECT_EQ(transcribe_whisper_with(cache, file, "he", false, true, tone(16000)),
                  std::nullopt);
        EXPECT_THAT(home.log(), ::testing::HasSubstr("whisper: refusing " + file.string()));
    }
}

// What whisper.cpp loads is the file that was checked: a damaged file renamed over the
// path between the check and the load (a download finishing) is not read unchecked.
TEST(WhisperModelCheck, TheCheckedFileIsTheFileLoaded) {
    TestHome home;
    const fs::path file = home.path("model.bin");
    const std::string good = model_bytes();
    std::string damaged = good;
    put_i32(damaged, 44, 99);  // a weight type whisper.cpp does not survive
    const auto replace = [&](const std::string& bytes) {
        std::ofstream(home.path("model.bin.part"), std::ios::binary) << bytes;
        fs::rename(home.path("model.bin.part"), file);
    };

    replace(good);
    OpenedWhisperModel checked = open_whisper_model(file);
    ASSERT_FALSE(checked.problem);
    replace(damaged);
    whisper_context* ctx = load_opened_whisper_model(checked);
    ASSERT_NE(ctx, nullptr);
    whisper_free(ctx);

    OpenedWhisperModel refused = open_whisper_model(file);
    ASSERT_TRUE(refused.problem);
    replace(good);
    EXPECT_EQ(load_opened_whisper_model(refused), nullptr);
}

TEST(WhisperModelCheck, RangesAgreeWithTheLibrary) {
    for (int t = 0; t < GGML_TYPE_COUNT; ++t) {
        if (const auto size = ggml_type_size_of(t)) {
            EXPECT_EQ(size->block_bytes, ggml_type_size(ggml_type(t))) << t;
            EXPECT_EQ(size->block_values, ggml_blck_size(ggml_type(t))) << t;
        }
    }
    for (int f = 0; f < 40; ++f) {
        if (const auto type = ggml_weight_type_of(f)) {
            EXPECT_EQ(*type, ggml_ftype_to_ggml_type(ggml_ftype(f))) << f;
        }
    }
    EXPECT_EQ(ggml_weight_type_of(1), GGML_TYPE_F16);
    // One token per language whisper.cpp names, after the 51766 others.
    EXPECT_EQ(kWhisperVocabMax, 51766 + whisper_lang_max_id() + 1);
    EXPECT_EQ(kWhisperNFft, WHISPER_N_FFT / 2 + 1);
}

}  // namespace
}  // namespace murro
