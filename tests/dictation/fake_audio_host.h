/*
 * Test doubles for the audio host: FakeHost builds a FakeDevice from a copy of its FakeSetup, and
 * the device returns either the setup's configuration and build error or a FakeStream over copies
 * of the setup's buffers. Calling start on the stream moves the callbacks into a worker thread
 * that feeds every buffer in order and then reports an error. fake_buffer packs typed samples into
 * the raw bytes a FakeBuffer holds.
 */
#pragma once
// An audio layer without ALSA: the device, its configuration and the buffers a stream
// delivers are given by the test. A started stream delivers its buffers on its own
// thread, then ends as a failed device would: the callbacks are destroyed, so the
// session's audio channel closes.
#include <atomic>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "dictation/audio/audio_input.h"

namespace murro::test {

struct FakeBuffer {
    SampleFormat format;
    std::vector<unsigned char> bytes;
};

class FakeStream final : public InputStream {
  public:
    FakeStream(std::vector<FakeBuffer> buffers, DataCallback on_data, ErrorCallback on_error)
        : buffers_(std::move(buffers)),
          on_data_(std::move(on_data)),
          on_error_(std::move(on_error)) {}
    // Setting stop_ makes the thread skip the remaining buffers, but the error callback still runs
    // before the join returns.
    ~FakeStream() override {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
    }
    Status start() override {
        thread_ = std::thread(
            [this, on_data = std::move(on_data_), on_error = std::move(on_error_)]() mutable {
                for (const auto& b : buffers_) {
                    if (stop_) break;
                    // The sample count is the byte count divided by the format's sample size; for
                    // example, 3200 bytes of 2-byte samples give 1600, and a partial trailing
                    // sample is dropped.
                    on_data(SampleBuffer{b.format, b.bytes.data(),
                                         b.bytes.size() / sample_format_bytes(b.format)});
                }
                on_error("end of the test audio");
                // Dropping the callbacks here destroys them on the stream thread while the stream
                // object still exists.
                on_data = nullptr;
                on_error = nullptr;
            });
        return {};
    }

  private:
    std::vector<FakeBuffer> buffers_;
    DataCallback on_data_;
    ErrorCallback on_error_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct FakeSetup {
    bool has_device = true;
    Result<InputConfig> config = InputConfig{};
    std::optional<std::string> build_error;
    std::vector<FakeBuffer> buffers;
};

class FakeDevice final : public InputDevice {
  public:
    explicit FakeDevice(FakeSetup setup) : setup_(std::move(setup)) {}
    Result<InputConfig> default_input_config() override { return setup_.config; }
    Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig&,
                                                            DataCallback on_data,
                                                            ErrorCallback on_error) override {
        // A build error is returned before any stream exists, and the requested configuration is
        // ignored either way.
        if (setup_.build_error) return fail(*setup_.build_error);
        return std::unique_ptr<InputStream>(
            std::make_unique<FakeStream>(setup_.buffers, std::move(on_data), std::move(on_error)));
    }

  private:
    FakeSetup setup_;
};

class FakeHost final : public AudioHost {
  public:
    explicit FakeHost(FakeSetup setup) : setup_(std::move(setup)) {}
    std::unique_ptr<InputDevice> default_input_device() override {
        if (!setup_.has_device) return nullptr;
        // Each call makes a new device with its own copy of the setup, so every stream built
        // replays the same buffers.
        return std::make_unique<FakeDevice>(setup_);
    }

  private:
    FakeSetup setup_;
};

template <class T>
FakeBuffer fake_buffer(SampleFormat format, const std::vector<T>& samples) {
    FakeBuffer b{format, {}};
    // The bytes are in host order; for example, 1600 int16_t samples give 3200 bytes.
    b.bytes.resize(samples.size() * sizeof(T));
    std::memcpy(b.bytes.data(), samples.data(), b.bytes.size());
    return b;
}

}  // namespace murro::test
