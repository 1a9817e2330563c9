// Streaming transducer benchmark.
//
// Model timings (needs a model directory, by default the generated heavy model): load time and
// resident memory, then per step the front end, encoder run, output reading, decoding
// and the whole transcribe_chunk as p50/p90/p99 with the real-time factor, and the ratio
// of our step to bare encoder + joint runs on the same inputs, interleaved step by step.
// Front-end micro-benchmarks (Google Benchmark): the log-mel front end at the two steady buffer
// sizes, ours against a plain implementation of the same arithmetic.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>

#include "transducer/nemotron.h"
#include "transducer/target_languages.h"

namespace murro {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Reads the kB count after "VmRSS:" in /proc/self/status; -1 means the line was not found.
long rss_kib() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// A repeatable speech-like signal at 16 kHz: 220 Hz and 1300 Hz tones under an envelope swinging
// between 0 and 1 at 6 rad/s, about one cycle a second, plus Gaussian noise of deviation 0.02; the
// seed fixes the noise.
std::vector<float> speechlike(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> noise(0.0f, 0.02f);
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        const float t = static_cast<float>(i) / 16000.0f;
        const float envelope = 0.5f + 0.5f * std::sin(6.0f * t);
        v[i] = envelope * (0.2f * std::sin(2 * 3.14159265f * 220.0f * t) +
                           0.1f * std::sin(2 * 3.14159265f * 1300.0f * t)) +
               noise(rng);
    }
    return v;
}

struct Stats {
    double p50, p90, p99;
};
// Rounds to the nearest rank and clamps to the last index: with 60 samples, p50 is index 30, p90
// index 53 and p99 index 58 of the sorted copy.
Stats stats(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    auto at = [&](double q) {
        return v[std::min(v.size() - 1, static_cast<size_t>(q * (v.size() - 1) + 0.5))];
    };
    return {at(0.5), at(0.9), at(0.99)};
}

void print_row(const char* name, const std::vector<double>& v) {
    const Stats s = stats(v);
    std::printf("  %-22s p50 %8.2f ms   p90 %8.2f ms   p99 %8.2f ms\n", name, s.p50, s.p90, s.p99);
}

// Encoder and joint runs straight through the C API with inputs made once.
struct BareRunner {
    const OrtApi* api;
    const TransducerModel& m;
    // Encoder inputs in the order of the encoder input names; enc_values holds the OrtValue for
    // each, index for index.
    std::vector<OrtTensor> enc_inputs;
    std::vector<OrtValue*> enc_values;
    std::vector<OrtTensor> dec_inputs;
    std::vector<OrtValue*> dec_values;
    // The OrtValues that as_input marked as needing release; the destructor frees exactly these.
    std::vector<OrtValue*> views;

    // Builds every input once, the mel chunk plus zeroed caches, so each bare step repeats the
    // same work on the same state.
    BareRunner(const TransducerModel& model, std::span<const float> chunk)
        : api(model.sessions->sessions.api), m(model) {
        const auto L = static_cast<int64_t>(m.layers), W = static_cast<int64_t>(m.model_width);
        const int64_t len = kChunkColumns, prompt = kAutoPrompt;
        enc_inputs.push_back(OrtTensor::of_float({1, static_cast<int64_t>(kMelBands), len}, chunk));
        enc_inputs.push_back(OrtTensor::of_int64({1}, std::span(&len, 1)));
        enc_inputs.push_back(
            OrtTensor::zeros(ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                             {L, 1, static_cast<int64_t>(m.channel_cache_len), W}));
        enc_inputs.push_back(OrtTensor::zeros(ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT,
                                              {L, 1, W, static_cast<int64_t>(m.time_cache_len)}));
        enc_inputs.push_back(OrtTensor::zeros(ONNX_TENSOR_ELEMENT_DATA_TYPE_INT64, {1}));
        // The prompt index is an input only for a multilingual model; the runs pass only as many
        // names as there are values, which leaves prompt_index out otherwise.
        if (m.multilingual) enc_inputs.push_back(OrtTensor::of_int64({1}, std::span(&prompt, 1)));
        // enc_values is complete after this loop, which the encoded_width call just below needs,
        // since it runs the encoder.
        for (auto& t : enc_inputs) enc_values.push_back(view(t));
        // The joint takes one frame of what the encoder gives, whose width need not be the
        // cache width (the stand-in models differ there): one run tells it.
        dec_inputs.push_back(
            OrtTensor::zeros(ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, {1, encoded_width(), 1}));
        dec_inputs.push_back(OrtTensor::zeros(ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32, {1, 1}));
        // Targets hold the blank id with a target length of 1, and both decoder states start at
        // zero.
        dec_inputs.back().mutable_data<int32_t>()[0] = static_cast<int32_t>(m.blank_id);
        dec_inputs.push_back(OrtTensor::zeros(ONNX_TENSOR_ELEMENT_DATA_TYPE_INT32, {1}));
        dec_inputs.back().mutable_data<int32_t>()[0] = 1;
        const std::vector<int64_t> state{static_cast<int64_t>(m.decoder_state_layers), 1,
                                         static_cast<int64_t>(m.decoder_state_size)};
        dec_inputs.push_back(OrtTensor::zeros(ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, state));
        dec_inputs.push_back(OrtTensor::zeros(ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT, state));
        for (auto& t : dec_inputs) dec_values.push_back(view(t));
    }
    // Runs the encoder once asking only for "encoded" and returns dimension 1 of its rank-3 shape.
    // Every status and the output are released; a failed run, another rank or a width of 0 or less
    // aborts the benchmark.
    int64_t encoded_width() {
        static constexpr const char* kEncIn[] = {
            "processed_signal", "processed_signal_length", "cache_last_channel",
            "cache_last_time",  "cache_last_channel_len",  "prompt_index"};
        const char* const kEncoded[] = {"encoded"};
        OrtValue* out = nullptr;
        OrtStatus* st = api->Run(m.sessions->sessions.encoder, nullptr, kEncIn, enc_values.data(),
                                 enc_values.size(), kEncoded, 1, &out);
        int64_t width = -1;
        OrtTensorTypeAndShapeInfo* info = nullptr;
        if (!st && !(st = api->GetTensorTypeAndShape(out, &info))) {
            size_t rank = 0;
            OrtStatus* count = api->GetDimensionsCount(info, &rank);
            // dims is sized only when the rank was read, so GetDimensions writes into exactly rank
            // slots.
            std::vector<int64_t> dims(count ? 0 : rank);
            OrtStatus* got = count ? nullptr : api->GetDimensions(info, dims.data(), rank);
            if (!count && !got && rank == 3) width = dims[1];
            if (count) api->ReleaseStatus(count);
            if (got) api->ReleaseStatus(got);
            api->ReleaseTensorTypeAndShapeInfo(info);
        }
        if (out) api->ReleaseValue(out);
        if (st) {
            std::fprintf(stderr, "bare encoder run failed: %s\n", api->GetErrorMessage(st));
            api->ReleaseStatus(st);
        }
        if (width <= 0) std::abort();
        return width;
    }
    ~BareRunner() {
        for (OrtValue* v : views) api->ReleaseValue(v);
    }
    // as_input yields the value and whether it must be released; an empty result aborts at once.
    OrtValue* view(const OrtTensor& t) {
        auto v = t.as_input(api);
        if (!v) std::abort();
        if (v->second) views.push_back(v->first);
        return v->first;
    }
    // Run allocates the outputs on every call and they are released at once, so the timing
    // includes that allocation while nothing reads the results; an error is printed and becomes
    // false.
    bool run(OrtSession* s, std::span<const char* const> in_names, std::span<OrtValue* const> in,
             std::span<const char* const> out_names) {
        std::vector<OrtValue*> out(out_names.size(), nullptr);
        OrtStatus* st = api->Run(s, nullptr, in_names.data(), in.data(), in.size(),
                                 out_names.data(), out.size(), out.data());
        for (OrtValue* v : out)
            if (v) api->ReleaseValue(v);
        if (st) {
            std::fprintf(stderr, "bare run failed: %s\n", api->GetErrorMessage(st));
            api->ReleaseStatus(st);
            return false;
        }
        return true;
    }
    // One encoder run and `joint_runs` decoder-joint runs.
    bool step(size_t joint_runs) {
        static constexpr const char* kEncIn[] = {
            "processed_signal", "processed_signal_length", "cache_last_channel",
            "cache_last_time",  "cache_last_channel_len",  "prompt_index"};
        static constexpr const char* kEncOut[] = {"encoded", "encoded_len",
                                                  "cache_last_channel_next", "cache_last_time_next",
                                                  "cache_last_channel_len_next"};
        static constexpr const char* kDecIn[] = {"encoder_outputs", "targets", "target_length",
                                                 "input_states_1", "input_states_2"};
        static constexpr const char* kDecOut[] = {"outputs", "output_states_1", "output_states_2"};
        if (!run(m.sessions->sessions.encoder, std::span(kEncIn, enc_values.size()), enc_values,
                 kEncOut))
            return false;
        // The joint gets the same inputs on every run: one run's outputs are not fed into the
        // next.
        for (size_t i = 0; i < joint_runs; ++i)
            if (!run(m.sessions->sessions.decoder_joint, kDecIn, dec_values, kDecOut)) return false;
        return true;
    }
};

// Loads the model, then runs steps + 3 chunks through the stream, the first 3 as warm-up. Each
// transcribe_chunk is followed at once by a bare step with the same number of joint runs, so both
// meet the same machine conditions.
void step_report(const fs::path& dir, int steps) {
    std::printf("model: %s\n", dir.c_str());
    const long rss0 = rss_kib();
    const auto t0 = Clock::now();
    auto loaded = load_transducer_model(dir);
    const double load_ms = ms_since(t0);
    if (!loaded) {
        std::printf("load failed: %s\n", fmt_asr_error(loaded.error()).c_str());
        return;
    }
    const auto& model = **loaded;
    const long rss1 = rss_kib();
    // The memory delta covers load_transducer_model alone: 150000 KiB before and 560000 after
    // print as 547 MiB (+400 MiB).
    std::printf("load: %.2f s; resident memory %.0f MiB after load (+%.0f MiB)\n", load_ms / 1000.0,
                rss1 / 1024.0, (rss1 - rss0) / 1024.0);
    std::printf(
        "model: %zu layers, channel cache %zu x %zu, time cache %zu, %zu pieces, multilingual %s\n",
        static_cast<size_t>(model.layers), static_cast<size_t>(model.channel_cache_len),
        static_cast<size_t>(model.model_width), static_cast<size_t>(model.time_cache_len),
        static_cast<size_t>(model.vocab_size), model.multilingual ? "yes" : "no");

    TransducerStream stream = create_transducer_stream(model);
    StepTimings timing;
    // timing is read after each transcribe_chunk call, before the next call can change it.
    stream.timings = &timing;
    // Enough audio for every step, warm-up included; step i takes the i-th kChunkSamples slice.
    const auto audio = speechlike(kChunkSamples * static_cast<size_t>(steps + 3), 1);
    const MelMatrix mel =
        log_mel_features(std::span(audio).first(kChunkSamples), *model.mel_filterbank);
    // The bare input comes from the first chunk only, computed once, so the bare column times no
    // front end.
    BareRunner bare(model, build_mel_chunk(mel, 0, true));

    std::vector<double> features, run, outputs, decode, total, bare_total;
    size_t joint_runs = 0;
    for (int i = 0; i < steps + 3; ++i) {
        auto text = transcribe_chunk(
            stream,
            std::span(audio).subspan(static_cast<size_t>(i) * kChunkSamples, kChunkSamples));
        if (!text) {
            std::printf("step failed: %s\n", fmt_asr_error(text.error()).c_str());
            return;
        }
        const auto b0 = Clock::now();
        // Uses the joint run count of the step just taken, so ours and bare do equal decoder work;
        // a failed bare run ends the report without printing.
        if (!bare.step(timing.decoder_runs)) return;
        const double bare_ms = ms_since(b0);
        // Warm-up steps still run both sides; their joint runs are left out of the average.
        if (i < 3) continue;  // warm-up
        features.push_back(timing.features_ms);
        run.push_back(timing.encoder_run_ms);
        outputs.push_back(timing.outputs_ms);
        decode.push_back(timing.decode_ms);
        total.push_back(timing.total_ms);
        bare_total.push_back(bare_ms);
        joint_runs += timing.decoder_runs;
    }
    // 8960 and 560 are literals: 8960 samples at the 16 kHz rate of speechlike are 560 ms of
    // audio.
    std::printf("%d steps of 8960 samples (%.1f joint runs per step):\n", steps,
                double(joint_runs) / steps);
    print_row("front end", features);
    print_row("encoder run", run);
    print_row("encoder outputs", outputs);
    print_row("decoding", decode);
    print_row("transcribe_chunk", total);
    print_row("bare encoder + joint", bare_total);
    const Stats st = stats(total), sb = stats(bare_total);
    // A factor below 1 means a step takes less time than the audio it consumes; 280 ms at p50
    // prints 0.500.
    std::printf("real-time factor (step / 560 ms): p50 %.3f, p90 %.3f, p99 %.3f\n", st.p50 / 560.0,
                st.p90 / 560.0, st.p99 / 560.0);
    double sum_ours = 0, sum_bare = 0;
    // Steps are paired index for index, so the mean ratio is the ratio of sums: 30 ms ours against
    // 25 ms bare in every step gives 1.200 and an overhead of 20.0% at p50.
    for (size_t i = 0; i < total.size(); ++i) sum_ours += total[i], sum_bare += bare_total[i];
    std::printf("our step / bare runs: p50 %.3f, mean %.3f (overhead %.1f%% at p50)\n\n",
                st.p50 / sb.p50, sum_ours / sum_bare, (st.p50 / sb.p50 - 1.0) * 100.0);
}

// ---- front end micro-benchmark

// The arithmetic written out plainly: window and bit-reversal tables and a radix-2
// complex FFT made afresh on every call, a dense 128 x 257 product.
MelMatrix plain_log_mel(std::span<const float> x, const MelMatrix& fb) {
    // With a hop of 160 samples, 19760 samples give 124 frames and 28720 give 180; the 256 zeros
    // on each side keep the last 400-sample window inside padded.
    const size_t n = x.size(), frames = n / 160 + 1;
    std::vector<float> padded(n + 512, 0.0f);
    padded[256] = x[0];
    // Pre-emphasis y[i] = x[i] - 0.97 x[i-1], the first sample kept as it is, written after the
    // 256 leading zeros.
    for (size_t i = 1; i < n; ++i) padded[256 + i] = x[i] + x[i - 1] * -0.97f;
    std::vector<float> window(400);
    // Hann window with 399 in the denominator, so both end samples are 0.
    for (size_t i = 0; i < 400; ++i)
        window[i] = 0.5f - std::cos((static_cast<float>(i) * 6.2831855f) / 399.0f) * 0.5f;
    std::vector<std::complex<float>> twiddle(256);
    for (size_t k = 0; k < 256; ++k)
        twiddle[k] = std::polar(1.0f, -2.0f * 3.14159265358979f * static_cast<float>(k) / 512.0f);
    std::vector<float> power(257 * frames);
    std::vector<std::complex<float>> buf(512);
    for (size_t f = 0; f < frames; ++f) {
        for (size_t i = 0; i < 512; ++i) {
            size_t r = 0;
            // Reverses the 9 bits of i, since 512 = 2^9: i = 1 lands at 256; positions from 400 on
            // are zero padding.
            for (size_t b = 0; b < 9; ++b) r |= ((i >> b) & 1) << (8 - b);
            buf[r] = i < 400 ? padded[160 * f + i] * window[i] : 0.0f;
        }
        for (size_t len = 2; len <= 512; len <<= 1) {
            for (size_t s = 0; s < 512; s += len) {
                for (size_t k = 0; k < len / 2; ++k) {
                    // A stage of length len uses every (512 / len)-th twiddle: the last stage uses
                    // all 256, the first only twiddle[0] = 1.
                    const auto t = twiddle[k * (512 / len)] * buf[s + k + len / 2];
                    buf[s + k + len / 2] = buf[s + k] - t;
                    buf[s + k] += t;
                }
            }
        }
        // Only bins 0 to 256 are kept, the rest mirror them for real input; power is laid out
        // bin-major, frames wide.
        for (size_t l = 0; l < 257; ++l) power[l * frames + f] = std::norm(buf[l]);
    }
    MelMatrix out{128, frames, std::vector<float>(128 * frames)};
    for (size_t j = 0; j < 128; ++j)
        for (size_t f = 0; f < frames; ++f) {
            float e = 0;
            for (size_t l = 0; l < 257; ++l) e += fb.at(j, l) * power[l * frames + f];
            // The small constant keeps the log finite when a band has no energy.
            out.data[j * frames + f] = std::log(e + 5.9604645e-08f);
        }
    return out;
}

// Built once on first use and shared by both benchmarks, so its cost stays out of the timed loops.
const MelMatrix& filterbank() {
    static const MelMatrix fb = build_mel_filterbank();
    return fb;
}

void BM_LogMel(benchmark::State& state) {
    // Same seed in both benchmarks, so ours and plain transform identical input.
    const auto x = speechlike(static_cast<size_t>(state.range(0)), 2);
    for (auto _ : state) benchmark::DoNotOptimize(log_mel_features(x, filterbank()));
}
void BM_LogMelPlain(benchmark::State& state) {
    const auto x = speechlike(static_cast<size_t>(state.range(0)), 2);
    for (auto _ : state) benchmark::DoNotOptimize(plain_log_mel(x, filterbank()));
}
// Under plain_log_mel these sizes make 124 and 180 frames.
BENCHMARK(BM_LogMel)->Arg(19760)->Arg(28720)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_LogMelPlain)->Arg(19760)->Arg(28720)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace murro

int main(int argc, char** argv) {
    // Initialize goes first so Google Benchmark takes its own flags out of argv.
    benchmark::Initialize(&argc, argv);
    const char* env = std::getenv("MURRO_TRANSDUCER_MODEL");
    const std::filesystem::path dir = env ? env : MURRO_BINARY_DIR "/transducer-models/heavy";
    const char* steps_env = std::getenv("MURRO_BENCH_STEPS");
    // At least one step: a value atoi cannot read gives 0 and so 1; unset means 60.
    const int steps = steps_env ? std::max(1, std::atoi(steps_env)) : 60;
    // Only the step report needs a model; the micro-benchmarks after it run either way.
    if (std::filesystem::exists(dir / "encoder.onnx"))
        murro::step_report(dir, steps);
    else
        std::printf(
            "no model in %s: build the target transducer_heavy_model, or set "
            "MURRO_TRANSDUCER_MODEL\n\n",
            dir.c_str());
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
