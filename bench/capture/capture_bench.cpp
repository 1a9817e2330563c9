// The capture callback per 1024-frame stereo float buffer at 48 kHz (with the number of
// heap allocations it makes), and the start-up cost of "murro --mic-probe" against a
// bare child process. Run: build-<dir>/bin/capture_bench
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>

#include "common/process.h"
#include "dictation/audio/capture.h"
#include "dictation/audio/probe.h"

namespace {
std::atomic<long> g_allocations{0};
}

// Counting every allocation: new and delete below go straight to malloc and free.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n) {
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

namespace murro {
namespace {

std::vector<float> stereo_buffer() {
    std::vector<float> b(2048);
    for (size_t i = 0; i < b.size(); ++i) b[i] = 0.6f * std::sin(static_cast<float>(i) * 0.013f);
    return b;
}

void BM_CaptureCallbackStereoF32(benchmark::State& state) {
    const auto buffer = stereo_buffer();
    auto [tx, rx] = make_channel<AudioChunk>();
    CaptureState st(std::move(tx), 2, 48000);
    on_capture_f32(st, buffer);  // warm the scratch space
    rx.try_recv();
    long allocations = 0;
    for (auto _ : state) {
        const long before = g_allocations.load(std::memory_order_relaxed);
        on_capture_f32(st, buffer);
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(rx.try_recv());
    }
    state.counters["allocs_per_buffer"] =
        benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
    state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_CaptureCallbackStereoF32);

// The floor to compare with: reading the same buffer once into a scratch copy.
void BM_CopyStereoF32(benchmark::State& state) {
    const auto buffer = stereo_buffer();
    std::vector<float> copy(buffer.size());
    for (auto _ : state) {
        std::copy(buffer.begin(), buffer.end(), copy.begin());
        benchmark::DoNotOptimize(copy.data());
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations() * 1024);
}
BENCHMARK(BM_CopyStereoF32);

// A HOME whose default capture device is a raw file, so the probe really opens ALSA.
struct ProbeHome {
    std::filesystem::path root;
    ProbeHome() {
        char tmpl[] = "/tmp/murro-bench-XXXXXX";
        root = ::mkdtemp(tmpl);
        std::ofstream(root / "in.raw") << std::string(32000, '\0');
        std::ofstream(root / ".asoundrc")
            << "pcm.!default { type asym capture.pcm \"cap\" playback.pcm \"null\" }\n"
               "pcm.cap { type file slave.pcm \"null\" file \"/dev/null\" infile \""
            << (root / "in.raw").string() << "\" format \"raw\" }\n";
        ::setenv("HOME", root.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
    }
    ~ProbeHome() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

void BM_MicProbe(benchmark::State& state) {
    ProbeHome home;
    for (auto _ : state) {
        auto r = probe_microphone(MURRO_EXECUTABLE);
        if (!r) state.SkipWithError(r.error().message.c_str());
    }
}
BENCHMARK(BM_MicProbe)->Unit(benchmark::kMillisecond)->Iterations(30);

void BM_SpawnTrue(benchmark::State& state) {
    for (auto _ : state) {
        auto r = run_process({"/bin/true"});
        if (!r || !r->success()) state.SkipWithError("/bin/true failed");
    }
}
BENCHMARK(BM_SpawnTrue)->Unit(benchmark::kMillisecond)->Iterations(30);

}  // namespace
}  // namespace murro

BENCHMARK_MAIN();
