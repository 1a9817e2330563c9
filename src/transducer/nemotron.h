#pragma once
// The streaming transducer recogniser.
//
// Use:
//   preload_transducer(dir);                       // start-up, on its own thread
//   auto model = transducer_model(dir);            // a session; waits for a running load
//   if (!model) -> "speech model not loaded"
//   TransducerStream s = create_transducer_stream(**model);
//   set_target_lang(s, "en-US");                   // optional, multilingual models only
//   for each 8960-sample slice: auto text = transcribe_chunk(s, slice);
//
// Thread safety: the model is loaded once per process and is read-only afterwards; it
// may be shared by any number of threads. A stream belongs to one thread. The model's
// sessions are serialised by one mutex, held for an encoder run with the reading of its
// outputs and, separately, for a greedy decoding pass, so two dictations interleave.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "transducer/asr_error.h"
#include "transducer/audio.h"
#include "transducer/model_nemotron.h"

namespace murro {

inline constexpr uint64_t kDecoderStateSize = 640;
inline constexpr uint64_t kDecoderStateLayers = 2;
inline constexpr size_t kChunkSamples = 8960;  // 56 frames of 160 samples
inline constexpr size_t kChunkFrames = 56;
inline constexpr size_t kContextFrames = 9;
inline constexpr size_t kChunkColumns = kContextFrames + kChunkFrames;  // 65
// Audio that could not be encoded is kept up to this much; older unencoded audio is
// dropped, so a model that fails every step cannot grow the buffer without bound.
inline constexpr size_t kMaxUnencodedSamples = 30 * 16000;
inline constexpr int kMaxSymbolsPerFrame = 10;

struct TransducerModel {
    std::shared_ptr<LockedSessions> sessions;
    std::shared_ptr<const std::vector<std::string>> vocabulary;
    std::shared_ptr<const MelMatrix> mel_filterbank;
    std::shared_ptr<const std::vector<int64_t>> language_tag_ids;
    uint64_t layers = 24;
    uint64_t model_width = 1024;
    uint64_t channel_cache_len = 70;
    uint64_t time_cache_len = 8;
    uint64_t decoder_state_size = kDecoderStateSize;
    uint64_t decoder_state_layers = kDecoderStateLayers;
    uint64_t vocab_size = 0;
    uint64_t blank_id = 0;
    bool multilingual = false;
};

// ---- loading

// Loads the four files of the model directory (tokenizer.model, encoder.onnx with
// encoder.onnx.data beside it, decoder_joint.onnx). Logs "nemotron loaded in {:.1}s" or
// "nemotron load FAILED: {}".
AsrResult<std::shared_ptr<const TransducerModel>> load_transducer_model(
    const std::filesystem::path& dir);

// The process's model: the first call loads from `dir` (callers during the load wait
// for it); every later call returns the same outcome, also a failure, whatever `dir`.
std::optional<std::shared_ptr<const TransducerModel>> transducer_model(
    const std::filesystem::path& dir);

// Body of the start-up preload thread.
void preload_transducer(const std::filesystem::path& dir);

// The encoder-input part of loading, for tests: applies the inputs' facts to `model`.
// Config error for a cache dimension that is symbolic (negative) or absurdly large.
AsrResult<void> apply_encoder_inputs(TransducerModel& model,
                                     std::span<const EncoderInputInfo> inputs);

// ---- streaming

struct EncoderCache {
    OrtTensor cache_last_channel;      // float32 [layers, 1, channel_cache_len, model_width]
    OrtTensor cache_last_time;         // float32 [layers, 1, model_width, time_cache_len]
    OrtTensor cache_last_channel_len;  // int64 [1]
};

// Where a step's time went; filled only when a stream is given one (benchmarks).
struct StepTimings {
    double features_ms = 0;     // log-mel of the whole buffer and the chunk
    double encoder_run_ms = 0;  // the encoder session's run
    double outputs_ms = 0;      // reading and checking its outputs
    double decode_ms = 0;       // the greedy pass
    double total_ms = 0;
    size_t decoder_runs = 0;
};

struct TransducerStream {
    std::optional<int64_t> prompt;
    std::vector<float> samples;
    std::shared_ptr<LockedSessions> sessions;
    std::shared_ptr<const std::vector<std::string>> vocabulary;
    std::shared_ptr<const MelMatrix> mel_filterbank;
    std::shared_ptr<const std::vector<int64_t>> language_tag_ids;
    EncoderCache cache;
    OrtTensor state_1;  // float32 [2, 1, 640]
    OrtTensor state_2;
    uint64_t vocab_size = 0;
    uint64_t blank_id = 0;
    uint64_t consumed_samples = 0;
    uint64_t chunk_count = 0;
    int32_t last_token = 0;
    bool multilingual = false;
    StepTimings* timings = nullptr;
};

TransducerStream create_transducer_stream(const TransducerModel& model);

// Appends the samples and, once 56 new frames are there, encodes one chunk and decodes
// it. Returns only the text decoded by this call (may be empty, not trimmed). On error
// the stream stays usable.
AsrResult<std::string> transcribe_chunk(TransducerStream& stream, std::span<const float> samples);

// Greedy transducer decoding of the first `frames` frames of `encoded` ([1, width, T]).
AsrResult<std::vector<int64_t>> decode_greedy(TransducerStream& stream, const OrtTensor& encoded,
                                              size_t frames);

// The 128 x 65 chunk handed to the encoder for frames start .. start+55 of `mel`, with
// up to 9 frames of left context unless this is the stream's first chunk.
std::vector<float> build_mel_chunk(const MelMatrix& mel, size_t start, bool first_chunk);

// The text of token ids: language tags and ids outside the vocabulary dropped, the
// word-boundary mark turned into a space.
std::string tokens_to_text(const TransducerStream& stream, std::span<const int64_t> ids);

}  // namespace murro
