// Words into a real field, ours against plain wtype: characters lost per 1,000 and the
// time from a decided word to its arrival in the field (p50, p99), quiet and with busy
// loops on every core. Run inside headless sway by bench/typing/run.sh, which starts the
// field; the field writes its whole text to the file given here on every change.
//
//   typing_road <field file> <ours|wtype> <quiet|load> <words> [gap ms]
//   typing_road <field file> catch-up <quiet|load> <count> [gap ms]
//
// The words are typed as the session types them: one call per word, one per trailing
// space. Without a gap each word is decided as soon as the call before returned (a burst,
// faster than anyone speaks: the keyboard's bound on its rate shows); with one, a word is
// decided that long after the one before (speech gives at most a few words a second).
// A word has arrived when the field first holds as many characters as the text typed up
// to it; words after a lost key arrive late by that measure or never (those are left out
// of the times and counted in "late").
// Lost characters are those of the text typed that the final field text lacks (longest
// common subsequence, in Unicode scalar values). "call" is how long each call kept the
// caller (the session thread).
//
// "catch-up" times what every erase now waits for first: the focus watch's round trip
// on its own connection to the compositor (FocusWatch::catch_up), `count` of them, one
// per gap (20 ms at least, so the watch's reader waits for the compositor in between as
// it does between a session's erases), and how many took longer than the typing
// backend's bound on it.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/utf8.h"
#include "dictation/typing/typing.h"
#include "support/cpu_load.h"
#include "support/files.h"

namespace murro {
namespace {

using Clock = std::chrono::steady_clock;

std::u32string scalars(const std::string& s) {
    std::u32string out;
    size_t pos = 0;
    while (pos < s.size()) out += next_code_point(s, pos);
    return out;
}

size_t common_subsequence(const std::u32string& a, const std::u32string& b) {
    std::vector<size_t> row(b.size() + 1, 0), prev(b.size() + 1, 0);
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j)
            row[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], row[j - 1]);
        std::swap(row, prev);
    }
    return prev[b.size()];
}

// Every distinct text of the field, with the time it was first seen.
class FieldWatch {
  public:
    explicit FieldWatch(std::string path) : path_(std::move(path)) {
        thread_ = std::thread([this] {
            std::string last = "\x01";
            while (!stop_) {
                std::string now = test::read_file(path_);
                if (now != last) {
                    std::lock_guard lock(mutex_);
                    seen_.emplace_back(Clock::now(), count_chars(now));
                    last = std::move(now);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
    }
    ~FieldWatch() { stop(); }
    void stop() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    // The first time the field held at least `chars` characters, at or after `from`.
    std::optional<Clock::time_point> reached(size_t chars, Clock::time_point from) {
        std::lock_guard lock(mutex_);
        for (const auto& [t, n] : seen_)
            if (n >= chars) return std::max(t, from);
        return std::nullopt;
    }

  private:
    std::string path_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::pair<Clock::time_point, size_t>> seen_;
    std::thread thread_;
};

const char* const vocabulary[] = {
    "alpha",  "bravo",  "charlie", "delta", "echo",    "foxtrot",  "golf",    "hotel",
    "India,", "juliet", "kilo",    "lima",  "Mike.",   "november", "oscar",   "papa",
    "quebec", "romeo",  "sierra",  "tango", "uniform", "victor",   "whiskey", "x-ray",
    "yankee", "zulu",   "שלום",    "עולם",  "café",    "Zürich",   "naïve",   "42",
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

int catch_up_times(bool loaded, size_t count, std::chrono::milliseconds gap) {
    auto watch = open_toplevel_focus_watch();
    if (!watch) {
        std::fprintf(stderr, "typing_road: no window list (%s)\n", watch.error().message.c_str());
        return 2;
    }
    const std::chrono::milliseconds bound = TypingTimings{}.focus_catch_up;
    std::vector<double> ms;
    size_t past_bound = 0;
    {
        std::optional<test::CpuLoad> load;
        if (loaded) load.emplace();
        for (size_t i = 0; i < count; ++i) {
            std::this_thread::sleep_for(std::max(gap, std::chrono::milliseconds(20)));
            const auto t0 = Clock::now();
            const bool answered = (*watch)->catch_up(std::chrono::seconds(30));
            const auto took = Clock::now() - t0;
            if (!answered || took > bound) ++past_bound;
            ms.push_back(std::chrono::duration<double, std::milli>(took).count());
        }
    }
    std::printf(
        "catch-up %-5s round trips %4zu  ms p50 %7.3f p99 %7.3f max %7.3f  past %lld ms %zu\n",
        loaded ? "load" : "quiet", count, percentile(ms, 0.5), percentile(ms, 0.99),
        ms.empty() ? 0.0 : *std::max_element(ms.begin(), ms.end()),
        static_cast<long long>(bound.count()), past_bound);
    return 0;
}

int run(const std::string& field, const std::string& how, bool loaded, size_t words,
        std::chrono::milliseconds gap) {
    if (how == "catch-up") return catch_up_times(loaded, words, gap);
    std::atomic<bool> live{true};
    TypingDeps deps;
    deps.live = &live;
    const bool ours = how == "ours";
    // Plain wtype runs with no keyboard of ours in the seat, as it would without murro.
    std::optional<TypingBackend> backend;
    if (ours) {
        auto opened = open_typing_backend(deps);
        if (!opened || !opened->device->types_text()) {
            std::fprintf(stderr, "typing_road: no virtual keyboard of the compositor (%s)\n",
                         opened ? "it types no text" : opened.error().message.c_str());
            return 2;
        }
        backend.emplace(std::move(*opened));
    }
    ProcessRunner& runner = system_process_runner();
    const auto type = [&](const std::string& text) {
        if (ours) return void(type_text(*backend, text));
        RunOptions wtype;
        wtype.timeout = std::chrono::seconds(30);
        wtype.inherit_stdout = true;
        wtype.inherit_stderr = true;
        (void)runner.run({"wtype", "-s", "60", "-d", "6", "--", text}, wtype);
    };

    // The client takes up our keyboard before anything is measured.
    std::string want;
    if (ours) {
        want = "x";
        type(want);
        while (test::read_file(field) != want)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const size_t before = count_chars(want);

    FieldWatch watch(field);
    std::vector<std::pair<Clock::time_point, size_t>> decided;
    std::vector<double> calls;  // how long each call kept the caller (the session thread)
    {
        std::optional<test::CpuLoad> load;
        if (loaded) load.emplace();
        auto next = Clock::now();
        for (size_t i = 0; i < words; ++i) {
            const std::string word = vocabulary[i % std::size(vocabulary)];
            next += gap;
            std::this_thread::sleep_until(next);
            for (const std::string& part : {word, std::string(" ")}) {
                want += part;
                decided.emplace_back(Clock::now(), count_chars(want));
                const auto t0 = Clock::now();
                type(part);
                calls.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
            }
        }
    }
    // Whatever is still on its way arrives within this.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    watch.stop();
    const std::string got = test::read_file(field);
    if (backend) close_typing_backend(*backend);

    const auto w = scalars(want), g = scalars(got);
    const size_t kept = common_subsequence(w, g);
    const double lost_per_1000 =
        1000.0 * static_cast<double>(w.size() - kept) / static_cast<double>(w.size() - before);
    std::vector<double> ms;
    size_t late = 0;
    for (size_t i = 0; i < decided.size(); i += 2) {  // the words, not the spaces
        const auto at = watch.reached(decided[i].second, decided[i].first);
        if (!at) {
            ++late;
            continue;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(*at - decided[i].first).count());
    }
    std::printf(
        "%-6s %-5s gap %3lld ms  chars %5zu  lost/1000 %6.1f  word->field ms p50 %6.1f p99 %7.1f"
        "  late %zu  call ms p50 %5.1f\n",
        how.c_str(), loaded ? "load" : "quiet", static_cast<long long>(gap.count()),
        w.size() - before, lost_per_1000, percentile(ms, 0.5), percentile(ms, 0.99), late,
        percentile(calls, 0.5));
    return 0;
}

}  // namespace
}  // namespace murro

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr,
                     "usage: typing_road <field file> <ours|wtype|catch-up> <quiet|load> <count> "
                     "[gap ms]\n");
        return 2;
    }
    return murro::run(argv[1], argv[2], std::strcmp(argv[3], "load") == 0,
                      static_cast<size_t>(std::stoul(argv[4])),
                      std::chrono::milliseconds(argc == 6 ? std::stol(argv[5]) : 0));
}
