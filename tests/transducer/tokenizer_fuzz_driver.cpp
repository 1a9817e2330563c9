// Runs the tokenizer fuzz target without libFuzzer: the real-format fixture, then many
// deterministic mutations of it (bit flips, cuts, inserted varint bytes). Under the
// sanitizers this finds what a crash-free run of the walker must not do.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

TEST(TokenizerFuzz, MutationsOfARealModel) {
    std::ifstream in(MURRO_SOURCE_DIR "/tests/transducer/fixtures/tokenizer.model",
                     std::ios::binary);
    const std::vector<uint8_t> seed((std::istreambuf_iterator<char>(in)),
                                    std::istreambuf_iterator<char>());
    ASSERT_FALSE(seed.empty());
    std::mt19937 rng(12345);
    for (int round = 0; round < 20000; ++round) {
        std::vector<uint8_t> b = seed;
        const int edits = 1 + static_cast<int>(rng() % 8);
        for (int e = 0; e < edits && !b.empty(); ++e) {
            const size_t at = rng() % b.size();
            switch (rng() % 4) {
                case 0:
                    b[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
                    break;
                case 1:
                    b.resize(at);
                    break;
                case 2:
                    b.insert(b.begin() + static_cast<ptrdiff_t>(at), 0xff);
                    break;
                default:
                    b[at] = static_cast<uint8_t>(rng());
            }
        }
        // An exact-size heap copy, so a read one past the end is caught by ASan.
        std::unique_ptr<uint8_t[]> exact(new uint8_t[b.size() + (b.empty() ? 1 : 0)]);
        std::copy(b.begin(), b.end(), exact.get());
        LLVMFuzzerTestOneInput(exact.get(), b.size());
    }
}
