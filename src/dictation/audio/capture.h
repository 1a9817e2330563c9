#pragma once
// Microphone capture: the default input device's audio, whatever its format, channel
// count and rate, turned into 16 kHz mono signed 16-bit chunks on the session's audio
// channel.
//
//   auto [tx, rx] = make_channel<AudioChunk>();
//   auto stream = start_capture(std::move(tx));   // keep it for the whole session
//   ... rx.recv_for(80ms) ...                      // closed once the capture has ended
//   stream->reset();                               // stops the capture
//
// The conversion functions are pure and exposed for tests and benchmarks; the data
// callbacks run on the audio layer's capture thread and own their CaptureState.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "dictation/audio/audio_input.h"
#include "host/channel.h"

namespace murro {

// One data callback's audio: signed 16-bit mono at 16000 samples per second, never empty.
using AudioChunk = std::vector<int16_t>;
using AudioSender = Sender<AudioChunk>;
using AudioReceiver = Receiver<AudioChunk>;
using CaptureStream = std::unique_ptr<InputStream>;

// State of the data callback, carried from one buffer to the next.
struct CaptureState {
    AudioSender sender;
    uint16_t channels = 1;
    // Input samples per output sample: rate / 16000. At 1 or more the sample at the
    // integer part of the position is picked (no filter); below 1 (a device slower than
    // 16 kHz) the audio is interpolated up, so it reaches the recogniser at its true speed.
    double step = 1.0;
    double position = 0.0;
    int16_t previous = 0;  // last input sample of the previous buffer (up-sampling only)
    bool has_previous = false;
    // Scratch space reused across buffers, so the hot path allocates only the chunk.
    std::vector<float> float_scratch;
    std::vector<int16_t> mono_scratch;

    CaptureState() = default;
    CaptureState(AudioSender tx, uint16_t channel_count, uint32_t sample_rate);
};

// rate / 16000 as a 64-bit float.
double resample_step(uint32_t sample_rate);

// Data callbacks, one per handled format: each converts one interleaved buffer and sends
// the result as one AudioChunk (nothing when it comes out empty).
void on_capture_i16(CaptureState& state, std::span<const int16_t> samples);
void on_capture_i32(CaptureState& state, std::span<const int32_t> samples);
void on_capture_u8(CaptureState& state, std::span<const uint8_t> samples);
void on_capture_u16(CaptureState& state, std::span<const uint16_t> samples);
void on_capture_f32(CaptureState& state, std::span<const float> samples);
void on_capture_f64(CaptureState& state, std::span<const double> samples);
// Writes the stream error to standard error; the stream and the session go on.
void on_capture_error(std::string_view message);

bool is_capture_format(SampleFormat format);

// Frame averages of interleaved float samples as 16-bit values: each value limited to
// [-1, 1], times 32767, truncated. NaN gives 0. A short last frame is still divided by
// the full channel count.
std::vector<int16_t> downmix_to_i16(std::span<const float> samples, uint16_t channels);
void downmix_to_i16(std::span<const float> samples, uint16_t channels, std::vector<int16_t>& out);

// Appends the 16 kHz samples of `samples` to `out` and carries the position (and, when
// up-sampling, the last sample) into the next call.
void resample_to_16k(CaptureState& state, std::span<const int16_t> samples,
                     std::vector<int16_t>& out);

// x / 32768 as 32-bit floats.
std::vector<float> samples_to_f32(std::span<const int16_t> samples);
void append_samples_f32(std::vector<float>& out, std::span<const int16_t> samples);

// Opens the default input device with its default configuration and starts a stream
// that feeds `sender`. Errors: "no input device", "unsupported sample format {}", the
// audio layer's own text, or — when the sound system has not answered within
// open_deadline — "the audio system did not answer; check your sound setup" (the hung
// open is left behind on a thread of its own; `host` must outlive it). Logs
// "session: mic streaming (...)" on success.
Result<CaptureStream> start_capture(
    AudioSender sender, AudioHost& host = default_audio_host(),
    std::chrono::milliseconds open_deadline = std::chrono::seconds(6));

}  // namespace murro
