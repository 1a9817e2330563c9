#pragma once
// The audio input layer: the default input device, its default input configuration,
// and input streams that deliver interleaved buffers to a data callback on the layer's
// own capture thread. The real layer is ALSA (alsa_input.h); session tests put their
// own AudioHost in its place to feed audio without a sound system.
//
// Thread safety: a host may be used from any thread. A device and a stream belong to
// the thread that made them. The data and error callbacks run on the stream's capture
// thread, never concurrently with each other, and are destroyed on that thread or by
// the stream's destructor. Dropping the stream first delivers what the device had
// captured and not yet handed over (without waiting for more), then stops the
// deliveries; it returns within about a second even when the device is stuck inside a
// read: such a thread is left to finish on its own, delivers nothing more and destroys
// the callbacks when the read returns.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace murro {

enum class SampleFormat { I8, I16, I32, I64, U8, U16, U32, U64, F32, F64 };

// "I8", "I16", ... as they appear in log lines and error texts.
std::string_view sample_format_name(SampleFormat format);
size_t sample_format_bytes(SampleFormat format);

struct InputConfig {
    uint16_t channels = 1;
    uint32_t sample_rate = 16000;  // Hz
    SampleFormat format = SampleFormat::I16;
};

// One delivery: `samples` interleaved samples (frames x channels) of `format`,
// native byte order, valid only during the callback.
struct SampleBuffer {
    SampleFormat format;
    const void* data;
    size_t samples;
};

// Move-only: the data callback holds the session's audio sender, and a copy would be a
// second sender that keeps the session's channel open after the stream has gone.
using DataCallback = std::move_only_function<void(const SampleBuffer&)>;
// Errors reported by a running stream. A recoverable one (an overrun) leaves the stream
// running; after an unrecoverable one the stream ends, and the callbacks are destroyed.
using ErrorCallback = std::move_only_function<void(std::string_view message)>;

class InputStream {
  public:
    virtual ~InputStream() = default;  // stops the capture (bounded, see above)
    // Starts delivering; the capture thread runs from here until the stream is dropped
    // or fails for good. An error when the device cannot start (no thread then runs).
    virtual Status start() = 0;
};

class InputDevice {
  public:
    virtual ~InputDevice() = default;
    virtual Result<InputConfig> default_input_config() = 0;
    // Builds a stream in the configuration's channel count, rate and sample format with
    // the layer's default buffer size. The callbacks are moved into the stream.
    virtual Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config,
                                                                    DataCallback on_data,
                                                                    ErrorCallback on_error) = 0;
};

class AudioHost {
  public:
    virtual ~AudioHost() = default;
    // None when the system has no default input device at all.
    virtual std::unique_ptr<InputDevice> default_input_device() = 0;
};

// The process-wide ALSA host (never destroyed).
AudioHost& default_audio_host();

}  // namespace murro
