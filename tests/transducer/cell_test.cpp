// The once-per-process model cell. Built twice: with a loadable model, and with a
// missing one (MURRO_CELL_FAILS), since the cell's outcome is kept for the process.
#include <gtest/gtest.h>

#include <thread>

#include "stand_in_models.h"

namespace murro {
namespace {

using namespace murro::test;

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(TransducerCell, OneLoadSharedByEveryCaller) {
    TestHome home;
#ifdef MURRO_CELL_FAILS
    const fs::path dir = home.path("missing");
#else
    const fs::path dir = model_dir("probe");
#endif
    std::optional<std::shared_ptr<const TransducerModel>> a, b;
    std::thread preload([&] { preload_transducer(dir); });
    std::thread t1([&] { a = transducer_model(dir); });
    std::thread t2([&] { b = transducer_model(dir); });
    preload.join();
    t1.join();
    t2.join();
    // A later call with another directory gets the stored outcome: no second load.
    auto c = transducer_model(model_dir("scripted"));
    const std::string text = home.log();
#ifdef MURRO_CELL_FAILS
    EXPECT_FALSE(a);
    EXPECT_FALSE(b);
    EXPECT_FALSE(c);
    EXPECT_EQ(
        count(text, "nemotron load FAILED: Tokenizer error: Failed to open tokenizer.model: "), 1u)
        << text;
    EXPECT_EQ(count(text, "nemotron"), 1u) << text;
#else
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(a->get(), b->get());
    EXPECT_EQ(a->get(), c->get());
    EXPECT_EQ(count(text, "nemotron loaded in "), 1u) << text;
    EXPECT_EQ(count(text, "nemotron"), 1u) << text;
    // "[HH:MM:SS] nemotron loaded in 0.1s": one decimal
    const auto at = text.find("nemotron loaded in ");
    const std::string secs = text.substr(at + 19, text.find('\n', at) - at - 19);
    EXPECT_TRUE(secs.size() >= 4 && secs[secs.size() - 3] == '.' && secs.back() == 's') << secs;
#endif
}

}  // namespace
}  // namespace murro
