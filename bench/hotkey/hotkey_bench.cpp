// The hotkey's hot path. Prints, from one run:
//  - latency from a key record written to a stand-in keyboard node until the toggle is
//    posted to the main loop (the real listener, trigger and post), p50 and p99;
//  - the CPU time an idle listener uses over 5 s (it should block in the kernel);
//  - the listeners' catch-up before an erase, with nothing pending and with a key just
//    written, quiet and beside busy loops;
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
#include "support/cpu_load.h"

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

// The catch-up before an erase over six listeners (four keyboards, two mice): with
// nothing pending (the common case), and with a key written to one keyboard right before
// (a round trip to its listener's thread); each quiet and beside busy loops on every core.
void catch_up_cost() {
    test::EvdevDir fx;
    test::DeviceSpec kb;
    kb.name = "bench keyboard";
    kb.keys = test::keyboard_keys();
    test::DeviceSpec mouse = kb;
    mouse.name = "bench mouse";
    mouse.types = {EV_KEY, EV_REL};
    mouse.keys = {BTN_LEFT, BTN_RIGHT};
    std::vector<test::Feeder> feeders;
    for (int i = 0; i < 6; ++i) {
        const std::string file = "event" + std::to_string(i);
        fx.add_fifo(file, i < 4 ? kb : mouse);
        feeders.emplace_back(fx.node(file));
    }
    static std::atomic<int> keys{0};
    HotkeyState state;
    state.set_text_key_hook([] { ++keys; });
    std::vector<std::thread> listeners;
    scan_input_devices(fx.dir(), DeviceStarts{
                                     .keyboard = [&](InputDevice dev) -> Status {
                                         listeners.emplace_back([&, d = std::move(dev)]() mutable {
                                             run_key_listener(std::move(d), state);
                                         });
                                         return {};
                                     },
                                     .pointer = [&](InputDevice dev) -> Status {
                                         listeners.emplace_back([d = std::move(dev)]() mutable {
                                             run_pointer_listener(std::move(d), [] {});
                                         });
                                         return {};
                                     },
                                 });
    // Every listener runs once its first key is counted.
    for (int i = 0; i < 4; ++i) feeders[i].write(test::key(30, 1));
    while (keys < 4) std::this_thread::yield();

    const auto measure = [&](const char* what, bool key_first) {
        std::vector<double> us;
        int failed = 0;
        for (int i = 0; i < 2000; ++i) {
            if (key_first) feeders[i % 4].write(test::key(30, 1) + test::key(30, 0));
            const auto start = Clock::now();
            failed += !catch_up_listeners(std::chrono::milliseconds(500));
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        std::sort(us.begin(), us.end());
        std::printf("catch-up, %s: p50 %.1f us, p99 %.1f us, max %.1f us, %d of %zu past 500 ms\n",
                    what, us[us.size() / 2], us[us.size() * 99 / 100], us.back(), failed,
                    us.size());
    };
    measure("6 listeners, nothing pending, quiet", false);
    measure("6 listeners, a key just written, quiet", true);
    {
        test::CpuLoad load;
        measure("6 listeners, nothing pending, busy loops", false);
        measure("6 listeners, a key just written, busy loops", true);
    }
    std::fflush(stdout);
    for (auto& f : feeders) f.close();
    for (auto& t : listeners) t.join();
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
    murro::hotkey::catch_up_cost();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return 0;
}
