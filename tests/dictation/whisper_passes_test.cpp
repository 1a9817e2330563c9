// whisper.cpp passes against the real library on generated models whose greedy output
// is known (tools/whisper/make_ggml.py).
#include "dictation/whisper/whisper_passes.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <regex>
#include <thread>

#include "support/test_home.h"
#include "whisper_test_models.h"

namespace murro {
namespace {

using test::read_file;
using test::TestHome;

// Everything written to standard error while `body` runs.
template <class F>
std::string capture_stderr(F body) {
    fflush(stderr);
    char tmpl[] = "/tmp/murro-stderr-XXXXXX";
    const int fd = mkstemp(tmpl);
    const int saved = dup(2);
    dup2(fd, 2);
    body();
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    close(fd);
    std::string out = read_file(tmpl);
    unlink(tmpl);
    return out;
}

TEST(WhisperRules, AudioContextFollowsTheLengthInSinglePrecision) {
    // Expected values computed separately in IEEE single precision: 64000 samples give
    // 201 (not 200) because 4/30*1500 rounds up in floats.
    const std::pair<size_t, int> cases[] = {
        {0, 256},       {51200, 256},   {51201, 257},   {64000, 297},
        {80000, 346},   {128000, 497},  {144000, 547},  {160000, 596},
        {448000, 1496}, {449280, 1500}, {480000, 1500}, {size_t{1} << 40, 1500},
    };
    for (auto [n, ctx] : cases) EXPECT_EQ(whisper_audio_ctx(n), ctx) << n;
}

TEST(WhisperRules, ThreadCountsFromAvailableProcessors) {
    // A pass alone: on one processor a second worker would only wait for the first.
    //                      P = 1  2  3  4  5  6  7  8  9 10 11 12 13 14 15 16
    const int final_pass[] = {1, 2, 2, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8};
    const int interim[] = {1, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 4, 4, 4, 5, 5};
    for (unsigned p = 1; p <= 16; ++p) {
        EXPECT_EQ(whisper_thread_count(true, p), final_pass[p - 1]) << p;
        EXPECT_EQ(whisper_thread_count(false, p), interim[p - 1]) << p;
    }
    // Passes running at once share the processors.
    const std::tuple<bool, unsigned, unsigned, int> shared[] = {
        {true, 2, 2, 1},  {false, 2, 3, 1}, {true, 4, 2, 2},   {true, 8, 3, 2}, {false, 8, 2, 2},
        {true, 16, 2, 8}, {true, 16, 3, 5}, {false, 16, 4, 4}, {true, 1, 3, 1}, {true, 8, 0, 4},
    };
    for (auto [is_final, cpus, at_once, threads] : shared)
        EXPECT_EQ(whisper_thread_count(is_final, cpus, at_once), threads)
            << is_final << " " << cpus << " " << at_once;
    EXPECT_GE(available_cpus(), 1u);
}

TEST(WhisperRules, OpenMpWorkersSleepWhileTheyWait) {
    // CTest starts this test without either setting (see CMakeLists.txt).
    ASSERT_EQ(std::getenv("GOMP_SPINCOUNT"), nullptr);
    const char* policy = std::getenv("OMP_WAIT_POLICY");
    ASSERT_NE(policy, nullptr);
    EXPECT_STREQ(policy, "passive");
}

TEST(WhisperRules, ModelFileForEachPass) {
    TestHome home;
    const fs::path models = home.data() / "models";
    const std::tuple<bool, const char*, const char*> cases[] = {
        {true, "he", "ggml-ivrit-turbo.bin"}, {false, "he", "ggml-small.bin"},
        {true, "HE", "ggml-small.bin"},       {true, "he-IL", "ggml-small.bin"},
        {true, " he", "ggml-small.bin"},      {true, "fr", "ggml-small.bin"},
        {true, "", "ggml-small.bin"},
    };
    for (auto [final_pass, lang, file] : cases)
        EXPECT_EQ(whisper_model_file(final_pass, lang), models / file) << final_pass << lang;
}

TEST(WhisperRules, TheLoadAsksForNoGpuAndNoFlashAttention) {
    // whisper.cpp's defaults turn both on; this CPU-only build would not show them.
    const whisper_context_params c = whisper_load_params();
    EXPECT_FALSE(c.use_gpu);
    EXPECT_FALSE(c.flash_attn);
}

class WhisperSession : public ::testing::Test {
  protected:
    TestHome home;
    fs::path log() const { return home.config() / "murro.log"; }
};

TEST_F(WhisperSession, TranscribesWithTheRealLibrary) {
    struct Case {
        const char* model;
        const char* language;
        bool translate;
        size_t samples;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {"hebrew-final.bin", "he", false, 16000, "שלום עולם"},
        {"hebrew-final.bin", "auto", false, 16000, "שלום עולם"},
        {"hebrew-final.bin", "he", true, 48000, "שלום עולם"},
        {"english.bin", "fr", true, 16000, "hello world"},
        // Over 30 s: one segment per window, joined with nothing between them.
        {"hebrew-final.bin", "he", false, 35 * 16000, "שלום עולם שלום עולם"},
        // A segment that is not valid UTF-8 is skipped, leaving nothing.
        {"invalid-utf8.bin", "he", false, 16000, std::nullopt},
        // No audio, or less than whisper.cpp's 100 ms: no text.
        {"hebrew-final.bin", "he", false, 0, std::nullopt},
        {"hebrew-final.bin", "he", false, 800, std::nullopt},
        {"missing.bin", "he", false, 16000, std::nullopt},
        {"corrupt.bin", "he", false, 16000, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto audio = tone(c.samples);
        EXPECT_EQ(transcribe_whisper(kModels / c.model, c.language, c.translate, true, audio),
                  c.text)
            << c.model << " " << c.language << " " << c.samples;
    }
}

TEST_F(WhisperSession, LibraryMessagesGoToOurLogNotStandardError) {
    const auto audio = tone(800);  // too short: whisper.cpp warns
    const std::string err = capture_stderr([&] {
        EXPECT_EQ(transcribe_whisper(kModels / "hebrew-small.bin", "he", false, false, audio),
                  std::nullopt);
        EXPECT_EQ(transcribe_whisper(kModels / "hebrew-small.bin", "he", false, false, tone(16000)),
                  "שלום");
    });
    EXPECT_EQ(err, "");
    const std::string text = read_file(log());
    EXPECT_THAT(text, ::testing::HasSubstr("whisper: whisper_full_with_state: input is too short"));
    // Information lines (model loading, buffer sizes) stay out.
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("loading model")));
}

TEST_F(WhisperSession, LanguageWithNulIsRefusedWithOneLogLine) {
    const std::string lang("h\0e", 3);
    EXPECT_EQ(transcribe_whisper(kModels / "hebrew-final.bin", lang, false, true, tone(16000)),
              std::nullopt);
    const std::string text = read_file(log());
    EXPECT_THAT(text, ::testing::MatchesRegex(
                          "\\[..:..:..\\] whisper: language code contains a NUL character — "
                          "pass skipped\n"));
}

// The pass bodies the session's pass threads run, with the models where the program
// looks for them.
class PassBodies : public WhisperSession {
  protected:
    void SetUp() override {
        fs::create_directories(home.data() / "models");
        fs::copy_file(kModels / "hebrew-small.bin", home.data() / "models/ggml-small.bin");
        fs::copy_file(kModels / "hebrew-final.bin", home.data() / "models/ggml-ivrit-turbo.bin");
    }
};

TEST_F(PassBodies, InterimFinalAndTranslatePassesAnswerForTheirUtterance) {
    EXPECT_TRUE(preload_whisper_small());
    preload_whisper_models(home.data() / "models/ggml-small.bin", whisper_model_file(true, "he"));

    const InterimResult interim = interim_pass(tone(16000), 7);
    EXPECT_EQ(interim.utterance, 7u);
    EXPECT_EQ(interim.text, "שלום");

    const PassResult a = final_pass(tone(40000), 3);
    const PassResult b = final_pass(tone(0), std::nullopt);
    const PassResult t = translate_pass("fr", tone(16000), 9);
    EXPECT_EQ(a.target, 3u);
    EXPECT_EQ(a.text, "שלום עולם");
    EXPECT_EQ(b.target, std::nullopt);
    EXPECT_EQ(b.text, "");
    EXPECT_EQ(t.target, 9u);
    EXPECT_EQ(t.text, "שלום");  // ggml-small.bin here is the Hebrew stand-in

    const std::string log_text = read_file(log());
    EXPECT_TRUE(std::regex_search(
        log_text,
        std::regex("\\] hebrew: 2\\.5s audio -> [0-9]+\\.[0-9]{2}s correct: שלום עולם\n")))
        << log_text;
    EXPECT_TRUE(std::regex_search(
        log_text, std::regex("\\] hebrew: 0\\.0s audio -> [0-9]+\\.[0-9]{2}s correct: \n")))
        << log_text;
    // Interim and translate passes write no line of their own.
    EXPECT_EQ(std::count(log_text.begin(), log_text.end(), '\n'), 2);
}

}  // namespace
}  // namespace murro
