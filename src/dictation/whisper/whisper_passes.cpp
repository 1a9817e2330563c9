#include "dictation/whisper/whisper_passes.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "common/utf8.h"
#include "models/catalogue.h"
#include "state/log.h"

namespace murro {

namespace {

// ggml's workers meet at an OpenMP barrier after every step of a pass. Unless told
// otherwise libgomp spins a long while at each one (300000 turns); on a busy machine the
// worker being waited for is not running, so the spinners eat the processors it needs:
// under load a pass of the crafted test model that takes 0.1 s took 7 to 26 s, and the
// session's texts came after the stop had given up on them. Waiting workers sleep
// instead. libgomp reads its settings from the environment while it is loaded, before
// main, from the environment the process started with (the C library sets that again
// after any change made earlier), so the process starts itself once more with the
// setting, before anything else has run. A setting of the user's own stays; where the
// new start is impossible the program runs on as it is.
void omp_workers_sleep_when_waiting(int, char** argv, char** envp) {
    size_t n = 0;
    for (; envp && envp[n]; ++n) {
        if (std::strncmp(envp[n], "OMP_WAIT_POLICY=", 16) == 0 ||
            std::strncmp(envp[n], "GOMP_SPINCOUNT=", 15) == 0)
            return;
    }
    char** env = static_cast<char**>(std::malloc((n + 2) * sizeof(char*)));
    if (!env) return;
    for (size_t i = 0; i < n; ++i) env[i] = envp[i];
    env[n] = const_cast<char*>("OMP_WAIT_POLICY=passive");
    env[n + 1] = nullptr;
    ::execve("/proc/self/exe", argv, env);
    std::free(env);
}
[[gnu::section(".preinit_array"),
  gnu::used]] void (*omp_wait_policy)(int, char**, char**) = omp_workers_sleep_when_waiting;

// whisper.cpp hands a message over in pieces (a level, then "continued" parts); a line
// is written once its newline arrives. Each thread builds its own line.
struct PendingLine {
    ggml_log_level level = GGML_LOG_LEVEL_NONE;
    std::string text;
};
thread_local PendingLine pending_line;

void on_whisper_log(ggml_log_level level, const char* text, void*) {
    if (!text) return;
    auto& line = pending_line;
    if (level != GGML_LOG_LEVEL_CONT) {
        line.level = level;
        line.text.clear();
    }
    line.text += text;
    if (line.text.empty() || line.text.back() != '\n') return;
    const bool wanted = line.level == GGML_LOG_LEVEL_WARN || line.level == GGML_LOG_LEVEL_ERROR;
    // ASCII trimming only: a message may quote bytes that are not valid UTF-8.
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    std::string_view message = line.text;
    while (!message.empty() && space(message.back())) message.remove_suffix(1);
    while (!message.empty() && space(message.front())) message.remove_prefix(1);
    if (wanted && !message.empty()) write_log_line(fmt::format("whisper: {}", message));
    line.text.clear();
}

// Frees the state on every way out of a pass.
struct StateGuard {
    whisper_state* state = nullptr;
    ~StateGuard() {
        if (state) whisper_free_state(state);
    }
};

std::atomic<unsigned>& passes_running() {
    static std::atomic<unsigned> n{0};
    return n;
}

// Counts a pass as running for its lifetime; at_once includes it.
struct RunningPass {
    unsigned at_once = ++passes_running();
    RunningPass() = default;
    RunningPass(const RunningPass&) = delete;
    RunningPass& operator=(const RunningPass&) = delete;
    ~RunningPass() { --passes_running(); }
};

std::optional<std::string> run_pass(whisper_context* ctx, const std::string& language,
                                    bool translate, bool final_pass, std::span<const float> samples,
                                    unsigned cpus) {
    StateGuard guard{whisper_init_state(ctx)};
    if (!guard.state) return std::nullopt;
    if (samples.empty()) return std::nullopt;
    const RunningPass running;
    const whisper_full_params params =
        whisper_pass_params(language, translate, final_pass, samples.size(), cpus, running.at_once);
    if (whisper_full_with_state(ctx, guard.state, params, samples.data(),
                                static_cast<int>(samples.size())) != 0) {
        return std::nullopt;
    }
    std::string joined;
    const int n = whisper_full_n_segments_from_state(guard.state);
    for (int i = 0; i < n; ++i) {
        const char* text = whisper_full_get_segment_text_from_state(guard.state, i);
        if (!text || !valid_utf8(text)) continue;
        joined += text;
    }
    std::string trimmed = trim_unicode(joined);
    if (trimmed.empty()) return std::nullopt;
    return trimmed;
}

// A model file read through stdio, with its size known up front.
class FileBytes final : public ModelBytes {
  public:
    FileBytes(FILE* f, uint64_t size) : f_(f), left_(size) {}
    bool read(void* out, size_t n) override {
        if (n > left_ || std::fread(out, 1, n, f_) != n) return false;
        left_ -= n;
        return true;
    }
    bool skip(uint64_t n) override {
        if (n > left_ || ::fseeko(f_, static_cast<off_t>(n), SEEK_CUR) != 0) return false;
        left_ -= n;
        return true;
    }
    uint64_t left() const override { return left_; }

  private:
    FILE* f_;
    uint64_t left_;
};

}  // namespace

OpenedWhisperModel open_whisper_model(const fs::path& path) {
    OpenedWhisperModel m;
    // Not blocking: opening a FIFO for reading would wait for a writer, with the cache's
    // lock held, and every later pass would wait behind it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        m.problem = fmt::format("cannot open it: {}", std::strerror(errno));
        return m;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        m.problem = "not a regular file";
        return m;
    }
    m.file.reset(::fdopen(fd, "rb"));
    if (!m.file) {
        ::close(fd);
        m.problem = "cannot read it";
        return m;
    }
    FileBytes in(m.file.get(), static_cast<uint64_t>(st.st_size));
    m.problem = whisper_model_problem(in);
    if (!m.problem && ::fseeko(m.file.get(), 0, SEEK_SET) != 0) m.problem = "cannot read it";
    return m;
}

whisper_context* load_opened_whisper_model(OpenedWhisperModel& model) {
    if (model.problem || !model.file) return nullptr;
    whisper_model_loader loader{};
    loader.context = model.file.get();
    loader.read = [](void* f, void* out, size_t n) {
        const size_t got = std::fread(out, 1, n, static_cast<FILE*>(f));
        // whisper.cpp does not look at the count: what is missing reads as zeros.
        if (got < n) std::memset(static_cast<char*>(out) + got, 0, n - got);
        return n;
    };
    loader.eof = [](void* f) { return std::feof(static_cast<FILE*>(f)) != 0; };
    loader.close = [](void*) {};
    try {
        return whisper_init_with_params_no_state(&loader, whisper_load_params());
    } catch (...) {
        return nullptr;
    }
}

std::optional<std::string> whisper_file_problem(const fs::path& path) {
    return open_whisper_model(path).problem;
}

bool whisper_file_loadable(const fs::path& path) {
    return !whisper_file_problem(path);
}

void route_whisper_logging() {
    static std::once_flag once;
    std::call_once(once, [] { whisper_log_set(on_whisper_log, nullptr); });
}

whisper_context_params whisper_load_params() {
    whisper_context_params p = whisper_context_default_params();
    p.use_gpu = false;
    p.flash_attn = false;
    p.gpu_device = 0;
    p.dtw_token_timestamps = false;
    p.dtw_aheads_preset = WHISPER_AHEADS_NONE;
    p.dtw_n_top = -1;
    p.dtw_aheads = whisper_aheads{0, nullptr};
    p.dtw_mem_size = 134217728;
    return p;
}

whisper_context* load_whisper_context(const fs::path& path) {
    route_whisper_logging();
    const std::string& name = path.native();
    // whisper.cpp takes a NUL-terminated text: a path with a NUL in it cannot be named.
    if (name.find('\0') != std::string::npos) return nullptr;
    // whisper.cpp reads the very file that was checked: a file renamed over the path
    // meanwhile (a download finishing) is neither loaded unchecked nor half-read.
    OpenedWhisperModel model = open_whisper_model(path);
    if (model.problem) {
        write_log_line(fmt::format("whisper: refusing {}: {}", name, *model.problem));
        return nullptr;
    }
    whisper_context* ctx = load_opened_whisper_model(model);
    if (!ctx) write_log_line(fmt::format("whisper: cannot load {}", name));
    return ctx;
}

WhisperContextCache::WhisperContextCache(Loader loader)
    : loader_(loader ? std::move(loader) : Loader(load_whisper_context)) {}

WhisperContextRef WhisperContextCache::get(const fs::path& path) {
    std::lock_guard lock(mu_);
    const std::string key = path.native();
    if (auto it = entries_.find(key); it != entries_.end()) return it->second;
    std::error_code ec;
    if (!fs::exists(path, ec)) return nullptr;  // not there yet: try again next time
    whisper_context* ctx = nullptr;
    try {
        ctx = loader_(path);
    } catch (...) {
        ctx = nullptr;
    }
    // Contexts live as long as the process: passes may still run while it exits.
    WhisperContextRef ref = ctx ? WhisperContextRef(ctx, [](whisper_context*) {}) : nullptr;
    entries_.emplace(key, ref);
    return ref;
}

bool WhisperContextCache::contains(const fs::path& path) {
    std::lock_guard lock(mu_);
    return entries_.contains(path.native());
}

WhisperContextCache& whisper_context_cache() {
    static WhisperContextCache* cache = new WhisperContextCache();
    return *cache;
}

WhisperContextRef get_whisper_context(const fs::path& path) {
    return whisper_context_cache().get(path);
}

unsigned available_cpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 4;
    const int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<unsigned>(n) : 4;
}

int whisper_thread_count(bool final_pass, unsigned cpus, unsigned passes_at_once) {
    const unsigned x = final_pass ? cpus / 2 : (2 * cpus / 3) / 2;
    const unsigned rule = x >= 3 ? x : 2;
    const unsigned share = std::max(1u, cpus / std::max(1u, passes_at_once));
    return static_cast<int>(std::min(rule, share));
}

unsigned whisper_passes_running() {
    return passes_running().load();
}

int whisper_audio_ctx(size_t n_samples) {
    const float a = std::ceil(static_cast<float>(n_samples) / 16000.0f / 30.0f * 1500.0f);
    if (a >= 1500.0f) return 1500;  // also keeps the conversion below in range
    const int ctx = static_cast<int>(a) + 96;
    return ctx < 256 ? 256 : ctx > 1500 ? 1500 : ctx;
}

whisper_full_params whisper_pass_params(const std::string& language, bool translate,
                                        bool final_pass, size_t n_samples, unsigned cpus,
                                        unsigned passes_at_once) {
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.greedy.best_of = 1;
    p.translate = translate;
    p.no_context = true;
    p.single_segment = true;
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    p.language = language == "auto" ? nullptr : language.c_str();
    p.n_threads = whisper_thread_count(final_pass, cpus, passes_at_once);
    p.audio_ctx = whisper_audio_ctx(n_samples);
    return p;
}

std::optional<std::string> transcribe_whisper_with(WhisperContextCache& cache,
                                                   const fs::path& model, std::string_view language,
                                                   bool translate, bool final_pass,
                                                   std::span<const float> samples, unsigned cpus) {
    route_whisper_logging();
    if (language.find('\0') != std::string_view::npos) {
        write_log_line("whisper: language code contains a NUL character — pass skipped");
        return std::nullopt;
    }
    WhisperContextRef ctx = cache.get(model);
    if (!ctx) return std::nullopt;
    try {
        return run_pass(ctx.get(), std::string(language), translate, final_pass, samples, cpus);
    } catch (...) {
        // An allocation failure inside whisper.cpp is a failed pass, not a dead session.
        return std::nullopt;
    }
}

std::optional<std::string> transcribe_whisper(const fs::path& model, std::string_view language,
                                              bool translate, bool final_pass,
                                              std::span<const float> samples) {
    return transcribe_whisper_with(whisper_context_cache(), model, language, translate, final_pass,
                                   samples);
}

fs::path whisper_model_file(bool final_pass, std::string_view language) {
    return model_path(final_pass && language == "he" ? "ggml-ivrit-turbo.bin" : "ggml-small.bin");
}

std::optional<std::string> transcribe_hebrew(bool final_pass, std::span<const float> samples) {
    return transcribe_whisper(whisper_model_file(final_pass, "he"), "he", false, final_pass,
                              samples);
}

InterimResult interim_pass(std::vector<float> samples, uint64_t utterance) {
    auto text = transcribe_hebrew(false, samples);
    return InterimResult{utterance, text.value_or("")};
}

std::string whisper_model_error(const fs::path& model) {
    return fmt::format("speech model not loaded: {}", model.string());
}

namespace {

// A pass without text because its model is unusable says so.
PassResult with_model_check(PassResult r, bool got_text, const fs::path& model) {
    if (!got_text && !get_whisper_context(model)) r.model_error = whisper_model_error(model);
    return r;
}

}  // namespace

PassResult final_pass(std::vector<float> samples, std::optional<uint64_t> target) {
    const double audio_seconds = static_cast<double>(samples.size()) / 16000.0;
    const auto start = std::chrono::steady_clock::now();
    const fs::path model = whisper_model_file(true, "he");
    auto text = transcribe_whisper(model, "he", false, true, samples);
    const double took =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    write_log_line(fmt::format("hebrew: {:.1f}s audio -> {:.2f}s correct: {}", audio_seconds, took,
                               text.value_or("")));
    return with_model_check(PassResult{target, text.value_or(""), {}}, text.has_value(), model);
}

PassResult translate_pass(std::string language, std::vector<float> samples, uint64_t segment) {
    const fs::path model = model_path("ggml-small.bin");
    auto text = transcribe_whisper(model, language, true, true, samples);
    return with_model_check(PassResult{segment, text.value_or(""), {}}, text.has_value(), model);
}

Status preload_whisper_small() {
    const fs::path model = model_path("ggml-small.bin");
    if (!get_whisper_context(model)) return fail(whisper_model_error(model));
    return {};
}

void preload_whisper_models(const fs::path& first, const fs::path& second) {
    get_whisper_context(first);
    get_whisper_context(second);
}

}  // namespace murro
