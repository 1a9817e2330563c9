/*
 * Turns each capture callback buffer, in any of six sample formats, into mono 16-bit audio at 16
 * kHz and sends it as one chunk on the audio channel. start_capture opens the device on a detached
 * thread and waits a bounded time for it. open_capture builds a stream whose callback owns one
 * CaptureState, and every buffer goes through dispatch, a per-format converter, a downmix and
 * resample_to_16k. The state carries the resampling position and the last sample from one buffer
 * to the next, so buffers must reach it in capture order.
 */
#include "dictation/capture.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "common/thread.h"
#include "state/log.h"

namespace murro {
namespace {

// NaN becomes 0, and values are scaled by 32767 and truncated toward zero: 0.5 gives 16383, and
// -1.0 gives -32767, so -32768 never comes out of this path.
int16_t float_to_i16(float v) {
    if (std::isnan(v)) return 0;
    v = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
    v = std::clamp(v, -32768.0f, 32767.0f);
    return static_cast<int16_t>(static_cast<int32_t>(v));
}

// Rounding a double to float is undefined past the float range; such values saturate.
float narrow_f64(double d) {
    if (d > static_cast<double>(FLT_MAX)) return INFINITY;
    if (d < -static_cast<double>(FLT_MAX)) return -INFINITY;
    // NaN fails both comparisons and stays NaN, which float_to_i16 later turns into 0.
    return static_cast<float>(d);
}

// Frame sums of 16-bit samples in 32-bit integers, divided by the channel count with
// truncation toward zero (also for a short last frame).
void downmix_i16(std::span<const int16_t> samples, uint16_t channels, std::vector<int16_t>& out) {
    out.clear();
    // Called only with at least 2 channels, so the division below never sees 0. Even with 65535
    // channels of 16-bit samples the frame sum stays inside int32.
    out.reserve(samples.size() / channels + 1);
    for (size_t i = 0; i < samples.size(); i += channels) {
        const size_t end = std::min(samples.size(), i + channels);
        int32_t sum = 0;
        for (size_t j = i; j < end; ++j) sum += samples[j];
        out.push_back(static_cast<int16_t>(sum / static_cast<int32_t>(channels)));
    }
}

// Only a reserve hint, the input count divided by the step plus 2. For example, 480 samples at 48
// kHz (step 3) reserve 162 for the 160 outputs, and a low estimate costs only a reallocation.
size_t expected_output(const CaptureState& state, size_t mono) {
    return static_cast<size_t>(static_cast<double>(mono) / state.step) + 2;
}

void send_chunk(CaptureState& state, AudioChunk chunk) {
    if (!chunk.empty()) state.sender.send(std::move(chunk));  // a session that has gone drops it
}

// Converts every sample to float in float_scratch, then downmixes into mono_scratch and resamples.
// The two scratch vectors are state fields, so they keep their allocation from one callback to the
// next.
template <class T, class Convert>
void float_path(CaptureState& state, std::span<const T> samples, Convert convert) {
    auto& floats = state.float_scratch;
    floats.resize(samples.size());
    for (size_t i = 0; i < samples.size(); ++i) floats[i] = convert(samples[i]);
    downmix_to_i16(floats, state.channels, state.mono_scratch);
    AudioChunk chunk;
    chunk.reserve(expected_output(state, state.mono_scratch.size()));
    resample_to_16k(state, state.mono_scratch, chunk);
    send_chunk(state, std::move(chunk));
}

// Scales by 2^-31: INT32_MIN gives -1.0, and INT32_MAX rounds to 2^31 as a float and so gives
// exactly 1.0.
float from_i32(int32_t x) {
    return static_cast<float>(x) * 0x1p-31f;
}
// 128 is silence. 0 maps to -1.0 and 255 maps to 127/128.
float from_u8(uint8_t x) {
    return static_cast<float>(static_cast<int>(x) - 128) * 0.0078125f;
}
float from_u16(uint16_t x) {
    return static_cast<float>(static_cast<int32_t>(x) - 32768) * 0x1p-15f;
}

// Reads b.data as b.samples values of T. This is correct only when T matches b.format, which
// dispatch guarantees by switching on that format.
template <class T>
std::span<const T> typed(const SampleBuffer& b) {
    return {static_cast<const T*>(b.data), b.samples};
}

}  // namespace

CaptureState::CaptureState(AudioSender tx, uint16_t channel_count, uint32_t sample_rate)
    : sender(std::move(tx)), channels(channel_count), step(resample_step(sample_rate)) {}

// Input samples per output sample: 48000 Hz gives 3.0, 44100 gives 2.75625 and 8000 gives 0.5. A
// rate of 0 gives 1.0, so samples pass through one for one.
double resample_step(uint32_t sample_rate) {
    if (sample_rate == 0) return 1.0;
    return static_cast<double>(sample_rate) / 16000.0;
}

std::vector<int16_t> downmix_to_i16(std::span<const float> samples, uint16_t channels) {
    std::vector<int16_t> out;
    downmix_to_i16(samples, channels, out);
    return out;
}

void downmix_to_i16(std::span<const float> samples, uint16_t channels, std::vector<int16_t>& out) {
    out.clear();
    // A channel count of 0 or 1 is treated as mono, so no division by zero can happen.
    if (channels < 2) {
        out.reserve(samples.size());
        for (float v : samples) out.push_back(float_to_i16(v));
        return;
    }
    out.reserve(samples.size() / channels + 1);
    const float divisor = static_cast<float>(channels);
    for (size_t i = 0; i < samples.size(); i += channels) {
        const size_t end = std::min(samples.size(), i + channels);
        float sum = 0.0f;
        for (size_t j = i; j < end; ++j) sum += samples[j];
        out.push_back(float_to_i16(sum / divisor));
    }
}

// Decimation, for example with step 3, a 4-sample buffer and position 0: it emits indices 0 and 3,
// the position reaches 6 and drops to 2, so the next buffer starts at its index 2 and every third
// sample is kept across buffer boundaries.
void resample_to_16k(CaptureState& state, std::span<const int16_t> samples,
                     std::vector<int16_t>& out) {
    const size_t m = samples.size();
    if (m == 0) return;
    if (state.step >= 1.0) {
        // Decimation by picking the sample at the integer part of the position.
        size_t index = state.position > 0.0 ? static_cast<size_t>(state.position) : 0;
        while (index < m) {
            out.push_back(samples[index]);
            state.position += state.step;
            index = static_cast<size_t>(state.position);
        }
        state.position -= static_cast<double>(m);
        return;
    }
    // Up-sampling by linear interpolation. The position may sit between the previous
    // buffer's last sample (index -1) and this buffer's first.
    double p = state.position;
    while (true) {
        const double floor_p = std::floor(p);
        const auto i = static_cast<ptrdiff_t>(floor_p);
        // Interpolating needs samples i and i+1 inside this buffer. A point that lands on the last
        // sample waits for the next buffer, where that sample becomes index -1.
        if (i + 1 >= static_cast<ptrdiff_t>(m)) break;
        // Before any buffer has been seen, index -1 uses this buffer's first sample, so the first
        // output has no step in it.
        const double a = i < 0 ? (state.has_previous ? state.previous : samples[0])
                               : samples[static_cast<size_t>(i)];
        const double b = samples[static_cast<size_t>(i + 1)];
        const double v = a + (b - a) * (p - floor_p);
        out.push_back(static_cast<int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0))));
        p += state.step;
    }
    // With step 0.5 and 2 samples, it emits s0 and the midpoint, then stops at p = 1, so the
    // position becomes -1. The next buffer then starts from previous, then the midpoint of
    // previous and its own first sample.
    state.position = p - static_cast<double>(m);
    state.previous = samples[m - 1];
    state.has_previous = true;
}

std::vector<float> samples_to_f32(std::span<const int16_t> samples) {
    std::vector<float> out;
    append_samples_f32(out, samples);
    return out;
}

void append_samples_f32(std::vector<float>& out, std::span<const int16_t> samples) {
    // Geometric growth: an utterance kept open for minutes grows by one small chunk at a
    // time, and an exact reserve would copy the whole buffer at every chunk.
    const size_t need = out.size() + samples.size();
    if (need > out.capacity()) out.reserve(std::max(need, 2 * out.capacity()));
    // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
    for (int16_t s : samples) out.push_back(static_cast<float>(s) / 32768.0f);
}

void on_capture_i16(CaptureState& state, std::span<const int16_t> samples) {
    AudioChunk chunk;
    // The integer path never goes through float. Mono buffers are resampled directly from the
    // callback's span, with no copy.
    if (state.channels >= 2) {
        downmix_i16(samples, state.channels, state.mono_scratch);
        chunk.reserve(expected_output(state, state.mono_scratch.size()));
        resample_to_16k(state, state.mono_scratch, chunk);
    } else {
        chunk.reserve(expected_output(state, samples.size()));
        resample_to_16k(state, samples, chunk);
    }
    send_chunk(state, std::move(chunk));
}

void on_capture_i32(CaptureState& state, std::span<const int32_t> samples) {
    float_path(state, samples, from_i32);
}
void on_capture_u8(CaptureState& state, std::span<const uint8_t> samples) {
    float_path(state, samples, from_u8);
}
void on_capture_u16(CaptureState& state, std::span<const uint16_t> samples) {
    float_path(state, samples, from_u16);
}
void on_capture_f32(CaptureState& state, std::span<const float> samples) {
    float_path(state, samples, [](float x) { return x; });
}
void on_capture_f64(CaptureState& state, std::span<const double> samples) {
    float_path(state, samples, narrow_f64);
}

// Goes to stderr as one write, not to the log file.
void on_capture_error(std::string_view message) {
    const std::string line = fmt::format("murro: audio input error: {}\n", message);
    std::fwrite(line.data(), 1, line.size(), stderr);
}

// These are exactly the formats dispatch handles. open_capture rejects every other format before
// building a stream, and dispatch drops a buffer of any other format without sending a chunk.
bool is_capture_format(SampleFormat format) {
    switch (format) {
        case SampleFormat::I16:
        case SampleFormat::I32:
        case SampleFormat::U8:
        case SampleFormat::U16:
        case SampleFormat::F32:
        case SampleFormat::F64:
            return true;
        default:
            return false;
    }
}

namespace {

void dispatch(CaptureState& state, const SampleBuffer& b) {
    switch (b.format) {
        case SampleFormat::I16:
            on_capture_i16(state, typed<int16_t>(b));
            break;
        case SampleFormat::I32:
            on_capture_i32(state, typed<int32_t>(b));
            break;
        case SampleFormat::U8:
            on_capture_u8(state, typed<uint8_t>(b));
            break;
        case SampleFormat::U16:
            on_capture_u16(state, typed<uint16_t>(b));
            break;
        case SampleFormat::F32:
            on_capture_f32(state, typed<float>(b));
            break;
        case SampleFormat::F64:
            on_capture_f64(state, typed<double>(b));
            break;
        default:
            break;
    }
}

}  // namespace

namespace {

struct Opened {
    CaptureStream stream;
    InputConfig config;
};

// Each failure returns the device's own text. The CaptureState is built inside the callback's
// capture, so the stream owns it, and the lambda is mutable so that dispatch can advance the
// resampling position.
Result<Opened> open_capture(AudioSender sender, AudioHost& host) {
    auto device = host.default_input_device();
    if (!device) return fail("no input device");
    auto config = device->default_input_config();
    if (!config) return fail(config.error().message);
    if (!is_capture_format(config->format))
        return fail(
            fmt::format("unsupported sample format {}", sample_format_name(config->format)));
    const InputConfig cfg = *config;

    auto stream = device->build_input_stream(
        cfg,
        [state = CaptureState(std::move(sender), cfg.channels, cfg.sample_rate)](
            const SampleBuffer& b) mutable { dispatch(state, b); },
        [](std::string_view message) { on_capture_error(message); });
    if (!stream) return fail(stream.error().message);
    // A stream that does not start would leave the session listening to a channel that
    // never delivers: the session ends with the device's text instead.
    if (auto started = (*stream)->start(); !started) return fail(started.error().message);
    return Opened{std::move(*stream), cfg};
}

}  // namespace

Result<CaptureStream> start_capture(AudioSender sender, AudioHost& host,
                                    std::chrono::milliseconds open_deadline) {
    // Opening runs on a thread of its own so that a sound system that never answers
    // costs the session an error after the deadline instead of the whole thread.
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        bool abandoned = false;
        std::optional<Result<Opened>> result;
    };
    // Held through a shared_ptr because the opener thread can outlive this call after the
    // deadline. It checks abandoned under the same mutex that is set on timeout, so a result is
    // either delivered or dropped, never both.
    auto shared = std::make_shared<Shared>();
    const Status opener = start_detached_thread([shared, &host, tx = std::move(sender)]() mutable {
        auto opened = open_capture(std::move(tx), host);
        std::unique_lock lock(shared->mu);
        if (shared->abandoned) return;  // too late: the stream is dropped right here
        shared->result = std::move(opened);
        shared->cv.notify_all();
    });
    if (!opener) return fail(fmt::format("cannot open the microphone: {}", opener.error().message));

    std::unique_lock lock(shared->mu);
    // The predicate also covers a result that arrived before the wait began, and spurious
    // wake-ups.
    if (!shared->cv.wait_for(lock, open_deadline, [&] { return shared->result.has_value(); })) {
        shared->abandoned = true;
        return fail("the audio system did not answer; check your sound setup");
    }
    // The lock is released before the result is examined, because the opener no longer touches
    // shared state once result is set.
    auto opened = std::move(*shared->result);
    lock.unlock();
    if (!opened) return fail(opened.error().message);
    const InputConfig& cfg = opened->config;
    write_log_line(fmt::format("session: mic streaming ({} {}ch @ {}Hz)",
                               sample_format_name(cfg.format), cfg.channels, cfg.sample_rate));
    return std::move(opened->stream);
}

}  // namespace murro
