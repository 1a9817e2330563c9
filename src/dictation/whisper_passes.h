#pragma once
// whisper.cpp passes: Hebrew recognition and translation into English, on the CPU.
//
// Loaded models live in one process-wide cache, one context per model file, never
// freed: a pass still running when the process exits cannot find its model gone. Any
// number of passes may run at once on one context; each creates and frees its own
// whisper.cpp state. The cache's lock is held while a model loads, so a second caller
// waits for that load instead of loading the file twice.
//
// A pass never throws and never blocks on anything but whisper.cpp itself: every
// failure (no model, no state, a failed run, no audio, no text) is "no text".
#include <whisper.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "dictation/whisper_model_check.h"
#include "host/channel.h"

namespace murro {

namespace fs = std::filesystem;

// What a final or translate pass sends back to the session loop.
struct PassResult {
    // Final pass: the segment its utterance's interim text became, if any was typed.
    // Translate pass: the segment to replace.
    std::optional<uint64_t> target;
    std::string text;  // trimmed; empty when whisper.cpp gave nothing
    // Set when the pass had no model to run (missing, refused or failed to load): the
    // text that ends the session.
    std::string model_error;
};

// What an interim pass sends back to the Hebrew session loop.
struct InterimResult {
    uint64_t utterance = 0;  // the utterance the pass was started for
    std::string text;        // trimmed; empty when whisper.cpp gave nothing
};

// A shared reference to a cached context. The context is never freed.
using WhisperContextRef = std::shared_ptr<whisper_context>;

// A model file opened once and checked, kept open so that whisper.cpp loads the bytes
// that were checked, whatever happens to the path meanwhile.
struct OpenedWhisperModel {
    std::unique_ptr<FILE, int (*)(FILE*)> file{nullptr, &std::fclose};
    std::optional<std::string> problem;  // why it must not be loaded, or none
};
OpenedWhisperModel open_whisper_model(const fs::path& path);
// whisper.cpp's load of an accepted file, from its start; null when refused or failed.
whisper_context* load_opened_whisper_model(OpenedWhisperModel& model);

// Why the file cannot be handed to whisper.cpp safely (not a regular file, a header
// outside what whisper.cpp loads, parts missing from the file), or none.
std::optional<std::string> whisper_file_problem(const fs::path& path);
bool whisper_file_loadable(const fs::path& path);

class WhisperContextCache {
  public:
    // Loads one model file; null on failure. The default calls whisper.cpp.
    using Loader = std::function<whisper_context*(const fs::path&)>;

    explicit WhisperContextCache(Loader loader = {});

    // The context for the file, loading it on the first request. None when the load
    // failed, now or earlier. A file that exists and fails to load is not tried again;
    // a file that does not exist yet is not remembered as failed, so a model downloaded
    // while the program runs loads on the next request.
    WhisperContextRef get(const fs::path& path);

    // Whether the file has an entry (loaded or failed), without loading anything.
    bool contains(const fs::path& path);

  private:
    Loader loader_;
    std::mutex mu_;
    std::map<std::string, WhisperContextRef> entries_;  // null: the load failed
};

// The parameters of every load: CPU only, no flash attention, no DTW timestamps.
whisper_context_params whisper_load_params();

// Loads with whisper_load_params(); null on failure (exceptions included).
whisper_context* load_whisper_context(const fs::path& path);

// The process-wide cache (created on first use, never destroyed).
WhisperContextCache& whisper_context_cache();
WhisperContextRef get_whisper_context(const fs::path& path);

// Processors this process may run on (its affinity mask), or 4 when unknown.
unsigned available_cpus();

// floor(P/2) for a final pass, floor(floor(2P/3)/2) otherwise; at least 3, else 2; but
// never more than this pass's share of the processors when `passes_at_once` passes run
// (this one included), and so 1 on one processor: more workers than processors only
// wait for each other.
int whisper_thread_count(bool final_pass, unsigned cpus, unsigned passes_at_once = 1);

// Passes running in the process at this moment.
unsigned whisper_passes_running();

// ceil(n / 16000 / 30 * 1500) in single precision, plus 96, kept within 256..1500.
int whisper_audio_ctx(size_t n_samples);

// The full parameters of one pass. `language` must outlive their use; "auto" (exactly)
// leaves the language to whisper.cpp's detection.
whisper_full_params whisper_pass_params(const std::string& language, bool translate,
                                        bool final_pass, size_t n_samples, unsigned cpus,
                                        unsigned passes_at_once = 1);

// One recognition of 16 kHz mono samples with a model of the given cache: the
// segments' texts joined and trimmed, or none.
std::optional<std::string> transcribe_whisper_with(WhisperContextCache& cache,
                                                   const fs::path& model, std::string_view language,
                                                   bool translate, bool final_pass,
                                                   std::span<const float> samples,
                                                   unsigned cpus = available_cpus());

// The same with the process-wide cache.
std::optional<std::string> transcribe_whisper(const fs::path& model, std::string_view language,
                                              bool translate, bool final_pass,
                                              std::span<const float> samples);

// models/ggml-ivrit-turbo.bin for a final pass in exactly "he", else models/ggml-small.bin.
fs::path whisper_model_file(bool final_pass, std::string_view language);

std::optional<std::string> transcribe_hebrew(bool final_pass, std::span<const float> samples);

// The work of each pass, returning its message: the interim pass (no log line), the final
// pass (logs "hebrew: ..."), the translate pass over ggml-small.bin (no log line).
InterimResult interim_pass(std::vector<float> samples, uint64_t utterance);
PassResult final_pass(std::vector<float> samples, std::optional<uint64_t> target);
PassResult translate_pass(std::string language, std::vector<float> samples, uint64_t segment);

// The session's error text for a model file that cannot be used.
std::string whisper_model_error(const fs::path& model);

// Warms the cache: ggml-small.bin (an error naming the file when it cannot be loaded);
// and the start-up thread's two files in order.
Status preload_whisper_small();
void preload_whisper_models(const fs::path& first, const fs::path& second);

// Routes whisper.cpp's and ggml's own messages, warnings and errors only, to our log
// (nothing to standard error). Called by every entry point above; idempotent.
void route_whisper_logging();

}  // namespace murro
