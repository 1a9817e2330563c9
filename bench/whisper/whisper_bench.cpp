// whisper.cpp pass benchmark.
//
//   whisper_bench [--model PATH] [--cli PATH] [--reps N]
//
// Prints: the model's load time; our pass time against audio length (1, 3, 5, 10, 20 s)
// and thread count; peak resident memory with 1, 2 and 4 passes running at once (each
// measured in a fresh child process); and, with --cli, our pass against whisper.cpp's
// own command-line example on the same model, audio and thread count, interleaved run
// by run, as a ratio of medians (the example's pass time is its total time less its
// load time, as it reports them).
//
// The model defaults to the generated tiny-shaped random model; MURRO_WHISPER_MODEL
// points at a real one on a developer machine.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "dictation/whisper_passes.h"

namespace murro {
namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

long status_kib(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
    return -1;
}

std::vector<float> speechlike(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        v[i] = (0.5f + 0.5f * std::sin(6.0f * t)) * 0.2f * std::sin(2 * 3.14159265f * 220.0f * t) +
               noise(rng);
    }
    return v;
}

void write_wav(const std::string& path, const std::vector<float>& s) {
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    const uint32_t bytes = static_cast<uint32_t>(s.size() * 2);
    out.write("RIFF", 4);
    u32(36 + bytes);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    out.write("data", 4);
    u32(bytes);
    for (float x : s) {
        const auto v = static_cast<int16_t>(std::clamp(x, -1.0f, 1.0f) * 32767.0f);
        out.write(reinterpret_cast<const char*>(&v), 2);
    }
}

// The example's pass time in ms (total less load), or a negative number. It runs as our
// pass does: greedy (its default is a beam of 5) and without timestamps. With timestamps
// on it walks the audio window by window from each segment's end timestamp, and on the
// generated model, whose segments end at once, that was 245 encoder runs over 5 s of
// audio where our single-segment pass makes one.
double run_cli(const std::string& cli, const std::string& model, const std::string& wav,
               int threads, int audio_ctx) {
    const std::string cmd = "'" + cli + "' -m '" + model + "' -f '" + wav + "' -t " +
                            std::to_string(threads) + " -l he -ac " + std::to_string(audio_ctx) +
                            " -bo 1 -bs 1 -nt -mc 0 -ng -nfa 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    std::smatch load, total;
    static const std::regex load_re("load time = +([0-9.]+) ms"),
        total_re("total time = +([0-9.]+) ms");
    if (!std::regex_search(out, load, load_re) || !std::regex_search(out, total, total_re)) {
        std::fprintf(stderr, "whisper-cli gave no timings:\n%s\n", out.c_str());
        return -1;
    }
    return std::stod(total[1]) - std::stod(load[1]);
}

// Child mode: n passes over 10 s at once; prints the peak resident memory (KiB) after
// loading and after the passes.
int rss_child(const std::string& model, int n) {
    WhisperContextCache cache;
    if (!cache.get(model)) return 1;
    const long loaded = status_kib("VmHWM:");
    const auto audio = speechlike(160000, 3);
    std::vector<std::thread> passes;
    for (int i = 0; i < n; ++i)
        passes.emplace_back(
            [&] { transcribe_whisper_with(cache, model, "he", false, true, audio, 4); });
    for (auto& t : passes) t.join();
    std::printf("%ld %ld\n", loaded, status_kib("VmHWM:"));
    return 0;
}

int run(int argc, char** argv) {
    std::string model =
        std::getenv("MURRO_WHISPER_MODEL") ? std::getenv("MURRO_WHISPER_MODEL") : MURRO_BENCH_MODEL;
    std::string cli;
    int reps = 5;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--model" && i + 1 < argc)
            model = argv[++i];
        else if (a == "--cli" && i + 1 < argc)
            cli = argv[++i];
        else if (a == "--reps" && i + 1 < argc)
            reps = std::atoi(argv[++i]);
        else if (a == "--rss-child" && i + 1 < argc)
            return rss_child(model, std::atoi(argv[++i]));
        else {
            std::fprintf(stderr, "usage: whisper_bench [--model PATH] [--cli PATH] [--reps N]\n");
            return 2;
        }
    }
    route_whisper_logging();
    std::printf("model: %s\n", model.c_str());

    std::vector<double> loads;
    for (int r = 0; r < 3; ++r) {
        const auto t = Clock::now();
        whisper_context* ctx = load_whisper_context(model);
        loads.push_back(ms_since(t));
        if (!ctx) {
            std::fprintf(stderr, "cannot load %s\n", model.c_str());
            return 1;
        }
        whisper_free(ctx);
    }
    std::printf("load: %.1f ms (median of 3)\n\n", median(loads));

    WhisperContextCache cache;
    cache.get(model);
    std::printf("pass time, median of %d (ms)\n%8s", reps, "audio");
    const unsigned cpus[] = {4, 8, 16};  // a final pass: 2, 4 and 8 threads
    for (unsigned c : cpus) std::printf(" %9s%-2d", "threads=", whisper_thread_count(true, c));
    std::printf("\n");
    for (int secs : {1, 3, 5, 10, 20}) {
        const auto audio = speechlike(static_cast<size_t>(secs) * 16000, secs);
        std::printf("%7ds", secs);
        for (unsigned c : cpus) {
            std::vector<double> t;
            for (int r = 0; r < reps; ++r) {
                const auto start = Clock::now();
                transcribe_whisper_with(cache, model, "he", false, true, audio, c);
                t.push_back(ms_since(start));
            }
            std::printf(" %11.1f", median(t));
        }
        std::printf("\n");
    }

    std::printf("\npeak resident memory (MiB): after load / with passes running\n");
    for (int n : {1, 2, 4}) {
        const std::string cmd = "'" + fs::canonical("/proc/self/exe").string() + "' --model '" +
                                model + "' --rss-child " + std::to_string(n);
        FILE* p = popen(cmd.c_str(), "r");
        long loaded = -1, peak = -1;
        if (p) {
            if (std::fscanf(p, "%ld %ld", &loaded, &peak) != 2) loaded = peak = -1;
            pclose(p);
        }
        std::printf("  %d at once: %.1f / %.1f\n", n, loaded / 1024.0, peak / 1024.0);
    }

    if (!cli.empty()) {
        const int threads = 4;
        const unsigned c = 8;  // gives 4 threads for a final pass
        for (int secs : {5, 10}) {
            const auto audio = speechlike(static_cast<size_t>(secs) * 16000, 100 + secs);
            char tmpl[] = "/tmp/murro-bench-XXXXXX.wav";
            const int fd = mkstemps(tmpl, 4);
            close(fd);
            write_wav(tmpl, audio);
            // Both read the same 16-bit samples.
            std::vector<float> same(audio.size());
            for (size_t i = 0; i < audio.size(); ++i)
                same[i] = static_cast<float>(
                              static_cast<int16_t>(std::clamp(audio[i], -1.0f, 1.0f) * 32767.0f)) /
                          32768.0f;
            std::vector<double> ours, theirs;
            for (int r = 0; r < reps; ++r) {
                const auto start = Clock::now();
                transcribe_whisper_with(cache, model, "he", false, true, same, c);
                ours.push_back(ms_since(start));
                const double t = run_cli(cli, model, tmpl, threads, whisper_audio_ctx(same.size()));
                if (t < 0) return 1;
                theirs.push_back(t);
            }
            unlink(tmpl);
            std::printf("\n%ds audio, %d threads: ours %.1f ms, whisper-cli %.1f ms, ratio %.3f\n",
                        secs, threads, median(ours), median(theirs), median(ours) / median(theirs));
        }
    }
    return 0;
}

}  // namespace
}  // namespace murro

int main(int argc, char** argv) {
    return murro::run(argc, argv);
}
