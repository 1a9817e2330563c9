// The hotkey's hot path. Prints, from one run:
//  - latency from a key record written to a stand-in keyboard node until the toggle is
//    posted to the main loop (the real listener, trigger and post), p50 and p99;
//  - the CPU time an idle listener uses over 5 s (it should block in the kernel);
// then Google Benchmark's nanoseconds per handle_key_event in each trigger mode.
// Run: build/bin/hotkey_bench (it restarts itself with the evdev shim preloaded).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "evdev_fixture.h"
#include "hotkey/devices.h"
#include "hotkey/state.h"
#include "shell/main_thread.h"

namespace murro::hotkey {
namespace {

using Clock = std::chrono::steady_clock;

double thread_cpu_seconds(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void latency_and_idle() {
    test::EvdevDir fx;
    test::DeviceSpec kb;
    kb.name = "bench keyboard";
    kb.keys = test::keyboard_keys();
    fx.add_fifo("event0", kb);
    test::Feeder feeder(fx.node("event0"));

    shell::MainThread::install();  // posts queue up; nothing needs to run them
    std::mutex mu;
    std::condition_variable cv;
    Clock::time_point posted;
    bool done = false;
    HotkeyState state(HotkeyHooks{.now = {}, .log = {}, .fire = [&] {
                                      shell::MainThread::post([] {});
                                      std::lock_guard lock(mu);
                                      posted = Clock::now();
                                      done = true;
                                      cv.notify_one();
                                  }});
    (void)state.apply("F9");

    std::thread listener;
    clockid_t listener_clock{};
    std::atomic<bool> clock_ready{false};
    scan_input_devices(fx.dir(), [&](InputDevice dev) -> Status {
        listener = std::thread([&, d = std::move(dev)]() mutable {
            pthread_getcpuclockid(pthread_self(), &listener_clock);
            clock_ready = true;
            run_key_listener(std::move(d), state);
        });
        return {};
    });
    if (!listener.joinable()) {
        std::fprintf(stderr, "no listener started (is the evdev shim loaded?)\n");
        return;
    }
    while (!clock_ready) std::this_thread::yield();

    const std::string press = test::key(67, 1), release = test::key(67, 0);
    std::vector<double> us;
    for (int i = 0; i < 2000; ++i) {
        feeder.write(press);
        {
            std::unique_lock lock(mu);
            done = false;
        }
        const auto written = Clock::now();
        feeder.write(release);
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return done; });
        us.push_back(std::chrono::duration<double, std::micro>(posted - written).count());
    }
    std::sort(us.begin(), us.end());
    std::printf("record written -> toggle posted: p50 %.1f us, p99 %.1f us (%zu taps)\n",
                us[us.size() / 2], us[us.size() * 99 / 100], us.size());
    shell::MainThread::drain();

    const double cpu0 = thread_cpu_seconds(listener_clock);
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double cpu1 = thread_cpu_seconds(listener_clock);
    std::printf("idle listener over 5 s: %.3f ms CPU\n", (cpu1 - cpu0) * 1e3);
    std::fflush(stdout);
    feeder.close();
    listener.join();
}

void run_mode(benchmark::State& st, const char* hotkey,
              std::vector<std::pair<uint32_t, bool>> cycle) {
    HotkeyState state(HotkeyHooks{.now = {}, .log = {}, .fire = [] {}});
    (void)state.apply(hotkey);
    for (auto _ : st)
        for (auto [code, pressed] : cycle) state.handle_key_event(code, pressed);
    st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(cycle.size()));
}

void BM_DoubleTap(benchmark::State& st) {
    run_mode(st, "DoubleCtrl", {{17, true}, {17, false}});
}
void BM_SingleKey(benchmark::State& st) {
    run_mode(st, "F9", {{120, true}, {120, false}});
}
void BM_Combination(benchmark::State& st) {
    // Not a trigger key: the combination path without its log line.
    run_mode(st, "Ctrl+Shift+A", {{66, true}, {66, false}});
}
void BM_Untriggered(benchmark::State& st) {
    run_mode(st, "F9", {{65, true}, {65, false}});
}
BENCHMARK(BM_DoubleTap);
BENCHMARK(BM_SingleKey);
BENCHMARK(BM_Combination);
BENCHMARK(BM_Untriggered);

}  // namespace
}  // namespace murro::hotkey

int main(int argc, char** argv) {
    murro::test::run_under_evdev_shim(argv);
    murro::hotkey::latency_and_idle();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
