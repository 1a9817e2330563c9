// Loading, streaming and decoding against the generated stand-in models.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <stdexcept>
#include <thread>

#include "stand_in_models.h"
#include "transducer/target_languages.h"

namespace murro {
namespace {

using namespace murro::test;

// One TestHome is shared by the whole suite, made before the first test and deleted after the
// last. Log checks search its accumulated log, not just the current test's lines.
class TransducerTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { home_ = new TestHome; }
    static void TearDownTestSuite() { delete home_; }
    static TestHome* home_;
};
TestHome* TransducerTest::home_ = nullptr;

// The same seed always yields the same noise, so failures can be repeated.
std::vector<float> noise(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> d(0.0f, 0.1f);
    std::vector<float> v(n);
    for (auto& x : v) x = d(rng);
    return v;
}

// ---- loading

TEST_F(TransducerTest, LoadsTheProbeModel) {
    auto m = load_or_die("probe");
    EXPECT_TRUE(m->multilingual);
    EXPECT_EQ(m->layers, 1u);
    EXPECT_EQ(m->channel_cache_len, 128u);
    EXPECT_EQ(m->model_width, 65u);
    EXPECT_EQ(m->time_cache_len, 4u);
    EXPECT_EQ(m->vocab_size, 15u);
    // The blank id equals the vocabulary size, one past the last real token.
    EXPECT_EQ(m->blank_id, 15u);
    EXPECT_EQ(m->vocabulary->at(5), "\xE2\x96\x81hello");
    // Two vocabulary entries, ids 3 and 4, are recognised as language tags.
    EXPECT_EQ(*m->language_tag_ids, (std::vector<int64_t>{3, 4}));
    EXPECT_EQ(m->mel_filterbank->rows, 128u);
    EXPECT_EQ(m->decoder_state_size, 640u);
    EXPECT_EQ(m->decoder_state_layers, 2u);
    EXPECT_NE(home_->log().find("nemotron loaded in "), std::string::npos);

    auto plain = load_or_die("probe-noprompt");
    EXPECT_FALSE(plain->multilingual);
    EXPECT_TRUE(plain->language_tag_ids->empty());  // although <en> and <en-US> are there
}

// Each case builds a damaged copy of the probe's files in its own directory. Loading must fail
// with the given kind and, when one is given, the exact message. Every failure must also appear in
// the shared log as its formatted error followed by a newline.
TEST_F(TransducerTest, LoadFailures) {
    TempDir dir;
    const fs::path probe = model_dir("probe");
    auto copy = [&](const fs::path& to, std::initializer_list<const char*> files) {
        fs::create_directories(to);
        for (const char* f : files) fs::copy_file(probe / f, to / f);
    };
    struct Case {
        std::string name;
        std::function<void(const fs::path&)> make;
        AsrErrorKind kind;
        std::string message;  // empty: any text
    };
    const std::vector<Case> cases = {
        {"empty", [](const fs::path& d) { fs::create_directories(d); }, AsrErrorKind::Tokenizer,
         "Failed to open tokenizer.model: No such file or directory"},
        {"tokenizer-is-dir",
         [](const fs::path& d) { fs::create_directories(d / "tokenizer.model"); },
         AsrErrorKind::Tokenizer, "Failed to read tokenizer.model: Is a directory"},
        {"no-pieces",
         [](const fs::path& d) {
             fs::create_directories(d);
             // These few bytes hold no pieces, going by the expected error, so the tokenizer loads
             // but is empty.
             std::ofstream(d / "tokenizer.model") << std::string("\x12\x02hi", 4);
         },
         AsrErrorKind::Tokenizer, "No tokens found in model"},
        {"no-graphs", [&](const fs::path& d) { copy(d, {"tokenizer.model"}); },
         AsrErrorKind::Config, "Missing encoder.onnx in {dir}"},
        {"no-decoder",
         [&](const fs::path& d) {
             copy(d, {"tokenizer.model", "encoder.onnx", "encoder.onnx.data"});
         },
         AsrErrorKind::Config, "Missing decoder_joint.onnx in {dir}"},
        {"no-weights",
         [&](const fs::path& d) {
             // Missing weight data for the encoder is caught only by the runtime, so the message
             // is not pinned.
             copy(d, {"tokenizer.model", "encoder.onnx", "decoder_joint.onnx"});
         },
         AsrErrorKind::OnnxRuntime, ""},
        {"short-weights",
         [&](const fs::path& d) {
             copy(d, {"tokenizer.model", "encoder.onnx", "decoder_joint.onnx"});
             std::ofstream(d / "encoder.onnx.data") << "short";
         },
         AsrErrorKind::OnnxRuntime, ""},
        // A link loop makes the file's status unreadable; the check says so instead of
        // throwing out of the preload thread.
        {"encoder-link-loop",
         [&](const fs::path& d) {
             copy(d, {"tokenizer.model"});
             // The link points to itself, so resolving it loops.
             fs::create_symlink("encoder.onnx", d / "encoder.onnx");
         },
         AsrErrorKind::Config,
         "Cannot read encoder.onnx in {dir}: Too many levels of symbolic links"},
        {"not-a-model",
         [&](const fs::path& d) {
             copy(d, {"tokenizer.model", "encoder.onnx", "encoder.onnx.data"});
             std::ofstream(d / "decoder_joint.onnx") << "not a model";
         },
         AsrErrorKind::OnnxRuntime, ""},
    };
    for (const auto& c : cases) {
        const fs::path d = dir.path() / c.name;
        c.make(d);
        auto r = load_transducer_model(d);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, c.kind) << c.name << ": " << r.error().message;
        std::string expected = c.message;
        // {dir} is five characters long, replaced by the case's directory path.
        if (auto at = expected.find("{dir}"); at != std::string::npos)
            expected.replace(at, 5, d.string());
        if (!expected.empty()) {
            EXPECT_EQ(r.error().message, expected) << c.name;
        }
        EXPECT_NE(home_->log().find("nemotron load FAILED: " + fmt_asr_error(r.error()) + "\n"),
                  std::string::npos)
            << c.name;
    }
}

TEST_F(TransducerTest, SymbolicCacheDimensionIsAConfigError) {
    auto r = load_transducer_model(model_dir("probe-symbolic"));
    ASSERT_FALSE(r);
    EXPECT_EQ(fmt_asr_error(r.error()),
              "Config error: encoder input cache_last_channel has a symbolic dimension 0; only "
              "fixed cache shapes "
              "are supported");
}

// Defaults are 24 layers, width 1024, channel cache 70 and time cache 8, not multilingual. A
// four-dimensional tensor cache_last_channel sets layers, channel and width from dims 0, 2 and 3.
// A four-dimensional cache_last_time sets time from dim 3. Other ranks and non-tensor inputs keep
// the defaults. A prompt_index input of any kind makes the model multilingual.
TEST(EncoderInputs, DefaultsAndWhatCounts) {
    auto info = [](std::string name, std::vector<int64_t> dims, bool tensor = true) {
        return EncoderInputInfo{std::move(name), tensor, std::move(dims)};
    };
    struct Case {
        std::vector<EncoderInputInfo> inputs;
        uint64_t layers, width, channel, time;
        bool multilingual;
    } cases[] = {
        {{}, 24, 1024, 70, 8, false},
        {{info("cache_last_channel", {2, 1, 3, 4}), info("cache_last_time", {9, 9, 9, 5})},
         2,
         4,
         3,
         5,
         false},
        {{info("cache_last_channel", {2, 1, 3}), info("cache_last_time", {9, 9, 9, 5, 1})},
         24,
         1024,
         70,
         8,
         false},
        {{info("cache_last_channel", {2, 1, 3, 4}, false), info("prompt_index", {}, false)},
         24,
         1024,
         70,
         8,
         true},
        {{info("prompt_index", {1})}, 24, 1024, 70, 8, true},
        // dimension 1 is not read, so a symbolic batch is fine
        {{info("cache_last_channel", {2, -1, 3, 4})}, 2, 4, 3, 8, false},
    };
    for (const auto& c : cases) {
        TransducerModel m;
        ASSERT_TRUE(apply_encoder_inputs(m, c.inputs));
        EXPECT_EQ(m.layers, c.layers);
        EXPECT_EQ(m.model_width, c.width);
        EXPECT_EQ(m.channel_cache_len, c.channel);
        EXPECT_EQ(m.time_cache_len, c.time);
        EXPECT_EQ(m.multilingual, c.multilingual);
    }
    // Refused are a symbolic dimension that is read, and sizes whose cache would be huge. Each
    // dimension alone may be modest, as in the last case.
    for (auto bad : {std::vector{info("cache_last_time", {1, 1, 1, -1})},
                     std::vector{info("cache_last_channel", {-1, 1, 70, 1024})},
                     std::vector{info("cache_last_channel", {1 << 20, 1, 1 << 20, 1024})},
                     std::vector{info("cache_last_channel", {1 << 12, 1, 1, 1 << 12}),
                                 info("cache_last_time", {1, 1, 1, 1 << 12})}}) {
        TransducerModel m;
        auto r = apply_encoder_inputs(m, bad);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, AsrErrorKind::Config);
    }
}

// ---- streaming: the probe echoes the chunk into cache_last_channel and its other
// inputs (prompt, length, cache length in, sum of the channel cache in) into cache_last_time

std::vector<float> channel_cache(const TransducerStream& s) {
    // The channel cache is copied out as floats in row-major order.
    auto d = s.cache.cache_last_channel.data<float>();
    return {d.begin(), d.end()};
}
float time_cache(const TransducerStream& s, size_t i) {
    return s.cache.cache_last_time.data<float>()[i];
}

TEST_F(TransducerTest, ChunkLayoutContextAndInputs) {
    auto m = load_or_die("probe");
    TransducerStream s = create_transducer_stream(*m);
    // A new stream starts at prompt 101, the same value set_target_lang("auto") gives below. Its
    // last token is the blank, 15. The cache shapes follow the loaded layers, channel length,
    // width and time length.
    ASSERT_EQ(s.prompt, std::optional<int64_t>(101));
    EXPECT_EQ(s.last_token, 15);
    EXPECT_EQ(s.cache.cache_last_channel.shape(), (std::vector<int64_t>{1, 1, 128, 65}));
    EXPECT_EQ(s.cache.cache_last_time.shape(), (std::vector<int64_t>{1, 1, 65, 4}));
    EXPECT_EQ(s.state_1.shape(), (std::vector<int64_t>{2, 1, 640}));

    const auto audio = noise(2 * kChunkSamples, 3);
    auto t1 = transcribe_chunk(s, std::span(audio).first(kChunkSamples));
    ASSERT_TRUE(t1) << fmt_asr_error(t1.error());
    EXPECT_EQ(*t1, "");  // the probe's decoder only says blank
    const MelMatrix mel1 =
        log_mel_features(std::span(audio).first(kChunkSamples), *m->mel_filterbank);
    // The first chunk of 8960 samples gives 57 frames, of which the encoder input uses 56.
    ASSERT_EQ(mel1.cols, 57u);
    const auto c1 = channel_cache(s);
    // The probe echoes its input. The first 9 of the 65 columns are context, zero on the first
    // chunk, and the other 56 are frames 0 to 55.
    for (size_t b = 0; b < 128; ++b) {
        for (size_t c = 0; c < 9; ++c)
            ASSERT_EQ(c1[b * 65 + c], 0.0f) << "first chunk has no context";
        for (size_t c = 9; c < 65; ++c)
            ASSERT_EQ(c1[b * 65 + c], mel1.at(b, c - 9)) << b << "," << c;
    }
    EXPECT_EQ(time_cache(s, 0), 101.0f);  // prompt
    EXPECT_EQ(time_cache(s, 1), 65.0f);   // processed_signal_length
    EXPECT_EQ(time_cache(s, 2), 0.0f);    // cache_last_channel_len fed
    EXPECT_EQ(time_cache(s, 3), 0.0f);    // the zero channel cache
    EXPECT_EQ(s.cache.cache_last_channel_len.data<int64_t>()[0], 1);
    EXPECT_EQ(s.consumed_samples, kChunkSamples);
    EXPECT_EQ(s.chunk_count, 1u);

    // Switching to Portuguese sets prompt 13 for the next chunk, as read back from time_cache
    // index 0.
    ASSERT_TRUE(set_target_lang(s, "pt"));
    double sum1 = 0;
    for (float v : c1) sum1 += v;
    auto t2 = transcribe_chunk(s, std::span(audio).subspan(kChunkSamples));
    ASSERT_TRUE(t2) << fmt_asr_error(t2.error());
    const MelMatrix mel2 = log_mel_features(audio, *m->mel_filterbank);
    const auto c2 = channel_cache(s);
    // Features over the whole 17920 samples must match the chunked input. The context is frames 47
    // to 55, the last nine already encoded, and the new columns are frames 56 to 111.
    for (size_t b = 0; b < 128; ++b) {
        for (size_t c = 0; c < 9; ++c)
            ASSERT_EQ(c2[b * 65 + c], mel2.at(b, 47 + c)) << "context " << c;
        for (size_t c = 9; c < 65; ++c) ASSERT_EQ(c2[b * 65 + c], mel2.at(b, 56 + c - 9));
    }
    EXPECT_EQ(time_cache(s, 0), 13.0f);
    EXPECT_EQ(time_cache(s, 1), 65.0f);
    EXPECT_EQ(time_cache(s, 2), 1.0f);  // the cache the first step returned was fed back
    // Index 3 is the sum of the channel cache fed in. It must equal the sum of the first step's
    // output, showing that the returned cache was passed back.
    EXPECT_NEAR(time_cache(s, 3), sum1, 1e-3 * std::abs(sum1) + 1e-2);
}

TEST_F(TransducerTest, ModelWithoutPromptNeverGetsOne) {
    auto m = load_or_die("probe-noprompt");
    TransducerStream s = create_transducer_stream(*m);
    EXPECT_EQ(s.prompt, std::nullopt);
    EXPECT_EQ(set_target_lang(s, "auto").error(),
              AsrError::config("set_target_lang is only available on the multilingual variant"));
    auto t = transcribe_chunk(s, noise(kChunkSamples, 4));
    ASSERT_TRUE(t) << fmt_asr_error(t.error());
    EXPECT_EQ(time_cache(s, 0), -1.0f);  // the probe's marker for "no prompt_index input"
}

// Each feed adds 8960 samples and encodes. After the second step the buffer is trimmed to 10800
// samples. The next feed grows it to 19760, the 124-frame length, and the cycle repeats.
// consumed_samples matches the buffer length at every step.
TEST_F(TransducerTest, BufferGrowthAndTrim) {
    auto m = load_or_die("probe");
    TransducerStream s = create_transducer_stream(*m);
    const auto audio = noise(kChunkSamples, 5);
    struct Step {
        size_t buffer, consumed;
    } expected[] = {{8960, 8960},   {17920, 17920}, {10800, 10800}, {19760, 19760},
                    {10800, 10800}, {19760, 19760}, {10800, 10800}};
    for (const auto& e : expected) {
        ASSERT_TRUE(transcribe_chunk(s, audio));
        EXPECT_EQ(s.samples.size(), e.buffer);
        EXPECT_EQ(s.consumed_samples, e.consumed);
    }
    EXPECT_EQ(s.chunk_count, 7u);
}

TEST_F(TransducerTest, SmallSlicesEncodeAt8800Samples) {
    auto m = load_or_die("probe");
    TransducerStream s = create_transducer_stream(*m);
    const auto audio = noise(100, 6);
    // 87 slices of 100 make 8700 samples, still short of an encode.
    for (int i = 0; i < 87; ++i) {
        ASSERT_TRUE(transcribe_chunk(s, audio));
        ASSERT_EQ(s.chunk_count, 0u) << i;
    }
    // The 88th slice reaches 8800 samples, 56 frames. consumed_samples then reads 8960 while the
    // buffer holds 8800.
    ASSERT_TRUE(transcribe_chunk(s, audio));  // 8800 samples: 56 frames
    EXPECT_EQ(s.chunk_count, 1u);
    EXPECT_EQ(s.consumed_samples, 8960u);
    EXPECT_EQ(s.samples.size(), 8800u);
}

// An impossible encoded length is reported and nothing is committed. The channel cache length
// stays 0 and nothing counts as consumed. The unencoded buffer grows by one chunk per failed call.
TEST_F(TransducerTest, BadFrameCountIsAModelErrorAndLeavesTheStream) {
    auto m = load_or_die("probe-badlen");
    TransducerStream s = create_transducer_stream(*m);
    for (int i = 0; i < 2; ++i) {
        auto r = transcribe_chunk(s, noise(kChunkSamples, 7));
        ASSERT_FALSE(r);
        EXPECT_EQ(fmt_asr_error(r.error()),
                  "Model error: Encoder returned encoded_len 1000 for encoder output float32 [1, "
                  "128, 65]");
        EXPECT_EQ(s.cache.cache_last_channel_len.data<int64_t>()[0], 0);
        EXPECT_EQ(s.consumed_samples, 0u);
        EXPECT_EQ(s.samples.size(), (i + 1) * kChunkSamples);
    }
}

// 60 failing feeds of 8960 samples are 537600 samples, 33.6 s at 16 kHz. The buffer stops at
// kMaxUnencodedSamples instead.
TEST_F(TransducerTest, FailingModelCannotGrowTheBufferWithoutBound) {
    auto m = load_or_die("probe-failing");
    TransducerStream s = create_transducer_stream(*m);
    const auto audio = noise(kChunkSamples, 8);
    for (int i = 0; i < 60; ++i) {  // 33.6 s of audio
        auto r = transcribe_chunk(s, audio);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, AsrErrorKind::OnnxRuntime);
        EXPECT_NE(r.error().message.find("encoded"), std::string::npos) << r.error().message;
    }
    EXPECT_EQ(s.samples.size(), kMaxUnencodedSamples);
}

TEST_F(TransducerTest, PoisonedLockRefusesLaterSteps) {
    auto m = load_or_die("probe");
    TransducerStream s = create_transducer_stream(*m);
    // Throwing while the guard is held poisons the model lock. Every later step must then fail
    // without consuming audio.
    try {
        auto guard = m->sessions->mutex.lock();
        ASSERT_TRUE(guard);
        throw std::runtime_error("a step failed inside");
    } catch (const std::runtime_error&) {
    }
    auto r = transcribe_chunk(s, noise(kChunkSamples, 9));
    ASSERT_FALSE(r);
    EXPECT_EQ(
        fmt_asr_error(r.error()),
        "Model error: Failed to acquire model lock: poisoned lock: another task failed inside");
    EXPECT_EQ(s.consumed_samples, 0u);
}

// ---- decoding with the scripted model (script in tools/transducer/make_models.py)

TEST_F(TransducerTest, ScriptedDecoding) {
    auto m = load_or_die("scripted");
    TransducerStream s = create_transducer_stream(*m);
    const std::vector<float> silence(kChunkSamples, 0.0f);
    const std::vector<std::string> expected = {
        " hello",                 // <en-US> is a language tag: dropped
        " world  mur",            // "▁" alone is one space; of two equal maxima the first
        "rorororororororororo!",  // ten symbols on one frame, then the next frame
        "",                       // no frames
        "<EN><eng><en_US>!<unk><unk><unk><unk><unk><unk><unk><unk><unk><unk>",  // look-alikes kept,
                                                                                // NaN -> 0
    };
    for (size_t k = 0; k < expected.size(); ++k) {
        auto t = transcribe_chunk(s, silence);
        ASSERT_TRUE(t) << k << ": " << fmt_asr_error(t.error());
        EXPECT_EQ(*t, expected[k]) << "chunk " << k;
        // After the third chunk, the decoder states show they are replaced only when a symbol is
        // emitted.
        if (k == 2) {
            // states are replaced only on a symbol: state_1 holds the stamp of the last
            // emitting frame, state_2 the token that call was fed (the tenth "ro", 13)
            EXPECT_EQ(s.state_1.data<float>()[0], 8.0f);
            EXPECT_EQ(s.state_2.data<float>()[639], 13.0f);
            EXPECT_EQ(s.last_token, 14);
        }
    }
}

// Two streams run at once on one model must each give the same five texts as a single stream
// alone. That shows each stream keeps its own decoding state.
TEST_F(TransducerTest, TwoStreamsOnOneModelInterleave) {
    auto m = load_or_die("scripted");
    const std::vector<float> silence(kChunkSamples, 0.0f);
    auto run = [&](std::vector<std::string>& out) {
        TransducerStream s = create_transducer_stream(*m);
        for (int k = 0; k < 5; ++k) {
            auto t = transcribe_chunk(s, silence);
            out.push_back(t ? *t : "error: " + t.error().message);
        }
    };
    std::vector<std::string> alone, a, b;
    run(alone);
    std::thread ta([&] { run(a); });
    std::thread tb([&] { run(b); });
    ta.join();
    tb.join();
    EXPECT_EQ(a, alone);
    EXPECT_EQ(b, alone);
}

// The encoder step succeeds, so its new caches are kept. The decoder then fails, so consumed
// samples, the chunk count and the last token stay at their start values.
TEST_F(TransducerTest, DecoderFailureKeepsNewCachesAndCounters) {
    auto m = load_or_die("scripted-badstate");
    TransducerStream s = create_transducer_stream(*m);
    auto r = transcribe_chunk(s, std::vector<float>(kChunkSamples, 0.0f));
    ASSERT_FALSE(r);
    EXPECT_EQ(
        fmt_asr_error(r.error()),
        "Model error: Failed to reshape state_1: expected 3 dimensions, got float32 [2, 640]");
    EXPECT_EQ(s.cache.cache_last_channel_len.data<int64_t>()[0], 1);  // new caches kept
    EXPECT_EQ(s.consumed_samples, 0u);
    EXPECT_EQ(s.chunk_count, 0u);
    EXPECT_EQ(s.last_token, 15);
}

TEST_F(TransducerTest, TokensToText) {
    auto m = load_or_die("scripted");
    TransducerStream s = create_transducer_stream(*m);
    // Mixed ids must map to this one string without failing. They include language tags, the blank
    // 15 and values outside the vocabulary such as 16, -1 and 1 << 20.
    const int64_t ids[] = {5, 3, 4, 15, 16, -1, 1 << 20, 8, 6, 7, 0};
    EXPECT_EQ(tokens_to_text(s, ids), " hello  world<unk>");
}

// ---- prompts

TEST(TargetLanguages, Table) {
    // The table has 121 rows in strictly ascending code order, so no code appears twice. Ids lie
    // in 0 to 104, outside the listed gaps.
    EXPECT_EQ(TARGET_LANGUAGES.size(), 121u);
    for (size_t i = 1; i < TARGET_LANGUAGES.size(); ++i)
        EXPECT_LT(TARGET_LANGUAGES[i - 1].code, TARGET_LANGUAGES[i].code);
    for (const auto& row : TARGET_LANGUAGES) {
        EXPECT_GE(row.id, 0);
        EXPECT_LE(row.id, 104);
        EXPECT_FALSE(row.id == 63 || (row.id >= 72 && row.id <= 79) ||
                     (row.id >= 84 && row.id <= 95))
            << row.code;
    }
    // Lookup is exact and case-sensitive. Several ids are reachable by more than one spelling,
    // such as en and en-US, or enGB and en-GB.
    const std::pair<const char*, int64_t> ids[] = {
        {"en-US", 0}, {"en", 0},  {"en-GB", 1},  {"enGB", 1},    {"es", 3},     {"es-ES", 2},
        {"esES", 2},  {"pt", 13}, {"pt-BR", 12}, {"fr-CA", 100}, {"auto", 101}, {"nn-NO", 104}};
    for (auto [code, id] : ids) EXPECT_EQ(target_language_id(code), id) << code;
    for (const char* missing : {"en-us", "EN-US", "zh-Hans", "zh", "ja", " en", "en ", ""})
        EXPECT_EQ(target_language_id(missing), std::nullopt) << missing;
    EXPECT_EQ(spoken_target_code("pt"), "pt-BR");
    EXPECT_EQ(spoken_target_code("en"), "en-US");
    EXPECT_EQ(spoken_target_code("ja"), std::nullopt);
    EXPECT_EQ(spoken_target_code("he"), std::nullopt);
    // Every code a spoken language maps to must itself be in the table.
    for (const auto& [spoken, code] : SPOKEN_TARGET_CODES)
        EXPECT_TRUE(target_language_id(code)) << code;
}

TEST_F(TransducerTest, SetTargetLang) {
    auto m = load_or_die("probe");
    TransducerStream s = create_transducer_stream(*m);
    ASSERT_TRUE(set_target_lang(s, "es-ES"));
    EXPECT_EQ(s.prompt, 2);
    // An unknown code gives a config error listing sample codes and leaves the stream's prompt as
    // it was.
    auto r = set_target_lang(s, "en-us");
    EXPECT_EQ(fmt_asr_error(r.error()),
              "Config error: Unknown target language 'en-us'. Try one of: en-US, es-ES, de-DE, "
              "fr-FR, ja-JP, zh-CN, "
              "auto, ...");
    EXPECT_EQ(s.prompt, 2);  // unchanged
    ASSERT_TRUE(set_target_lang(s, "auto"));
    EXPECT_EQ(s.prompt, 101);
}

}  // namespace
}  // namespace murro
