// Latency of whole dictation sessions over the real session code: session control, real
// ALSA capture through the paced test plugin, the real recogniser on a stand-in model,
// and the typing backend over stand-in programs, so wtype's own time is not counted.
//
//   bench/session/run.sh [build-dir] [minutes]   (2 cores; the tones and heavy stand-ins)
//   <build>/bin/session_bench --model DIR [--minutes 5] [--warm 3] [--no-probe]
//
// It prints, measured on the clock the capture device's start is stamped with:
// - toggle -> "starting" and toggle -> "listening" for the first session of the process
//   (model cold) and the following ones (warm), the microphone probe included;
//   stop -> "idle"; stop -> the session thread done (tail recognised, WAV written);
// - over one long paced session: speech end -> committed text (beyond the 0.7 s of
//   silence that ends an utterance), last spoken chunk -> last partial typed, the
//   recogniser's real-time factor, the audio queue depth and how late chunks were taken.
#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "dictation/dictation_state.h"
#include "dictation/probe.h"
#include "dictation/session.h"
#include "dictation/session_wav.h"
#include "dictation/typing.h"
#include "support/recording_app.h"
#include "support/tone_recording.h"
#include "support/typing_replayer.h"

namespace murro {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Recording;
using test::ToneWord;

// Converts a clock duration to fractional milliseconds, the unit of most printed figures.
double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Order statistics of one sample set; with no samples n stays 0 and every figure stays 0.
struct Summary {
    size_t n = 0;
    double p50 = 0, p90 = 0, p99 = 0, max = 0, mean = 0;
};

// Takes the samples by value, so the sort leaves the caller's vector untouched.
Summary summarise(std::vector<double> v) {
    Summary s;
    s.n = v.size();
    if (v.empty()) return s;
    std::sort(v.begin(), v.end());
    // Picks the element at floor(q × n), capped at the last index. With 10 samples, p50 is index
    // 5, p90 is index 9, and p99 is also index 9 because 9.9 rounds down.
    auto at = [&](double q) {
        return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))];
    };
    s.p50 = at(0.5);
    s.p90 = at(0.9);
    s.p99 = at(0.99);
    s.max = v.back();
    double sum = 0;
    for (double x : v) sum += x;
    s.mean = sum / static_cast<double>(v.size());
    return s;
}

// Prints one aligned row; a summary without samples says so instead of printing zeros.
void print(const char* what, const Summary& s, const char* unit) {
    if (s.n == 0) {
        std::printf("%-44s  no samples\n", what);
        return;
    }
    std::printf("%-44s  n=%-5zu p50 %8.3f  p90 %8.3f  p99 %8.3f  max %8.3f  mean %8.3f %s\n", what,
                s.n, s.p50, s.p90, s.p99, s.max, s.mean, unit);
}

// The session loop's view: audio taken (with the queue behind it) and recogniser times.
class Timeline final : public SessionObserver {
  public:
    // One chunk taken by the session loop: when it was taken, the running sample total up to and
    // including it, and how many chunks were still queued behind it.
    struct Taken {
        Clock::time_point at;
        uint64_t samples_so_far;
        size_t queued;
    };
    // Called from the session's thread while the bench thread may read, hence the lock. The
    // running total turns per-chunk sizes into each chunk's end position in the audio.
    void audio_taken(size_t samples, size_t still_queued) override {
        std::lock_guard lock(mu_);
        total_ += samples;
        taken_.push_back({Clock::now(), total_, still_queued});
    }
    void recognised(std::chrono::nanoseconds took) override {
        std::lock_guard lock(mu_);
        recognised_.push_back(took);
    }
    // Resets the total as well, so positions in the long session count from its own first chunk.
    void clear() {
        std::lock_guard lock(mu_);
        taken_.clear();
        recognised_.clear();
        total_ = 0;
    }
    // Returns a copy made under the lock, so the caller can walk it while the session still
    // appends.
    std::vector<Taken> taken() const {
        std::lock_guard lock(mu_);
        return taken_;
    }
    std::vector<std::chrono::nanoseconds> recognised() const {
        std::lock_guard lock(mu_);
        return recognised_;
    }

  private:
    mutable std::mutex mu_;
    uint64_t total_ = 0;
    std::vector<Taken> taken_;
    std::vector<std::chrono::nanoseconds> recognised_;
};

// The typing programs: they succeed at once, and each wtype run is stamped.
class TimedRunner final : public ProcessRunner {
  public:
    // wl-paste is scripted to print an empty string.
    explicit TimedRunner(test::TypingJournal& journal) : inner_(journal) {
        inner_.set("wl-paste", test::prints(""));
    }
    std::expected<ProcessOutcome, StartFailure> run(const std::vector<std::string>& argv,
                                                    const RunOptions& options) override {
        // Only wtype runs are stamped, with their last argument recorded as the typed text. Every
        // run is then passed on to the scripted runner.
        if (!argv.empty() && argv[0] == "wtype") {
            std::lock_guard lock(mu_);
            typed_.push_back({Clock::now(), argv.back()});
        }
        return inner_.run(argv, options);
    }
    struct Typed {
        Clock::time_point at;
        std::string text;
    };
    std::vector<Typed> typed() const {
        std::lock_guard lock(mu_);
        return typed_;
    }
    void clear() {
        std::lock_guard lock(mu_);
        typed_.clear();
    }

  private:
    test::ScriptedRunner inner_;
    mutable std::mutex mu_;
    std::vector<Typed> typed_;
};

// Stamps each "dictation" state when the main loop delivers it, as the pages get it.
class TimedApp final : public host::App {
  public:
    // Events other than "dictation" are dropped. The stamp is taken inside the posted function, so
    // it marks delivery by the main loop; if posting fails, the function runs here at once.
    void emit(std::string_view event, std::string payload) override {
        if (event != "dictation") return;
        auto fn = [this, payload = std::move(payload)] {
            const auto at = Clock::now();
            // Adding 9, the length of "state":", skips to the value, which ends at the next quote;
            // a payload holding "state":"idle" records idle.
            const size_t from = payload.find("\"state\":\"") + 9;
            std::lock_guard lock(mu_);
            states_.push_back({at, payload.substr(from, payload.find('"', from) - from)});
        };
        if (!host::post_to_main(fn)) fn();
    }
    void request_exit(int) override {}
    // Only the indicator window exists. The other window calls do nothing, and the size and
    // monitor queries return fixed values.
    bool has_window(std::string_view label) override { return label == "indicator"; }
    void center(std::string_view) override {}
    void show(std::string_view) override {}
    void hide(std::string_view) override {}
    void minimize(std::string_view) override {}
    void unminimize(std::string_view) override {}
    void set_focus(std::string_view) override {}
    void set_always_on_top(std::string_view, bool) override {}
    void set_size(std::string_view, host::Size) override {}
    void set_position(std::string_view, int, int) override {}
    void set_ignore_pointer(std::string_view, bool) override {}
    std::optional<host::Size> outer_size(std::string_view) override { return host::Size{76, 40}; }
    std::optional<host::Monitor> primary_monitor() override {
        return host::Monitor{"bench", 0, 0, 1920, 1080, 1.0};
    }

    // When `state` was first delivered at or after `since`.
    std::optional<Clock::time_point> when(const std::string& state, Clock::time_point since) {
        std::lock_guard lock(mu_);
        // States are kept in delivery order, so the first match is the earliest delivery at or
        // after since.
        for (const auto& [at, s] : states_)
            if (s == state && at >= since) return at;
        return std::nullopt;
    }

  private:
    std::mutex mu_;
    std::vector<std::pair<Clock::time_point, std::string>> states_;
};

// Polls every 2 ms and returns false when a check after the limit still finds done false. A time
// read right after it can be up to one poll late.
bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > deadline) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// 16 kHz mono 16-bit, as the capture device is configured to play it.
void write_wav(const fs::path& p, const std::vector<int16_t>& samples) {
    // The wav_header output is followed by the raw samples, two bytes each.
    std::ofstream out(p, std::ios::binary);
    out << wav_header(samples.size());
    out.write(reinterpret_cast<const char*>(samples.data()),
              static_cast<std::streamsize>(samples.size() * 2));
}

// Speech-like traffic for the long session: utterances of one to four words with pauses
// of 0.3 to 2.5 s beyond the quiet that ends them, repeatable.
Recording paced_recording(double minutes, size_t& utterances) {
    // One second of silence leads in, and the fixed seed makes the sequence the same on every run.
    Recording r;
    r.silence(16000);
    std::mt19937 rng(20261214);
    // Pause is in tenths of a second: 3 to 25 times 1600 samples at 16 kHz gives 0.3 to 2.5 s.
    std::uniform_int_distribution<int> words(1, 4), word(0, 2), pause(3, 25);
    const auto total = static_cast<size_t>(minutes * 60 * 16000);
    utterances = 0;
    // A new utterance starts only while more than 5 s of the planned length remains. Silence then
    // pads to the exact total; for 5 minutes that is 4800000 samples.
    while (r.size() + 16000 * 5 < total) {
        std::vector<ToneWord> u;
        for (int i = words(rng); i > 0; --i) u.push_back(static_cast<ToneWord>(word(rng)));
        r.utterance(u);
        r.silence(static_cast<size_t>(pause(rng)) * 1600);
        ++utterances;
    }
    r.silence(total - r.size());
    return r;
}

// Counts the CPUs this process may run on, or returns 0 if the mask cannot be read.
int affinity_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    return ::sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 0;
}

std::string load_average() {
    std::string s;
    std::getline(std::ifstream("/proc/loadavg"), s);
    // Keeps the text before the third space, which is the three load averages: "0.50 0.40 0.30
    // 1/200 999" gives "0.50 0.40 0.30".
    return s.substr(0, s.find(' ', s.find(' ', s.find(' ') + 1) + 1));
}

// The capture reports lost audio on standard error; the bench counts those lines.
class StderrCounter {
  public:
    // Flushes first so earlier output stays where it was, then saves fd 2 and points it at the
    // file. If the file cannot be opened, stderr is left alone.
    explicit StderrCounter(const fs::path& file) : file_(file) {
        std::fflush(stderr);
        saved_ = ::dup(2);
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::dup2(fd, 2);
            ::close(fd);
        }
    }
    ~StderrCounter() { restore(); }
    // Restores stderr before reading, which also flushes buffered output into the file, then
    // counts the lines that contain needle.
    size_t count(const std::string& needle) {
        restore();
        std::ifstream in(file_);
        size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
        return n;
    }

  private:
    void restore() {
        // After the first call saved_ is -1, so the destructor following count does nothing.
        if (saved_ < 0) return;
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        saved_ = -1;
    }
    fs::path file_;
    int saved_ = -1;
};

struct Options {
    fs::path model;
    double minutes = 5;
    int warm = 3;
    bool probe = true;
};

int run(const Options& o) {
    char tmpl[] = "/tmp/murro-session-bench-XXXXXX";
    // A fresh HOME holds the ALSA configuration, the input WAV and the start stamp. The XDG
    // variables are cleared so that nothing resolves outside it.
    const fs::path home = ::mkdtemp(tmpl);
    ::setenv("HOME", home.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("XDG_DATA_HOME");
    const fs::path wav = home / "in.wav", stamp = home / "started";
    // The default device is the test plugin playing in.wav as 16 kHz mono S16_LE, paced, with
    // silence after the end, and writing its start time to the stamp file.
    std::ofstream(home / ".asoundrc")
        << "pcm_type.murrotest { lib \"" MURRO_TEST_PCM_PLUGIN "\" }\n"
        << "pcm.!default { type murrotest file \"" << wav.string()
        << "\" format \"S16_LE\" channels 1 rate 16000 pace true end \"silence\" stamp \""
        << stamp.string() << "\" }\n";
    // Drops ALSA's cached global configuration, so the next open reads the .asoundrc just written.
    snd_config_update_free_global();

    test::TestMainLoop loop;
    TimedApp app;
    test::TypingJournal journal;
    TimedRunner runner(journal);
    Timeline timeline;
    DictationHooks hooks;
    // With --no-probe, the probe is replaced by one that always succeeds, which removes its child
    // process from the start times.
    hooks.models_installed = [] { return true; };
    if (o.probe) {
        hooks.probe_microphone = [] { return probe_microphone(MURRO_EXECUTABLE); };
    } else {
        hooks.probe_microphone = []() -> Status { return {}; };
    }
    hooks.env.model_dir = o.model;
    hooks.env.observer = &timeline;
    hooks.env.typing = [&] { return test::recording_typing_deps(journal, runner, caret_ok()); };
    DictationState state(std::move(hooks));
    // The short and long runs both wait on this: a session has fully ended when the core counts no
    // live threads.
    auto sessions_done = [&] { return state.core()->live_threads.load() == 0; };

    std::printf("model %s, %d CPUs for this process, load average %s\n", o.model.c_str(),
                affinity_cpus(), load_average().c_str());
    // From here on, standard error goes to the file until the overrun count below reads it.
    StderrCounter capture_errors(home / "stderr.txt");

    // Start and stop: the first session loads the model (cold), the others find it.
    std::vector<double> warm_starting, warm_listening, to_idle, to_done;
    // Four seconds of zeros are enough for the short sessions, which are stopped after 300 ms.
    std::vector<int16_t> quiet(16000 * 4, 0);
    write_wav(wav, quiet);
    // Runs warm + 1 sessions. The first loads the model and is printed on its own; the rest feed
    // the warm summaries, so --warm 3 gives one cold and three warm samples. Every session feeds
    // the stop figures.
    for (int i = 0; i <= o.warm; ++i) {
        const auto t0 = Clock::now();
        toggle_dictation(state, app);
        std::optional<Clock::time_point> listening;
        if (!wait_until([&] { return (listening = app.when("listening", t0)).has_value(); },
                        300s)) {
            std::fprintf(stderr, "no \"listening\" (session %d)\n", i);
            return 1;
        }
        const double starting = ms(*app.when("starting", t0) - t0);
        const double listen = ms(*listening - t0);
        if (i == 0) {
            std::printf("%-44s  %8.2f ms\n", "toggle -> \"starting\" (model cold)", starting);
            std::printf("%-44s  %8.2f ms\n", "toggle -> \"listening\" (model cold)", listen);
        } else {
            warm_starting.push_back(starting);
            warm_listening.push_back(listen);
        }
        std::this_thread::sleep_for(300ms);
        const auto t1 = Clock::now();
        toggle_dictation(state, app);
        if (!wait_until([&] { return app.when("idle", t1).has_value(); }, 30s) ||
            !wait_until(sessions_done, 120s)) {
            std::fprintf(stderr, "the session did not end\n");
            return 1;
        }
        to_idle.push_back(ms(*app.when("idle", t1) - t1));
        // Read on return from the wait, so it includes up to one 2 ms poll.
        to_done.push_back(ms(Clock::now() - t1));
    }
    print("toggle -> \"starting\" (model warm)", summarise(warm_starting), "ms");
    print("toggle -> \"listening\" (model warm)", summarise(warm_listening), "ms");
    print("stop -> \"idle\"", summarise(to_idle), "ms");
    print("stop -> session done (short session)", summarise(to_done), "ms");

    // The long paced session.
    size_t planned = 0;
    const Recording r = paced_recording(o.minutes, planned);
    write_wav(wav, r.samples());
    // Drops the short sessions' chunks and wtype runs, so the analysis sees only the long session.
    timeline.clear();
    runner.clear();
    const auto t0 = Clock::now();
    toggle_dictation(state, app);
    if (!wait_until([&] { return app.when("listening", t0).has_value(); }, 300s)) return 1;
    long long started_ns = 0;
    // The stamp holds the capture start in nanoseconds on this Clock, so it converts directly into
    // a time point comparable with every other stamp.
    std::ifstream(stamp) >> started_ns;
    const Clock::time_point started{std::chrono::nanoseconds(started_ns)};
    // At 16 kHz each sample lasts 62500 ns, so the audio ends samples × 62500 ns after the start;
    // 4800000 samples end 300 s later.
    const auto audio_end = started + std::chrono::nanoseconds(r.size() * 62500);
    // The extra 500 ms lets the last chunks reach the loop before the stop.
    std::this_thread::sleep_until(audio_end + 500ms);
    const auto t_stop = Clock::now();
    toggle_dictation(state, app);
    if (!wait_until(sessions_done, 300s)) return 1;
    const double stop_to_done = ms(Clock::now() - t_stop);

    const auto taken = timeline.taken();
    const auto typed = runner.typed();
    // A chunk is due once its last sample has played: a running total of 16000 samples makes it
    // due 1 s after the start.
    auto due = [&](const Timeline::Taken& t) {
        return started + std::chrono::nanoseconds(t.samples_so_far * 62500);
    };
    // The chunk whose processing typed something: the last one taken before it.
    auto trigger = [&](Clock::time_point at) -> const Timeline::Taken* {
        // taken is in time order, so the walk stops at the first chunk taken after at.
        const Timeline::Taken* last = nullptr;
        for (const auto& t : taken) {
            if (t.at > at) break;
            last = &t;
        }
        return last;
    };
    std::vector<double> commit, partial, lag, depth, rtf;
    const TimedRunner::Typed* last_partial = nullptr;
    for (const auto& w : typed) {
        // Only text typed before the stop counts, and text typed before any chunk was taken is
        // skipped.
        if (w.at >= t_stop) break;
        const auto* t = trigger(w.at);
        if (!t) continue;
        // A single space typed marks a commit, timed from the due time of the chunk that triggered
        // it. The last other text typed before it is the utterance's last partial, counted only
        // when a different chunk triggered it.
        if (w.text == " ") {
            commit.push_back(ms(w.at - due(*t)));
            if (last_partial) {
                if (const auto* pt = trigger(last_partial->at); pt && pt != t)
                    partial.push_back(ms(last_partial->at - due(*pt)));
            }
            last_partial = nullptr;
        } else {
            last_partial = &w;
        }
    }
    for (const auto& t : taken) {
        // Lag is how long after becoming due each chunk was taken; every taken chunk also adds one
        // queue depth.
        lag.push_back(ms(t.at - due(t)));
        depth.push_back(static_cast<double>(t.queued));
    }
    for (const auto d : timeline.recognised()) rtf.push_back(ms(d) / 560.0);

    // Minutes are samples / 16000 / 60; committed counts the spaces typed, to set against the
    // utterances planned.
    std::printf("\npaced session: %.1f min of audio, %zu utterances spoken, %zu committed\n",
                static_cast<double>(r.size()) / 16000 / 60, planned, commit.size());
    // Lost audio shifts every later chunk's due time: the lag figures count it as late.
    std::printf("capture overruns (audio lost) in the whole run: %zu; load average now %s\n",
                capture_errors.count("input overrun"), load_average().c_str());
    print("speech end + 0.7 s silence -> committed text", summarise(commit), "ms");
    print("last spoken chunk -> last partial typed", summarise(partial), "ms");
    print("recogniser real-time factor", summarise(rtf), "");
    print("audio queue depth when a chunk is taken", summarise(depth), "chunks");
    print("capture chunk available -> taken by the loop", summarise(lag), "ms");
    std::printf("%-44s  %8.2f ms\n", "stop -> session done (long session)", stop_to_done);
    // Deletes the temporary HOME with its WAV, stamp and captured stderr.
    fs::remove_all(home);
    return 0;
}

}  // namespace
}  // namespace murro

int main(int argc, char** argv) {
    murro::Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // Consumes the next argument when there is one; otherwise it yields an empty string, which
        // atof and atoi read as 0.
        auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
        if (a == "--model") {
            o.model = value();
        } else if (a == "--minutes") {
            o.minutes = std::atof(value().c_str());
        } else if (a == "--warm") {
            o.warm = std::atoi(value().c_str());
        } else if (a == "--no-probe") {
            o.probe = false;
        } else {
            // Any other argument prints the usage and exits with status 2.
            std::fprintf(stderr, "usage: %s --model DIR [--minutes M] [--warm N] [--no-probe]\n",
                         argv[0]);
            return 2;
        }
    }
    // A missing or zero --minutes value is rejected here, as is a missing model.
    if (o.model.empty() || o.minutes <= 0) {
        std::fprintf(stderr, "a model directory and a positive length are needed\n");
        return 2;
    }
    return murro::run(o);
}
