// The whisper context cache and passes across threads, with the real library.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "dictation/whisper_passes.h"
#include "support/test_home.h"
#include "whisper_test_models.h"

namespace murro {
namespace {

using test::TestHome;

// The cache with the real loader, counted. Contexts are never freed, as in the
// program's own cache; these stay reachable after the test's cache is gone.
struct CountingCache {
    std::atomic<int> loads{0};
    WhisperContextCache cache{[this](const fs::path& p) {
        ++loads;
        static auto* kept = new std::vector<whisper_context*>;
        static std::mutex mu;
        whisper_context* ctx = load_whisper_context(p);
        std::lock_guard lock(mu);
        kept->push_back(ctx);
        return ctx;
    }};
};

TEST(WhisperCache, EightFirstCallersLoadTheFileOnce) {
    CountingCache c;
    std::vector<WhisperContextRef> got(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([&, i] { got[i] = c.cache.get(kModels / "random.bin"); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(c.loads.load(), 1);
    ASSERT_NE(got[0], nullptr);
    for (auto& g : got) EXPECT_EQ(g.get(), got[0].get());
}

TEST(WhisperCache, AMissingFileLoadsOnceItAppearsABadFileStaysFailed) {
    TestHome home;
    CountingCache c;
    const fs::path later = home.root() / "ggml-small.bin";
    EXPECT_EQ(c.cache.get(later), nullptr);
    EXPECT_EQ(c.cache.get(later), nullptr);
    EXPECT_EQ(c.loads.load(), 0);  // nothing to load: not remembered as failed
    fs::copy_file(kModels / "hebrew-small.bin", later);
    EXPECT_NE(c.cache.get(later), nullptr);
    EXPECT_EQ(c.loads.load(), 1);

    const fs::path bad = home.root() / "bad.bin";
    fs::copy_file(kModels / "corrupt.bin", bad);
    EXPECT_EQ(c.cache.get(bad), nullptr);
    EXPECT_EQ(c.loads.load(), 2);
    fs::remove(bad);
    fs::copy_file(kModels / "hebrew-small.bin", bad);  // even a good file now
    EXPECT_EQ(c.cache.get(bad), nullptr);
    EXPECT_EQ(c.loads.load(), 2);  // not tried again
}

TEST(WhisperCache, ALoaderThatThrowsIsAFailedLoadAndReleasesTheLock) {
    TestHome home;
    int calls = 0;
    WhisperContextCache cache([&](const fs::path&) -> whisper_context* {
        ++calls;
        throw std::bad_alloc();
    });
    EXPECT_EQ(cache.get(kModels / "hebrew-small.bin"), nullptr);
    EXPECT_EQ(cache.get(kModels / "hebrew-small.bin"), nullptr);
    EXPECT_EQ(calls, 1);
    // The lock was released: another file still loads (here: fails) without waiting.
    EXPECT_EQ(cache.get(kModels / "hebrew-final.bin"), nullptr);
    EXPECT_EQ(calls, 2);
}

// Files in the model's place that whisper.cpp must not be handed: a FIFO blocked the
// load (with the cache's lock held) until a writer came; a file that ends before its
// first tensor loaded as an empty model whose first state aborted the process; one cut
// in its last tensor's data loaded garbage.
TEST(WhisperCache, OddFilesInTheModelsPlaceFailWithoutBlockingOrAborting) {
    TestHome home;
    const fs::path good = kModels / "hebrew-small.bin";
    const auto size = fs::file_size(good);
    std::vector<fs::path> odd;
    odd.push_back(home.path("dir.bin"));
    fs::create_directory(odd.back());
    odd.push_back(home.path("fifo.bin"));
    ASSERT_EQ(mkfifo(odd.back().c_str(), 0600), 0);
    odd.push_back(home.path("loop.bin"));
    fs::create_symlink(home.path("loop2.bin"), odd.back());
    fs::create_symlink(odd.back(), home.path("loop2.bin"));
    for (uintmax_t keep :
         {uintmax_t{4}, uintmax_t{20}, uintmax_t{32}, uintmax_t{20000}, size / 2, size - 10}) {
        odd.push_back(home.path("cut-" + std::to_string(keep) + ".bin"));
        fs::copy_file(good, odd.back());
        fs::resize_file(odd.back(), keep);
    }
    for (const fs::path& p : odd) {
        auto done = std::make_shared<std::promise<std::optional<std::string>>>();
        auto answer = done->get_future();
        // The program's own cache: a context that loads lives as long as the process, as
        // it does there (a cache of the test's own would leave it unreachable).
        std::thread([p, done] {
            done->set_value(transcribe_whisper_with(whisper_context_cache(), p, "he", false, true,
                                                    tone(16000)));
        }).detach();
        ASSERT_EQ(answer.wait_for(std::chrono::seconds(60)), std::future_status::ready) << p;
        EXPECT_EQ(answer.get(), std::nullopt) << p;
    }
    EXPECT_TRUE(whisper_file_loadable(good));
}

}  // namespace
}  // namespace murro
