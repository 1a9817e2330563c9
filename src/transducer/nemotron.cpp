/*
 * Loads a streaming speech transducer from a model directory and runs it one audio chunk at a
 * time. Loading reads the tokenizer vocabulary, opens the encoder and decoder-joint ONNX sessions,
 * and takes cache shapes from the encoder's declared inputs; the result is made once per process
 * and shared. A stream from create_transducer_stream carries zeroed caches, decoder states and an
 * audio buffer. Each transcribe_chunk call appends samples, builds a log-mel chunk with left
 * context, runs the encoder under the session mutex, keeps the returned caches for the next call,
 * greedily decodes the new frames and returns their text.
 */
#include "transducer/nemotron.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "state/log.h"
#include "transducer/target_languages.h"
#include "transducer/tokenizer.h"

namespace murro {

namespace fs = std::filesystem;

std::string fmt_asr_error(const AsrError& e) {
    switch (e.kind) {
        case AsrErrorKind::OnnxRuntime:
            return fmt::format("ONNX Runtime error: {}", e.message);
        case AsrErrorKind::Model:
            return fmt::format("Model error: {}", e.message);
        case AsrErrorKind::Tokenizer:
            return fmt::format("Tokenizer error: {}", e.message);
        case AsrErrorKind::Config:
            return fmt::format("Config error: {}", e.message);
    }
    // Reached only for a kind value outside the listed cases; the message then goes out without a
    // prefix.
    return e.message;
}

namespace {

// Reads the whole file into memory in 64 KiB reads; an empty file gives an empty vector rather
// than an error.
AsrResult<std::vector<uint8_t>> read_tokenizer_file(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return asr_fail(AsrError::tokenizer(
            fmt::format("Failed to open tokenizer.model: {}", std::strerror(errno))));
    std::vector<uint8_t> bytes;
    uint8_t buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        // A read cut short by a signal is retried rather than reported.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // errno is saved before close, which may overwrite it, so the message names the read's
            // own error.
            const int err = errno;
            ::close(fd);
            return asr_fail(AsrError::tokenizer(
                fmt::format("Failed to read tokenizer.model: {}", std::strerror(err))));
        }
        if (n == 0) break;
        bytes.insert(bytes.end(), buf, buf + n);
    }
    ::close(fd);
    return bytes;
}

// Past this a cache input is not a model of this family but a request for gigabytes.
constexpr int64_t kMaxCacheElements = int64_t{1} << 28;

// Steps run cheapest first: the tokenizer and file checks fail before any session is built, and
// each session goes into `locked` as soon as it exists, so an early return leaves it with the
// TransducerSessions that holds it.
AsrResult<std::shared_ptr<const TransducerModel>> load_impl(const fs::path& dir) {
    auto bytes = read_tokenizer_file(dir / "tokenizer.model");
    if (!bytes) return asr_fail(bytes.error());
    auto vocabulary = read_vocabulary(*bytes);
    if (!vocabulary) return asr_fail(vocabulary.error());

    // Loads run on detached threads (the preload): every check here is of the kind that
    // reports instead of throwing.
    for (const char* name : {"encoder.onnx", "decoder_joint.onnx"}) {
        std::error_code ec;
        const bool present = fs::exists(dir / name, ec);
        if (ec)
            return asr_fail(AsrError::config(
                fmt::format("Cannot read {} in {}: {}", name, dir.string(), ec.message())));
        if (!present)
            return asr_fail(AsrError::config(fmt::format("Missing {} in {}", name, dir.string())));
    }

    auto api = ort_api();
    if (!api) return asr_fail(api.error());
    auto locked = std::make_shared<LockedSessions>();
    locked->sessions.api = *api;
    const SessionSettings settings;
    auto encoder = create_session(dir / "encoder.onnx", settings);
    if (!encoder) return asr_fail(encoder.error());
    locked->sessions.encoder = *encoder;
    auto decoder = create_session(dir / "decoder_joint.onnx", settings);
    if (!decoder) return asr_fail(decoder.error());
    locked->sessions.decoder_joint = *decoder;

    auto model = std::make_shared<TransducerModel>();
    auto inputs = session_inputs(*api, *encoder);
    if (!inputs) return asr_fail(inputs.error());
    if (auto r = apply_encoder_inputs(*model, *inputs); !r) return asr_fail(r.error());

    model->mel_filterbank = std::make_shared<const MelMatrix>(build_mel_filterbank());
    std::vector<int64_t> tags;
    // Only multilingual models collect language tag ids; for the others the list stays empty and
    // tokens_to_text filters nothing.
    if (model->multilingual) {
        for (size_t i = 0; i < vocabulary->size(); ++i)
            if (is_language_tag_piece((*vocabulary)[i])) tags.push_back(static_cast<int64_t>(i));
    }
    model->vocab_size = vocabulary->size();
    // The blank token is one past the last vocabulary piece, so the joint's scores have vocab_size
    // + 1 entries; tokens_to_text skips any id at or above vocab_size, so blank is never printed.
    model->blank_id = vocabulary->size();
    model->language_tag_ids = std::make_shared<const std::vector<int64_t>>(std::move(tags));
    model->vocabulary = std::make_shared<const std::vector<std::string>>(std::move(*vocabulary));
    model->sessions = std::move(locked);
    return model;
}

}  // namespace

// The fixed values below hold for any cache input that is absent, not a tensor or not rank 4; the
// encoder's inputs only override them.
AsrResult<void> apply_encoder_inputs(TransducerModel& model,
                                     std::span<const EncoderInputInfo> inputs) {
    model.layers = 24;
    model.model_width = 1024;
    model.channel_cache_len = 70;
    model.time_cache_len = 8;
    model.multilingual = false;
    // Multiplies just the dimensions that will be read into sizes, rejecting symbolic ones and
    // products above kMaxCacheElements (2^28, about 268 million).
    auto check = [](const EncoderInputInfo& in,
                    std::initializer_list<size_t> read) -> AsrResult<void> {
        int64_t elements = 1;
        for (size_t i : read) {
            const int64_t d = in.dims[i];
            // A symbolic dimension comes back as -1; taken as a size it would ask for
            // an allocation of 2^64 bytes.
            if (d < 0)
                return asr_fail(
                    AsrError::config(fmt::format("encoder input {} has a symbolic dimension {}; "
                                                 "only fixed cache shapes are supported",
                                                 in.name, i)));
            // The product saturates at kMaxCacheElements + 1 instead of overflowing: the division
            // tests whether one more factor would pass the limit. With the defaults 24, 70 and
            // 1024 the product is 1,720,320, well under 2^28; a zero dimension makes the whole
            // count zero.
            elements =
                d == 0 ? 0
                       : (elements > kMaxCacheElements / d ? kMaxCacheElements + 1 : elements * d);
        }
        if (elements > kMaxCacheElements)
            return asr_fail(
                AsrError::config(fmt::format("encoder input {} is too large", in.name)));
        return {};
    };
    bool have_time = false;
    for (const auto& in : inputs) {
        // Declaring a prompt_index input is what marks the model as multilingual.
        if (in.name == "prompt_index") {
            model.multilingual = true;
            continue;
        }
        if (!in.is_tensor || in.dims.size() != 4) continue;
        if (in.name == "cache_last_time") {
            if (auto r = check(in, {3}); !r) return r;
            model.time_cache_len = static_cast<uint64_t>(in.dims[3]);
            have_time = true;
        } else if (in.name == "cache_last_channel") {
            if (auto r = check(in, {0, 2, 3}); !r) return r;
            model.layers = static_cast<uint64_t>(in.dims[0]);
            model.channel_cache_len = static_cast<uint64_t>(in.dims[2]);
            model.model_width = static_cast<uint64_t>(in.dims[3]);
        }
    }
    // The time cache is allocated as [layers, 1, width, time_cache_len]: bound it too.
    const uint64_t time_elements = model.layers * model.model_width;
    if (have_time && model.time_cache_len > 0 &&
        time_elements > static_cast<uint64_t>(kMaxCacheElements) / model.time_cache_len)
        return asr_fail(AsrError::config("encoder input cache_last_time is too large"));
    return {};
}

AsrResult<std::shared_ptr<const TransducerModel>> load_transducer_model(const fs::path& dir) {
    // The elapsed time is split into whole seconds and the nanosecond remainder before conversion,
    // so a float does not lose the fraction of a long load.
    const auto start = std::chrono::steady_clock::now();
    auto model = load_impl(dir);
    if (!model) {
        write_log_line(fmt::format("nemotron load FAILED: {}", fmt_asr_error(model.error())));
        return model;
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - secs);
    const float seconds =
        static_cast<float>(secs.count()) + static_cast<float>(nanos.count()) / 1e9f;
    write_log_line(fmt::format("nemotron loaded in {:.1f}s", seconds));
    return model;
}

// Only the first call's directory is loaded; later calls get that same result whatever path they
// pass, and callers arriving during the load wait for it. A failed load is kept as nullopt and
// never retried.
std::optional<std::shared_ptr<const TransducerModel>> transducer_model(const fs::path& dir) {
    static std::once_flag once;
    // Never destroyed: a preload thread still loading at exit must find it intact.
    static std::optional<std::shared_ptr<const TransducerModel>>* cell = nullptr;
    // The lambda runs once; if it throws, call_once lets the next caller try again, but the loader
    // reports failures as values.
    std::call_once(once, [&dir] {
        auto loaded = load_transducer_model(dir);
        cell = new std::optional<std::shared_ptr<const TransducerModel>>(
            loaded ? std::optional(*loaded) : std::nullopt);
    });
    return *cell;
}

void preload_transducer(const fs::path& dir) {
    (void)transducer_model(dir);
}

// ---- streaming

TransducerStream create_transducer_stream(const TransducerModel& m) {
    // The stream shares the model's sessions, vocabulary, filterbank and tag list through shared
    // pointers and owns its own caches and decoder states.
    TransducerStream s;
    if (m.multilingual) s.prompt = kAutoPrompt;
    s.sessions = m.sessions;
    s.vocabulary = m.vocabulary;
    s.mel_filterbank = m.mel_filterbank;
    s.language_tag_ids = m.language_tag_ids;
    const auto layers = static_cast<int64_t>(m.layers);
    const auto width = static_cast<int64_t>(m.model_width);
    // Cache shapes follow the encoder inputs read at load: channel cache [layers, 1,
    // channel_cache_len, width] and time cache [layers, 1, width, time_cache_len], all zero for a
    // fresh stream.
    s.cache.cache_last_channel =
        OrtTensor::zeros(ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                         {layers, 1, static_cast<int64_t>(m.channel_cache_len), width});
    s.cache.cache_last_time =
        OrtTensor::zeros(ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                         {layers, 1, width, static_cast<int64_t>(m.time_cache_len)});
    s.cache.cache_last_channel_len = OrtTensor::zeros(ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, {1});
    const std::vector<int64_t> state_shape{static_cast<int64_t>(m.decoder_state_layers), 1,
                                           static_cast<int64_t>(m.decoder_state_size)};
    s.state_1 = OrtTensor::zeros(ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, state_shape);
    s.state_2 = OrtTensor::zeros(ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, state_shape);
    s.vocab_size = m.vocab_size;
    s.blank_id = m.blank_id;
    // The first decoder step sees blank as the previous token, since nothing has been emitted yet.
    s.last_token = static_cast<int32_t>(m.blank_id);
    s.multilingual = m.multilingual;
    return s;
}

// Builds a row-major [kMelBands][kChunkColumns] block: each band's first kContextFrames columns
// hold the frames just before `start`, the rest hold the chunk's own frames. Columns whose source
// frame is past the end of the mel matrix, and all context in the first chunk, stay zero.
std::vector<float> build_mel_chunk(const MelMatrix& mel, size_t start, bool first_chunk) {
    std::vector<float> chunk(kMelBands * kChunkColumns, 0.0f);
    for (size_t b = 0; b < kMelBands; ++b) {
        float* row = &chunk[b * kChunkColumns];
        const float* src = &mel.data[b * mel.cols];
        for (size_t c = 0; c < kChunkFrames && start + c < mel.cols; ++c)
            row[kContextFrames + c] = src[start + c];
        if (first_chunk) continue;
        for (size_t i = 0; i < kContextFrames; ++i) {
            if (start + i < kContextFrames) continue;  // frame start - 9 + i would be negative
            const size_t f = start + i - kContextFrames;
            if (f < mel.cols) row[i] = src[f];
        }
    }
    return chunk;
}

// Joins vocabulary pieces into text, turning each word-boundary mark into a space, so a piece
// beginning with the mark followed by "hello" becomes " hello". Ids out of range for either
// vocab_size or the vocabulary, and language tags, add nothing.
std::string tokens_to_text(const TransducerStream& s, std::span<const int64_t> ids) {
    static constexpr std::string_view kBoundary = "\xE2\x96\x81";  // U+2581
    std::string text;
    for (int64_t id : ids) {
        const auto u = static_cast<uint64_t>(id);
        if (u >= s.vocab_size || u >= s.vocabulary->size()) continue;
        if (std::find(s.language_tag_ids->begin(), s.language_tag_ids->end(), id) !=
            s.language_tag_ids->end())
            continue;
        const std::string& piece = (*s.vocabulary)[u];
        for (size_t i = 0; i < piece.size();) {
            if (piece.compare(i, kBoundary.size(), kBoundary) == 0) {
                text.push_back(' ');
                i += kBoundary.size();
            } else {
                text.push_back(piece[i++]);
            }
        }
    }
    return text;
}

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds elapsed since `t`, as a fraction, for the optional timings.
double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// One check of a run's outputs: output `index` has the element type `type` (its error
// says "Failed to extract <name>"), or, where `rank` is given, it is viewed with that many
// dimensions ("Failed to reshape <name>").
struct OutputCheck {
    size_t index;
    const char* name;
    ONNXTensorElementDataType type = ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED;
    size_t rank = 0;
};

// Helpers that fill one field of OutputCheck each: a type check leaves rank at 0, and a rank check
// leaves type undefined.
constexpr OutputCheck float_output(size_t index, const char* name) {
    return {index, name, ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT};
}
constexpr OutputCheck int64_output(size_t index, const char* name) {
    return {index, name, ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64};
}
constexpr OutputCheck rank_of(size_t index, const char* name, size_t rank) {
    return {index, name, ONNX_TENSOR_ELEMENT_DATA_TYPE_UNDEFINED, rank};
}

// Runs the checks in order; the first that fails is the error.
AsrResult<void> check_outputs(std::vector<OrtTensor>& o, std::span<const OutputCheck> checks) {
    for (const OutputCheck& c : checks) {
        OrtTensor& t = o[c.index];
        // A check with a rank only reshapes and one without a rank only compares types, so a
        // tensor that needs both gets two entries, type first.
        if (c.rank != 0) {
            if (auto r = t.reshape_leading(c.rank); !r)
                return asr_fail(AsrError::model(
                    fmt::format("Failed to reshape {}: {}", c.name, r.error().message)));
        } else if (t.type() != c.type) {
            const char* wanted =
                c.type == ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT ? "float32" : "int64";
            return asr_fail(
                AsrError::model(fmt::format("Failed to extract {}: expected a {} tensor, got {}",
                                            c.name, wanted, describe_tensor(t))));
        }
    }
    return {};
}

struct EncoderOutputs {
    OrtTensor encoded;
    size_t frames = 0;
    EncoderCache cache;
};

// One encoder run with its outputs read; the caller holds the session mutex.
AsrResult<EncoderOutputs> run_encoder(TransducerStream& s, std::span<const float> chunk) {
    const OrtApi* api = s.sessions->sessions.api;
    const OrtTensor signal =
        OrtTensor::of_float({1, static_cast<int64_t>(kMelBands), int64_t{kChunkColumns}}, chunk);
    const int64_t columns = kChunkColumns;
    const OrtTensor length = OrtTensor::of_int64({1}, std::span(&columns, 1));
    // The prompt tensor lives in this scope so the pointer pushed into `inputs` stays valid
    // through the run.
    std::optional<OrtTensor> prompt;
    std::vector<RunInput> inputs{
        {"processed_signal", &signal},
        {"processed_signal_length", &length},
        {"cache_last_channel", &s.cache.cache_last_channel},
        {"cache_last_time", &s.cache.cache_last_time},
        {"cache_last_channel_len", &s.cache.cache_last_channel_len},
    };
    if (s.prompt) {
        prompt = OrtTensor::of_int64({1}, std::span(&*s.prompt, 1));
        inputs.push_back({"prompt_index", &*prompt});
    }
    // (1,128,65) mel chunk + caches -> encoded (1,W,T), encoded_len (1), next caches
    static constexpr const char* kOutputs[] = {"encoded", "encoded_len", "cache_last_channel_next",
                                               "cache_last_time_next",
                                               "cache_last_channel_len_next"};
    const auto run_start = Clock::now();
    auto out = run_session(api, s.sessions->sessions.encoder, inputs, kOutputs);
    if (!out) return asr_fail(out.error());
    if (s.timings) s.timings->encoder_run_ms = ms_since(run_start);
    const auto read_start = Clock::now();
    auto& o = *out;
    EncoderOutputs r;
    static constexpr OutputCheck kEncoded[] = {float_output(0, "encoder output"),
                                               rank_of(0, "encoder output", 3),
                                               int64_output(1, "encoded_len")};
    // encoded_len must be a non-empty int64 tensor before its first element is read.
    if (auto e = check_outputs(o, kEncoded); !e) return asr_fail(e.error());
    if (o[1].empty())
        return asr_fail(AsrError::model("Failed to extract encoded_len: no elements"));
    static constexpr OutputCheck kCaches[] = {
        float_output(2, "cache_last_channel"), float_output(3, "cache_last_time"),
        int64_output(4, "cache_len"),          rank_of(2, "cache_last_channel", 4),
        rank_of(3, "cache_last_time", 4),      rank_of(4, "cache_len", 1)};
    if (auto e = check_outputs(o, kCaches); !e) return asr_fail(e.error());

    // The frame count is checked against the array before decoding reads frames.
    const int64_t t = o[1].data<int64_t>()[0];
    const auto& shape = o[0].shape();
    // encoded_len must fit in the time axis of the [batch, width, time] output; decode_greedy
    // reads frames 0..t-1 from it. A zero length needs no batch row.
    if (t < 0 || t > shape[2] || (t > 0 && shape[0] < 1))
        return asr_fail(AsrError::model(fmt::format(
            "Encoder returned encoded_len {} for encoder output {}", t, describe_tensor(o[0]))));
    r.frames = static_cast<size_t>(t);
    // The outputs are moved, not copied, so the adopted cache values become the next run's inputs
    // as they are.
    r.encoded = std::move(o[0]);
    r.cache.cache_last_channel = std::move(o[2]);
    r.cache.cache_last_time = std::move(o[3]);
    r.cache.cache_last_channel_len = std::move(o[4]);
    if (s.timings) s.timings->outputs_ms = ms_since(read_start);
    return r;
}

}  // namespace

AsrResult<std::string> transcribe_chunk(TransducerStream& s, std::span<const float> samples) {
    const auto step_start = Clock::now();
    // Timings are cleared first so a call that returns early leaves no figures from the previous
    // chunk.
    if (s.timings) *s.timings = StepTimings{};
    s.samples.insert(s.samples.end(), samples.begin(), samples.end());
    // consumed_samples is clamped to the buffer size so the subtraction below cannot wrap.
    const uint64_t encoded_part = std::min<uint64_t>(s.consumed_samples, s.samples.size());
    // When too much unencoded audio piles up, the oldest samples are dropped until
    // kMaxUnencodedSamples remain, and the encoded point moves back by the same count, stopping at
    // zero.
    if (s.samples.size() - encoded_part > kMaxUnencodedSamples) {
        const size_t d = s.samples.size() - kMaxUnencodedSamples;
        s.samples.erase(s.samples.begin(), s.samples.begin() + static_cast<ptrdiff_t>(d));
        s.consumed_samples = s.consumed_samples > d ? s.consumed_samples - d : 0;
    }
    // Until the buffer holds one analysis window, no features can be made and the call yields
    // empty text while keeping the samples.
    if (s.samples.size() < kWindow) return std::string();

    const auto features_start = Clock::now();
    const MelMatrix mel = log_mel_features(s.samples, *s.mel_filterbank);
    // The chunk starts at the mel column of the first sample not yet encoded; an incomplete chunk
    // waits for more audio.
    const size_t start = static_cast<size_t>(s.consumed_samples / kHop);
    const size_t available = mel.cols > start ? mel.cols - start : 0;
    if (available < kChunkFrames) return std::string();
    const std::vector<float> chunk = build_mel_chunk(mel, start, s.chunk_count == 0);
    if (s.timings) s.timings->features_ms = ms_since(features_start);

    EncoderOutputs enc;
    {
        // The guard lives only inside this block: decode_greedy takes the same mutex itself, and
        // std::mutex is not recursive, so holding the guard across that call would deadlock.
        auto guard = s.sessions->mutex.lock();
        if (!guard) return asr_fail(guard.error());
        auto out = run_encoder(s, chunk);
        if (!out) return asr_fail(out.error());
        enc = std::move(*out);
    }
    // The caches advance as soon as the encoder run succeeds, before decoding.
    s.cache = std::move(enc.cache);

    const auto decode_start = Clock::now();
    auto ids = decode_greedy(s, enc.encoded, enc.frames);
    if (!ids) return asr_fail(ids.error());
    if (s.timings) s.timings->decode_ms = ms_since(decode_start);

    // The encoded point moves one chunk forward only after decoding succeeds.
    s.consumed_samples += kChunkSamples;
    s.chunk_count += 1;
    // Trim the audio buffer in steps rather than every chunk, keeping enough audio behind
    // the encoded point for the next chunk's context frames and analysis window.
    constexpr size_t kTrimAbove = 21600;      // 1.35 s at 16 kHz
    constexpr size_t kKeepAfterTrim = 10800;  // 0.675 s
    // Example: with 22,000 samples buffered and 16,000 consumed, d = min(16,000, 22,000 - 10,800)
    // = 11,200, leaving 10,800 samples with 4,800 still counted as consumed.
    if (s.samples.size() > kTrimAbove) {
        const uint64_t d =
            std::min<uint64_t>(s.consumed_samples, s.samples.size() - kKeepAfterTrim);
        s.samples.erase(s.samples.begin(), s.samples.begin() + static_cast<ptrdiff_t>(d));
        s.consumed_samples -= d;
    }
    std::string text = tokens_to_text(s, *ids);
    if (s.timings) s.timings->total_ms = ms_since(step_start);
    return text;
}

AsrResult<std::vector<int64_t>> decode_greedy(TransducerStream& s, const OrtTensor& encoded,
                                              size_t frames) {
    std::vector<int64_t> ids;
    // No frames means no decoder run and no lock taken.
    if (frames == 0) return ids;
    auto guard = s.sessions->mutex.lock();
    if (!guard) return asr_fail(guard.error());
    const OrtApi* api = s.sessions->sessions.api;
    const auto& shape = encoded.shape();
    if (shape.size() < 3 || shape[0] < 1 || frames > static_cast<size_t>(shape[2]))
        return asr_fail(AsrError::model(
            fmt::format("cannot decode {} frames of {}", frames, describe_tensor(encoded))));
    const auto width = static_cast<size_t>(shape[1]);
    const auto total = static_cast<size_t>(shape[2]);
    const auto enc = encoded.data<float>();

    // These input tensors are reused for every step; only their contents change between runs.
    OrtTensor frame = OrtTensor::zeros(ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {1, shape[1], 1});
    OrtTensor targets = OrtTensor::zeros(ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32, {1, 1});
    OrtTensor target_length = OrtTensor::zeros(ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32, {1});
    // Each run decodes exactly one target token.
    target_length.mutable_data<int32_t>()[0] = 1;
    static constexpr const char* kOutputs[] = {"outputs", "output_states_1", "output_states_2"};

    for (size_t t = 0; t < frames; ++t) {
        auto f = frame.mutable_data<float>();
        // The encoded output is row-major [1, width, total], so element (w, t) sits at w * total +
        // t; this gathers column t into the frame.
        for (size_t w = 0; w < width; ++w) f[w] = enc[w * total + t];
        // Up to kMaxSymbolsPerFrame tokens may come from one frame; the loop moves to the next
        // frame on blank or once the limit is reached.
        for (int iter = 0; iter < kMaxSymbolsPerFrame; ++iter) {
            targets.mutable_data<int32_t>()[0] = s.last_token;
            const RunInput inputs[] = {{"encoder_outputs", &frame},
                                       {"targets", &targets},
                                       {"target_length", &target_length},
                                       {"input_states_1", &s.state_1},
                                       {"input_states_2", &s.state_2}};
            // (1,W,1) frame, (1,1) token, (1), states (2,1,640) -> scores (.., V+1), states
            auto out = run_session(api, s.sessions->sessions.decoder_joint, inputs, kOutputs);
            if (!out) return asr_fail(out.error());
            if (s.timings) ++s.timings->decoder_runs;
            auto& o = *out;
            static constexpr OutputCheck kScores[] = {
                float_output(0, "logits"), float_output(1, "state_1"), float_output(2, "state_2"),
                rank_of(1, "state_1", 3), rank_of(2, "state_2", 3)};
            if (auto e = check_outputs(o, kScores); !e) return asr_fail(e.error());

            float best = -std::numeric_limits<float>::infinity();
            size_t choice = 0;
            const auto scores = o[0].data<float>();
            // Plain argmax with a strict comparison: a tie keeps the lowest index, and NaN scores
            // are never chosen, so all-NaN scores pick index 0.
            for (size_t i = 0; i < scores.size(); ++i) {
                if (scores[i] > best) {
                    best = scores[i];
                    choice = i;
                }
            }
            // On blank the decoder states and last token are left as they were, so the next frame
            // starts from the last emitted token.
            if (choice == s.blank_id) break;
            ids.push_back(static_cast<int64_t>(choice));
            s.last_token = static_cast<int32_t>(choice);
            // The states move from this run's outputs into the stream and become the next run's
            // inputs without copying.
            s.state_1 = std::move(o[1]);
            s.state_2 = std::move(o[2]);
        }
    }
    return ids;
}

}  // namespace murro
