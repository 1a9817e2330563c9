// whisper.cpp pass benchmark.
//
//   whisper_bench [--model PATH] [--cli PATH] [--reps N]
//
// Prints: the model's load time; our pass time against audio length (1, 3, 5, 10, 20 s)
// and thread count; peak resident memory with 1, 2 and 4 passes running at once (each
// measured in a fresh child process); and, with --cli, our pass against whisper.cpp's
// own command-line example on the same model, audio and thread count, interleaved run
// by run, as a ratio of medians (the example's pass time is its total time less its
// load time, as it reports them), on 1 processor, 2 and all of them: one pass alone and
// three at once, with the stages as whisper.cpp reports them.
//
// The model defaults to the generated small-shaped random model; MURRO_WHISPER_MODEL
// points at a real one on a developer machine.
#include <sched.h>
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
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "dictation/whisper/whisper_passes.h"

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
// The stages of one run as whisper.cpp reports them (ms): encode, decode, batched
// decode, prompt; and the pass in all.
struct Stages {
    double encode = 0, decode = 0, batchd = 0, prompt = 0, pass = -1;
};

Stages run_cli_stages(const std::string& cli, const std::string& model, const std::string& wav,
                      int threads, int audio_ctx) {
    const std::string cmd = "'" + cli + "' -m '" + model + "' -f '" + wav + "' -t " +
                            std::to_string(threads) + " -l he -ac " + std::to_string(audio_ctx) +
                            " -bo 1 -bs 1 -nt -mc 0 -ng -nfa 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return Stages{};
    std::string out;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    pclose(p);
    std::smatch load, total;
    static const std::regex load_re("load time = +([0-9.]+) ms"),
        total_re("total time = +([0-9.]+) ms");
    Stages st;
    if (!std::regex_search(out, load, load_re) || !std::regex_search(out, total, total_re)) {
        std::fprintf(stderr, "whisper-cli gave no timings:\n%s\n", out.c_str());
        return st;
    }
    const auto stage = [&](const char* name) {
        std::smatch m;
        const std::regex re(std::string(name) + " time = +([0-9.]+) ms");
        return std::regex_search(out, m, re) ? std::stod(m[1]) : 0.0;
    };
    st.encode = stage("encode");
    st.decode = stage("decode");
    st.batchd = stage("batchd");
    st.prompt = stage("prompt");
    st.pass = std::stod(total[1]) - std::stod(load[1]);
    return st;
}

double run_cli(const std::string& cli, const std::string& model, const std::string& wav,
               int threads, int audio_ctx) {
    return run_cli_stages(cli, model, wav, threads, audio_ctx).pass;
}

// Our pass's stages: the same parameters on a context with its own default state, whose
// timings whisper.cpp keeps.
Stages our_stages(whisper_context* ctx, std::span<const float> audio, unsigned cpus) {
    Stages st;
    const whisper_full_params p =
        whisper_pass_params("he", false, true, audio.size(), cpus, whisper_passes_running() + 1);
    whisper_reset_timings(ctx);
    const auto start = Clock::now();
    if (whisper_full(ctx, p, audio.data(), static_cast<int>(audio.size())) != 0) return st;
    st.pass = ms_since(start);
    const whisper_timings* t = whisper_get_timings(ctx);
    st.encode = t->encode_ms;
    st.decode = t->decode_ms;
    st.batchd = t->batchd_ms;
    st.prompt = t->prompt_ms;
    return st;
}

// Restricts this process (and the example it starts) to its first n processors.
bool use_cpus(const std::vector<int>& all, size_t n) {
    cpu_set_t set;
    CPU_ZERO(&set);
    for (size_t i = 0; i < n && i < all.size(); ++i) CPU_SET(all[i], &set);
    return sched_setaffinity(0, sizeof(set), &set) == 0;
}

std::vector<int> allowed_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> out;
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return out;
    for (int c = 0; c < CPU_SETSIZE; ++c)
        if (CPU_ISSET(c, &set)) out.push_back(c);
    return out;
}

// Median wall time of `n` copies of `pass` started together.
template <class F>
double at_once(int n, int reps, F pass) {
    std::vector<double> t;
    for (int r = 0; r < reps; ++r) {
        std::vector<std::thread> threads;
        std::vector<double> each(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i)
            threads.emplace_back([&, i] {
                const auto start = Clock::now();
                pass();
                each[static_cast<size_t>(i)] = ms_since(start);
            });
        for (auto& th : threads) th.join();
        t.push_back(median(each));
    }
    return median(t);
}

// One pass alone and three at once on 1, 2 and all processors, ours against the
// example, with the stages of a pass alone.
int compare_with_cli(const std::string& cli, const std::string& model, WhisperContextCache& cache,
                     int reps) {
    const std::vector<int> all = allowed_cpus();
    const auto audio = speechlike(5 * 16000, 105);
    char tmpl[] = "/tmp/murro-bench-XXXXXX.wav";
    const int fd = mkstemps(tmpl, 4);
    close(fd);
    write_wav(tmpl, audio);
    // Both read the same 16-bit samples.
    std::vector<float> same(audio.size());
    for (size_t i = 0; i < audio.size(); ++i)
        same[i] =
            static_cast<float>(static_cast<int16_t>(std::clamp(audio[i], -1.0f, 1.0f) * 32767.0f)) /
            32768.0f;
    const int ctx_len = whisper_audio_ctx(same.size());
    whisper_context* staged =
        whisper_init_from_file_with_params(model.c_str(), whisper_load_params());
    if (!staged) return 1;

    std::printf(
        "\n5 s audio, ours against whisper-cli (same model, audio, threads; greedy, no "
        "timestamps), medians of %d (ms)\n",
        reps);
    std::printf("%5s %7s | %9s %9s %6s | %12s %12s %6s | %s\n", "cpus", "threads", "ours", "cli",
                "ratio", "ours 3 once", "cli 3 once", "x1",
                "stages ours / cli: encode decode batchd prompt");
    std::vector<size_t> counts{1, 2};
    if (all.size() > 2) counts.push_back(all.size());
    for (size_t n : counts) {
        if (!use_cpus(all, n)) return 1;
        const unsigned cpus = available_cpus();
        const int threads = whisper_thread_count(true, cpus);
        const int shared = whisper_thread_count(true, cpus, 3);
        std::vector<double> ours, theirs;
        std::vector<Stages> our_st, their_st;
        for (int r = 0; r < reps; ++r) {
            const auto start = Clock::now();
            transcribe_whisper_with(cache, model, "he", false, true, same, cpus);
            ours.push_back(ms_since(start));
            their_st.push_back(run_cli_stages(cli, model, tmpl, threads, ctx_len));
            if (their_st.back().pass < 0) return 1;
            theirs.push_back(their_st.back().pass);
            our_st.push_back(our_stages(staged, same, cpus));
        }
        const double ours3 = at_once(
            3, reps, [&] { transcribe_whisper_with(cache, model, "he", false, true, same, cpus); });
        const double theirs3 =
            at_once(3, reps, [&] { run_cli(cli, model, tmpl, shared, ctx_len); });
        const auto mid = [](const std::vector<Stages>& v, double Stages::*f) {
            std::vector<double> x;
            for (const auto& s : v) x.push_back(s.*f);
            return median(x);
        };
        std::printf(
            "%5zu %7d | %9.1f %9.1f %6.3f | %12.1f %12.1f %6.2f | %.1f %.1f %.1f %.1f / "
            "%.1f %.1f %.1f %.1f\n",
            n, threads, median(ours), median(theirs), median(ours) / median(theirs), ours3, theirs3,
            ours3 / median(ours), mid(our_st, &Stages::encode), mid(our_st, &Stages::decode),
            mid(our_st, &Stages::batchd), mid(our_st, &Stages::prompt),
            mid(their_st, &Stages::encode), mid(their_st, &Stages::decode),
            mid(their_st, &Stages::batchd), mid(their_st, &Stages::prompt));
        std::fflush(stdout);
    }
    use_cpus(all, all.size());
    whisper_free(staged);
    unlink(tmpl);
    std::printf(
        "goals: ratio <= 1.02 alone; x1 (three at once against one alone) <= 3.3 on 2 "
        "cpus\n");
    return 0;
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
    // Line by line: a long run shows its figures as they come, also when it is cut short.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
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

    if (!cli.empty()) return compare_with_cli(cli, model, cache, reps);
    return 0;
}

}  // namespace
}  // namespace murro

int main(int argc, char** argv) {
    return murro::run(argc, argv);
}
