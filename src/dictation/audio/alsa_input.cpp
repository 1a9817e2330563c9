#include "dictation/audio/alsa_input.h"

#include <alsa/asoundlib.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/thread.h"

namespace murro {
namespace {

// ALSA prints its own diagnostics ("cannot find card ...") to the terminal unless
// given a handler; ours keeps them for whoever asks with MURRO_ALSA_DEBUG.
void alsa_error_handler(const char* file, int line, const char* function, int err, const char* fmt,
                        ...) {
    static const bool debug = std::getenv("MURRO_ALSA_DEBUG") != nullptr;
    if (!debug) return;
    char text[512];
    va_list args;
    va_start(args, fmt);
    std::vsnprintf(text, sizeof text, fmt, args);
    va_end(args);
    std::fprintf(stderr, "alsa: %s:%d %s: %s%s%s\n", file, line, function, text, err ? ": " : "",
                 err ? snd_strerror(err) : "");
}

void install_error_handler() {
    static std::once_flag once;
    std::call_once(once, [] { snd_lib_error_set_handler(&alsa_error_handler); });
}

struct FormatEntry {
    SampleFormat ours;
    snd_pcm_format_t alsa;
};

// Preference order of the default configuration (see alsa_input.h).
constexpr FormatEntry kFormats[] = {
    {SampleFormat::I16, SND_PCM_FORMAT_S16}, {SampleFormat::F32, SND_PCM_FORMAT_FLOAT},
    {SampleFormat::I32, SND_PCM_FORMAT_S32}, {SampleFormat::F64, SND_PCM_FORMAT_FLOAT64},
    {SampleFormat::U16, SND_PCM_FORMAT_U16}, {SampleFormat::U8, SND_PCM_FORMAT_U8},
    {SampleFormat::I8, SND_PCM_FORMAT_S8},   {SampleFormat::U32, SND_PCM_FORMAT_U32},
};

std::optional<snd_pcm_format_t> to_alsa(SampleFormat f) {
    for (const auto& e : kFormats)
        if (e.ours == f) return e.alsa;
    return std::nullopt;
}

std::string alsa_text(std::string_view what, int err) {
    return fmt::format("{}: {}", what, snd_strerror(err));
}

struct PcmCloser {
    void operator()(snd_pcm_t* pcm) const { snd_pcm_close(pcm); }
};
using PcmHandle = std::unique_ptr<snd_pcm_t, PcmCloser>;

struct HwParamsFree {
    void operator()(snd_pcm_hw_params_t* p) const { snd_pcm_hw_params_free(p); }
};
using HwParams = std::unique_ptr<snd_pcm_hw_params_t, HwParamsFree>;

HwParams alloc_hw_params() {
    snd_pcm_hw_params_t* p = nullptr;
    if (snd_pcm_hw_params_malloc(&p) < 0) return nullptr;
    return HwParams(p);
}

// ALSA's descriptors are opened without O_CLOEXEC; a child we start must inherit none.
void mark_cloexec(snd_pcm_t* pcm) {
    const int n = snd_pcm_poll_descriptors_count(pcm);
    if (n <= 0) return;
    std::vector<pollfd> fds(static_cast<size_t>(n));
    const int got = snd_pcm_poll_descriptors(pcm, fds.data(), static_cast<unsigned>(n));
    for (int i = 0; i < got; ++i) {
        const int flags = ::fcntl(fds[static_cast<size_t>(i)].fd, F_GETFD);
        if (flags >= 0) ::fcntl(fds[static_cast<size_t>(i)].fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

Result<PcmHandle> open_default(int* errno_out) {
    snd_pcm_t* pcm = nullptr;
    const int err = snd_pcm_open(&pcm, "default", SND_PCM_STREAM_CAPTURE, SND_PCM_NONBLOCK);
    if (err < 0) {
        if (errno_out) *errno_out = -err;
        return fail(alsa_text("cannot open the default input device", err));
    }
    mark_cloexec(pcm);
    return PcmHandle(pcm);
}

// Recovery leaves the device prepared (after an overrun, or a resume the driver cannot
// do), running (a driver that resumes by itself) or still suspended; only a prepared
// device may be started.
int restart_after_recovery(snd_pcm_t* pcm) {
    switch (snd_pcm_state(pcm)) {
        case SND_PCM_STATE_RUNNING:
            return 0;
        case SND_PCM_STATE_PREPARED:
            return snd_pcm_start(pcm);
        default: {
            const int err = snd_pcm_prepare(pcm);
            return err < 0 ? err : snd_pcm_start(pcm);
        }
    }
}

// How long dropping a stream waits for its capture thread. A device can block inside a
// read for as long as it likes; past this the thread is left to finish on its own.
constexpr auto kDropWait = std::chrono::seconds(1);

// What the capture thread works on. The stream and its thread share it, so a thread
// stuck in a read can be left behind: whichever lets go last closes the device.
struct StreamCore {
    PcmHandle pcm;
    InputConfig config;
    snd_pcm_uframes_t period;
    int stop_fd;
    // Held across each delivery, so a drop that stops waiting knows that no delivery is
    // under way and none follows.
    std::mutex deliver_mu;
    bool dropped = false;  // guarded by deliver_mu
    std::mutex mu;
    std::condition_variable cv;
    bool finished = false;

    StreamCore(PcmHandle p, InputConfig c, snd_pcm_uframes_t per, int fd)
        : pcm(std::move(p)), config(c), period(per), stop_fd(fd) {}
    ~StreamCore() {
        snd_pcm_drop(pcm.get());
        ::close(stop_fd);
    }
};

// Hands one read to the data callback unless the stream has gone meanwhile.
bool deliver(StreamCore& core, DataCallback& on_data, const unsigned char* data,
             snd_pcm_sframes_t frames) {
    std::lock_guard lock(core.deliver_mu);
    if (core.dropped) return false;
    on_data(
        SampleBuffer{core.config.format, data, static_cast<size_t>(frames) * core.config.channels});
    return true;
}

// At a stop: what the device has captured and nobody has read yet (up to a buffer, about
// a second, when the capture thread fell behind on a busy machine) holds the last words
// before the stop. It is read out without waiting, and no more than the device held
// when the stop came, so a source that always has data cannot hold the stop up.
//
// During capture (`whole_periods`) the same read lets a thread that was kept off the CPU
// catch up at its next wake, in whole periods, instead of one period per wake: a reader
// that takes in less than the device captures overruns the buffer and loses audio.
// Returns false when the stream must end (the channel is gone).
bool read_out(StreamCore& core, DataCallback& on_data, std::vector<unsigned char>& buffer,
              bool whole_periods = false) {
    snd_pcm_t* pcm = core.pcm.get();
    const snd_pcm_format_t format = *to_alsa(core.config.format);
    snd_pcm_sframes_t left = snd_pcm_avail(pcm);
    const auto least = static_cast<snd_pcm_sframes_t>(whole_periods ? core.period : 1);
    while (left >= least) {
        const auto want =
            std::min<snd_pcm_uframes_t>(core.period, static_cast<snd_pcm_uframes_t>(left));
        snd_pcm_format_set_silence(format, buffer.data(),
                                   static_cast<unsigned>(want * core.config.channels));
        const snd_pcm_sframes_t n = snd_pcm_readi(pcm, buffer.data(), want);
        if (n <= 0) return true;  // a fault shows again at the capture loop's next read
        if (!deliver(core, on_data, buffer.data(), n)) return false;
        left -= n;
    }
    return true;
}

void run_capture(StreamCore& core, DataCallback& on_data, ErrorCallback& on_error) {
    snd_pcm_t* pcm = core.pcm.get();
    const int npcm = snd_pcm_poll_descriptors_count(pcm);
    if (npcm < 0) {
        on_error(alsa_text("cannot poll the input device", npcm));
        return;
    }
    std::vector<pollfd> fds(static_cast<size_t>(npcm) + 1);
    const InputConfig config = core.config;
    const snd_pcm_uframes_t period = core.period;
    const snd_pcm_format_t format = *to_alsa(config.format);
    const size_t frame_bytes = sample_format_bytes(config.format) * config.channels;
    std::vector<unsigned char> buffer(period * frame_bytes);

    while (true) {
        const int got = snd_pcm_poll_descriptors(pcm, fds.data(), static_cast<unsigned>(npcm));
        if (got < 0) {
            on_error(alsa_text("cannot poll the input device", got));
            return;
        }
        fds[static_cast<size_t>(got)] = pollfd{core.stop_fd, POLLIN, 0};
        const int pr = ::poll(fds.data(), static_cast<nfds_t>(got + 1), -1);
        if (pr < 0) {
            if (errno == EINTR) continue;
            on_error(fmt::format("poll failed: {}", std::strerror(errno)));
            return;
        }
        if (fds[static_cast<size_t>(got)].revents) {  // the stream is being dropped
            read_out(core, on_data, buffer);
            return;
        }
        unsigned short revents = 0;
        const int rr =
            snd_pcm_poll_descriptors_revents(pcm, fds.data(), static_cast<unsigned>(got), &revents);
        if (rr < 0) {
            on_error(alsa_text("cannot poll the input device", rr));
            return;
        }
        if (!(revents & (POLLIN | POLLERR))) {
            // A hang-up without data (an unplugged device) stays set for good: polling
            // again would spin, and the session would wait for audio that never comes.
            if (revents & (POLLHUP | POLLNVAL)) {
                on_error("the input device has gone away");
                return;
            }
            continue;
        }

        // Some plugins report a full read and leave the buffer untouched (a file
        // source past its end): what they do not write must read as silence.
        snd_pcm_format_set_silence(format, buffer.data(),
                                   static_cast<unsigned>(period * config.channels));
        const snd_pcm_sframes_t n = snd_pcm_readi(pcm, buffer.data(), period);
        if (n > 0) {
            if (!deliver(core, on_data, buffer.data(), n)) return;
            if (!read_out(core, on_data, buffer, true)) return;
            continue;
        }
        if (n == 0 || n == -EAGAIN || n == -EINTR) {
            // Ready by poll but nothing to read: wait a moment for the stop request
            // rather than spin on a device that keeps saying so.
            pollfd stop{core.stop_fd, POLLIN, 0};
            if (::poll(&stop, 1, 2) > 0) {
                read_out(core, on_data, buffer);
                return;
            }
            continue;
        }
        if (n == -EPIPE || n == -ESTRPIPE) {
            on_error(n == -EPIPE ? "input overrun: some audio was lost"
                                 : "input device was suspended");
            const int rec = snd_pcm_recover(pcm, static_cast<int>(n), 1);
            const int st = rec < 0 ? rec : restart_after_recovery(pcm);
            if (st < 0) {
                on_error(alsa_text("the input device cannot recover", st));
                return;
            }
            continue;
        }
        on_error(alsa_text("the input device failed", static_cast<int>(n)));
        return;
    }
}

class AlsaStream final : public InputStream {
  public:
    AlsaStream(PcmHandle pcm, InputConfig config, snd_pcm_uframes_t period, DataCallback on_data,
               ErrorCallback on_error, int stop_fd)
        : core_(std::make_shared<StreamCore>(std::move(pcm), config, period, stop_fd)),
          on_data_(std::move(on_data)),
          on_error_(std::move(on_error)) {}

    ~AlsaStream() override {
        if (!thread_.joinable()) return;
        // The capture thread reads out what the device still holds, then ends.
        const uint64_t one = 1;
        while (::write(core_->stop_fd, &one, sizeof one) < 0 && errno == EINTR) {
        }
        std::unique_lock lock(core_->mu);
        const bool finished = core_->cv.wait_for(lock, kDropWait, [&] { return core_->finished; });
        lock.unlock();
        if (finished) {
            thread_.join();
            return;
        }
        {
            std::lock_guard deliveries(core_->deliver_mu);
            core_->dropped = true;
        }
        thread_.detach();  // it delivers nothing more and closes the device when it returns
    }

    Status start() override {
        if (thread_.joinable() || !on_data_)
            return fail("the input stream has already been started");
        const int err = snd_pcm_start(core_->pcm.get());
        if (err < 0) return fail(alsa_text("cannot start the input stream", err));
        auto thread = start_thread([core = core_, on_data = std::move(on_data_),
                                    on_error = std::move(on_error_)]() mutable {
            run_capture(*core, on_data, on_error);
            // Dropping the callbacks here releases whatever they hold (the audio
            // sender), so a stream that ended by itself closes the session's channel.
            on_data = nullptr;
            on_error = nullptr;
            std::lock_guard lock(core->mu);
            core->finished = true;
            core->cv.notify_all();
        });
        if (!thread) {
            snd_pcm_drop(core_->pcm.get());
            return fail(fmt::format("cannot start the capture thread: {}", thread.error().message));
        }
        thread_ = std::move(*thread);
        return {};
    }

  private:
    std::shared_ptr<StreamCore> core_;
    DataCallback on_data_;
    ErrorCallback on_error_;
    std::thread thread_;
};

class AlsaDevice final : public InputDevice {
  public:
    AlsaDevice(PcmHandle pcm, std::string open_error)
        : pcm_(std::move(pcm)), open_error_(std::move(open_error)) {}

    Result<InputConfig> default_input_config() override {
        if (!pcm_) {
            auto reopened = open_default(nullptr);
            if (!reopened)
                return fail(open_error_.empty() ? reopened.error().message : open_error_);
            pcm_ = std::move(*reopened);
        }
        auto hw = alloc_hw_params();
        if (!hw) return fail("out of memory");
        snd_pcm_t* pcm = pcm_.get();
        int err = snd_pcm_hw_params_any(pcm, hw.get());
        if (err < 0) return fail(alsa_text("cannot read the input device's configurations", err));

        InputConfig config;
        bool have_format = false;
        for (const auto& e : kFormats) {
            if (snd_pcm_hw_params_test_format(pcm, hw.get(), e.alsa) == 0 &&
                snd_pcm_hw_params_test_access(pcm, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED) == 0) {
                config.format = e.ours;
                have_format = true;
                break;
            }
        }
        if (!have_format) return fail("the input device offers no sample format murro can read");

        unsigned channels = 1;
        if (snd_pcm_hw_params_test_channels(pcm, hw.get(), 1) != 0) {
            err = snd_pcm_hw_params_get_channels_min(hw.get(), &channels);
            if (err < 0)
                return fail(alsa_text("cannot read the input device's channel counts", err));
        }
        if (channels == 0 || channels > 65535)
            return fail(fmt::format("unusable channel count {}", channels));
        config.channels = static_cast<uint16_t>(channels);

        unsigned rate = 16000;
        if (snd_pcm_hw_params_test_rate(pcm, hw.get(), rate, 0) != 0) {
            auto above = alloc_hw_params();
            if (!above) return fail("out of memory");
            snd_pcm_hw_params_copy(above.get(), hw.get());
            unsigned lowest = 16001;
            int dir = 0;
            if (snd_pcm_hw_params_set_rate_min(pcm, above.get(), &lowest, &dir) == 0 &&
                snd_pcm_hw_params_set_rate_first(pcm, above.get(), &rate, &dir) == 0) {
                // rate holds the lowest offered rate above 16 kHz
            } else {
                dir = 0;
                err = snd_pcm_hw_params_get_rate_max(hw.get(), &rate, &dir);
                if (err < 0)
                    return fail(alsa_text("cannot read the input device's sample rates", err));
            }
        }
        if (rate == 0) return fail("the input device reports a sample rate of 0 Hz");
        config.sample_rate = rate;
        return config;
    }

    Result<std::unique_ptr<InputStream>> build_input_stream(const InputConfig& config,
                                                            DataCallback on_data,
                                                            ErrorCallback on_error) override {
        if (!pcm_) {
            auto reopened = open_default(nullptr);
            if (!reopened) return fail(reopened.error().message);
            pcm_ = std::move(*reopened);
        }
        const auto format = to_alsa(config.format);
        if (!format)
            return fail(
                fmt::format("ALSA has no {} sample format", sample_format_name(config.format)));
        if (config.channels == 0 || config.sample_rate == 0)
            return fail("invalid input configuration");
        snd_pcm_t* pcm = pcm_.get();

        auto hw = alloc_hw_params();
        if (!hw) return fail("out of memory");
        int err = snd_pcm_hw_params_any(pcm, hw.get());
        if (err >= 0)
            err = snd_pcm_hw_params_set_access(pcm, hw.get(), SND_PCM_ACCESS_RW_INTERLEAVED);
        if (err >= 0) err = snd_pcm_hw_params_set_format(pcm, hw.get(), *format);
        if (err >= 0) err = snd_pcm_hw_params_set_channels(pcm, hw.get(), config.channels);
        if (err >= 0) err = snd_pcm_hw_params_set_rate(pcm, hw.get(), config.sample_rate, 0);
        if (err < 0) return fail(alsa_text("the input device refuses the configuration", err));
        // 100 ms periods: the voice gate adapts its noise floor once per delivered chunk,
        // and its rates are tuned for chunks of this length (with 20 ms chunks a steady
        // loud vowel counted as quiet after under two seconds and cut the utterance).
        snd_pcm_uframes_t period = std::max<snd_pcm_uframes_t>(config.sample_rate / 10, 1);
        int dir = 0;
        err = snd_pcm_hw_params_set_period_size_near(pcm, hw.get(), &period, &dir);
        if (err < 0) return fail(alsa_text("the input device refuses a 100 ms period", err));
        snd_pcm_uframes_t buffer = period * 10;
        err = snd_pcm_hw_params_set_buffer_size_near(pcm, hw.get(), &buffer);
        if (err < 0) return fail(alsa_text("the input device refuses the buffer size", err));
        err = snd_pcm_hw_params(pcm, hw.get());
        if (err < 0) return fail(alsa_text("cannot configure the input device", err));
        snd_pcm_hw_params_get_period_size(hw.get(), &period, &dir);

        snd_pcm_sw_params_t* sw = nullptr;
        snd_pcm_sw_params_alloca(&sw);
        err = snd_pcm_sw_params_current(pcm, sw);
        if (err >= 0) err = snd_pcm_sw_params_set_avail_min(pcm, sw, period);
        if (err >= 0) err = snd_pcm_sw_params(pcm, sw);
        if (err < 0) return fail(alsa_text("cannot configure the input device", err));
        err = snd_pcm_prepare(pcm);
        if (err < 0) return fail(alsa_text("cannot prepare the input device", err));
        mark_cloexec(pcm);

        const int stop_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stop_fd < 0) return fail(fmt::format("eventfd: {}", std::strerror(errno)));
        return std::unique_ptr<InputStream>(new AlsaStream(
            std::move(pcm_), config, period, std::move(on_data), std::move(on_error), stop_fd));
    }

  private:
    PcmHandle pcm_;
    std::string open_error_;
};

class AlsaHost final : public AudioHost {
  public:
    AlsaHost() { install_error_handler(); }

    std::unique_ptr<InputDevice> default_input_device() override {
        int error_number = 0;
        auto pcm = open_default(&error_number);
        if (pcm) return std::make_unique<AlsaDevice>(std::move(*pcm), std::string());
        if (error_number == ENOENT || error_number == ENODEV || error_number == ENXIO)
            return nullptr;
        return std::make_unique<AlsaDevice>(nullptr, pcm.error().message);
    }
};

}  // namespace

std::unique_ptr<AudioHost> make_alsa_host() {
    return std::make_unique<AlsaHost>();
}

AudioHost& default_audio_host() {
    static AudioHost* host = make_alsa_host().release();
    return *host;
}

}  // namespace murro
