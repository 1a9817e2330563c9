// What typing costs beyond what it must.
//  - BM_ReplaceTyped: replace_typed with the program's real 6 ms key pauses over a list of
//    segments. Its formula is 12 ms per key tap (press and release, each with its pause)
//    plus two wtype runs; the counter "vs_formula" is measured time / formula, where the
//    wtype runs are timed in the same process (BM_TypeText).
//  - BM_TypeText / BM_BareSpawn: one type_text through the real runner against a bare
//    posix_spawn + waitpid of the same stand-in wtype, which exits at once (so wtype's
//    own 60 ms start delay is not measured); "overhead_us" is our cost on top.
// Run: build/bin/typing_bench
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "dictation/typing/typing.h"

extern char** environ;

namespace murro {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

class NullSink final : public KeySink {
  public:
    bool write_event(const KeyEvent&) override { return true; }
};

// A stand-in wtype on PATH that exits 0 at once, and a quiet log directory.
const fs::path& standin_dir() {
    static const fs::path dir = [] {
        char tmpl[] = "/tmp/murro-typing-bench-XXXXXX";
        fs::path d = ::mkdtemp(tmpl);
        fs::create_symlink("/bin/true", d / "wtype");
        ::setenv("PATH", (d.string() + ":" + std::getenv("PATH")).c_str(), 1);
        ::setenv("HOME", d.c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        return d;
    }();
    return dir;
}

std::atomic<bool> g_live{true};
double g_type_text_seconds = 0.0;

TypingBackend bench_backend(std::chrono::microseconds pause) {
    standin_dir();
    TypingBackend b;
    b.device = std::make_unique<NullSink>();
    b.runner = &system_process_runner();
    b.timings.key_pause = pause;
    b.live = &g_live;
    return b;
}

void BM_TypeText(benchmark::State& state) {
    auto b = bench_backend({});
    const auto t0 = Clock::now();
    for (auto _ : state) type_text(b, "hello");
    g_type_text_seconds = std::chrono::duration<double>(Clock::now() - t0).count() /
                          static_cast<double>(state.iterations());
}
BENCHMARK(BM_TypeText)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareSpawn(benchmark::State& state) {
    const std::string prog = (standin_dir() / "wtype").string();
    char* argv[] = {const_cast<char*>(prog.c_str()), const_cast<char*>("hello"), nullptr};
    const auto t0 = Clock::now();
    for (auto _ : state) {
        pid_t pid;
        if (posix_spawn(&pid, prog.c_str(), nullptr, nullptr, argv, environ) == 0) {
            int st;
            waitpid(pid, &st, 0);
        }
    }
    const double bare = std::chrono::duration<double>(Clock::now() - t0).count() /
                        static_cast<double>(state.iterations());
    state.counters["overhead_us"] = (g_type_text_seconds - bare) * 1e6;
    state.counters["ratio"] = g_type_text_seconds / bare;
}
BENCHMARK(BM_BareSpawn)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Segments of 20 characters; the first one is replaced, so the cursor travels over all
// the others twice.
void BM_ReplaceTyped(benchmark::State& state) {
    const size_t segments = static_cast<size_t>(state.range(0));
    auto b = bench_backend(std::chrono::microseconds(6000));
    size_t taps = 0;
    for (auto _ : state) {
        state.PauseTiming();
        b.typed.clear();
        for (size_t i = 0; i < segments; ++i) b.typed.push_back({std::string(20, 'a'), i + 1});
        b.live_line.clear();
        const size_t after = (segments - 1) * 21;
        taps = 2 * after + 21;
        state.ResumeTiming();
        const uint64_t ids[] = {1};
        replace_typed(b, ids, std::string(20, 'b'));
    }
    const double formula = static_cast<double>(taps) * 0.012 + 2 * g_type_text_seconds +
                           2 * 0.006 /* the Shift press and release */;
    state.counters["formula_ms"] = formula * 1e3;
    state.counters["vs_formula"] = benchmark::Counter(
        formula, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["taps"] = static_cast<double>(taps);
}
BENCHMARK(BM_ReplaceTyped)
    ->Arg(1)
    ->Arg(3)
    ->Arg(6)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace
}  // namespace murro

BENCHMARK_MAIN();
