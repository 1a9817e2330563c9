// End to end: a WAV file of tone bursts and silences through the front end, the
// streaming encoder and greedy decoding of the "tones" stand-in, which turns each loud
// chunk into one known word.
#include <gtest/gtest.h>

#include "../../tools/transducer/wav_reader.h"
#include "stand_in_models.h"
#include "transducer/target_languages.h"

namespace murro {
namespace {

using namespace murro::test;

TEST(TransducerEndToEnd, ToneBurstsBecomeTheExpectedText) {
    TestHome home;
    auto audio = tools::read_wav_16k_mono((model_dir("tones") / "tones.wav").string());
    ASSERT_TRUE(audio) << audio.error();
    ASSERT_EQ(audio->size(), 8 * kChunkSamples);
    auto model = load_or_die("tones");
    TransducerStream s = create_transducer_stream(*model);
    ASSERT_TRUE(set_target_lang(s, *spoken_target_code("en")));
    std::vector<std::string> texts;
    for (size_t at = 0; at < audio->size(); at += kChunkSamples) {
        auto t = transcribe_chunk(s, std::span(*audio).subspan(at, kChunkSamples));
        ASSERT_TRUE(t) << fmt_asr_error(t.error());
        texts.push_back(*t);
    }
    EXPECT_EQ(texts,
              (std::vector<std::string>{" hello", "", " world", " murro", "", "", " hello", ""}));
    std::string all;
    for (const auto& t : texts) all += t;
    std::printf("text: \"%s\"\n", all.c_str());
}

}  // namespace
}  // namespace murro
