// Capture through real ALSA: a test HOME's .asoundrc makes "default" a raw file (exact,
// unpaced) or the test plugin (any format, channel count and rate; paced or not; failing
// on demand). No sound card is needed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <ctime>
#include <random>
#include <thread>

#include "convert_buffer.h"
#include "dictation/audio/capture.h"
#include "dictation/audio/probe.h"
#include "support/alsa_home.h"

namespace murro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::AlsaHome;

struct Collected {
    AudioChunk samples;
    std::vector<size_t> chunk_sizes;
    bool closed = false;
};

Collected collect(AudioReceiver& rx, size_t want, std::chrono::milliseconds limit = 10s) {
    Collected c;
    const auto deadline = Clock::now() + limit;
    while (c.samples.size() < want && Clock::now() < deadline) {
        auto got = rx.recv_for(50ms);
        if (got) {
            c.chunk_sizes.push_back(got->size());
            c.samples.insert(c.samples.end(), got->begin(), got->end());
        } else if (got.error() == RecvError::closed) {
            c.closed = true;
            break;
        }
    }
    return c;
}

std::vector<int16_t> random_i16(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_int_distribution<int> d(-32768, 32767);
    std::vector<int16_t> v(n);
    for (auto& s : v) s = static_cast<int16_t>(d(rng));
    return v;
}

// The test plugin plays `samples` as 16 kHz mono S16, with more of its fields.
void play_samples(AlsaHome& home, const std::vector<int16_t>& samples, const std::string& fields) {
    test::write_wav(home.path("in.wav"), test::as_bytes(samples), 1, 16000, 16, 1);
    home.use_plugin("file \"" + home.path("in.wav").string() +
                    "\" format \"S16_LE\" channels 1 rate 16000 " + fields);
}

TEST(AlsaCapture, FileSourceDeliversExactlyTheseSamples) {
    AlsaHome home;
    const auto samples = random_i16(5000, 1);
    test::write_bytes(home.path("in.raw"), samples.data(), samples.size() * 2);
    home.use_file(home.path("in.raw"));

    auto [tx, rx] = make_channel<AudioChunk>();
    auto stream = start_capture(std::move(tx));
    ASSERT_TRUE(stream) << stream.error().message;
    const auto got = collect(rx, 6000);
    stream->reset();
    ASSERT_GE(got.samples.size(), 6000u);
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), got.samples.begin()));
    // Past the end of the file the device keeps delivering: as silence, not stale data.
    EXPECT_TRUE(std::all_of(got.samples.begin() + 5000, got.samples.begin() + 6000,
                            [](int16_t s) { return s == 0; }));
    EXPECT_NE(home.log().find("session: mic streaming (I16 1ch @ 16000Hz)\n"), std::string::npos);
    // Once the stream is dropped the channel is closed: the callback's sender went with it.
    EXPECT_TRUE(rx.closed());
}

struct FormatCase {
    const char* alsa;
    SampleFormat format;
    uint16_t channels;
    uint32_t rate;
};

// Bytes of `frames` frames of a test signal in the given format.
std::vector<unsigned char> signal_bytes(const FormatCase& c, size_t frames) {
    std::mt19937 rng(c.rate + c.channels);
    std::uniform_real_distribution<double> d(-1.0, 1.0);
    const size_t n = frames * c.channels;
    std::vector<unsigned char> out(n * sample_format_bytes(c.format));
    for (size_t i = 0; i < n; ++i) {
        const double x = d(rng);
        unsigned char* p = out.data() + i * sample_format_bytes(c.format);
        switch (c.format) {
            case SampleFormat::I16: {
                int16_t v = static_cast<int16_t>(x * 32767);
                std::memcpy(p, &v, 2);
                break;
            }
            case SampleFormat::I32: {
                int32_t v = static_cast<int32_t>(x * 2147483647.0);
                std::memcpy(p, &v, 4);
                break;
            }
            case SampleFormat::U8: {
                *p = static_cast<uint8_t>(128 + x * 127);
                break;
            }
            case SampleFormat::U16: {
                uint16_t v = static_cast<uint16_t>(32768 + x * 32767);
                std::memcpy(p, &v, 2);
                break;
            }
            case SampleFormat::F32: {
                float v = static_cast<float>(x * 1.2);
                std::memcpy(p, &v, 4);
                break;
            }
            case SampleFormat::F64: {
                double v = x * 1.2;
                std::memcpy(p, &v, 8);
                break;
            }
            default:
                break;
        }
    }
    return out;
}

std::string fmt_fields(const FormatCase& c, const std::string& wav) {
    return "file \"" + wav + "\" format \"" + c.alsa + "\" channels " + std::to_string(c.channels) +
           " rate " + std::to_string(c.rate) + " pace false";
}

TEST(AlsaCapture, EveryHandledFormatThroughThePlugin) {
    const FormatCase cases[] = {
        {"S16_LE", SampleFormat::I16, 2, 48000}, {"FLOAT_LE", SampleFormat::F32, 2, 44100},
        {"S32_LE", SampleFormat::I32, 1, 32000}, {"U8", SampleFormat::U8, 1, 16000},
        {"U16_LE", SampleFormat::U16, 3, 16000}, {"FLOAT64_LE", SampleFormat::F64, 1, 48000},
        {"S16_LE", SampleFormat::I16, 1, 8000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.alsa + std::string(" ") + std::to_string(c.channels) + "ch " +
                     std::to_string(c.rate));
        AlsaHome home;
        const size_t period = c.rate / 10;  // the period policy: 100 ms
        const size_t frames = period * 12;
        const auto bytes = signal_bytes(c, frames);
        test::write_wav(home.path("in.wav"), bytes, c.channels, c.rate, 16, 1);
        home.use_plugin(fmt_fields(c, home.path("in.wav").string()));

        // The reference: the same conversion replayed over 100 ms buffers.
        CaptureState ref(AudioSender(), c.channels, c.rate);
        AudioChunk expect;
        const size_t frame_bytes = sample_format_bytes(c.format) * c.channels;
        for (size_t f = 0; f < frames; f += period) {
            const auto chunk = test::convert_buffer(
                ref, SampleBuffer{c.format, bytes.data() + f * frame_bytes, period * c.channels});
            expect.insert(expect.end(), chunk.begin(), chunk.end());
        }

        auto [tx, rx] = make_channel<AudioChunk>();
        auto stream = start_capture(std::move(tx));
        ASSERT_TRUE(stream) << stream.error().message;
        const auto got = collect(rx, expect.size());
        stream->reset();
        ASSERT_GE(got.samples.size(), expect.size());
        EXPECT_TRUE(std::equal(expect.begin(), expect.end(), got.samples.begin()));
        const std::string line =
            std::string("session: mic streaming (") + std::string(sample_format_name(c.format)) +
            " " + std::to_string(c.channels) + "ch @ " + std::to_string(c.rate) + "Hz)";
        EXPECT_NE(home.log().find(line), std::string::npos) << line;
    }
}

TEST(AlsaCapture, FormatsCaptureRefusesStillPassTheProbe) {
    for (auto [alsa, name] : {std::pair{"U32_LE", "U32"}, std::pair{"S8", "I8"}}) {
        AlsaHome home;
        home.use_plugin(std::string("format \"") + alsa + "\" channels 1 rate 16000 pace false");
        auto [tx, rx] = make_channel<AudioChunk>();
        auto stream = start_capture(std::move(tx));
        ASSERT_FALSE(stream);
        EXPECT_EQ(stream.error().message, std::string("unsupported sample format ") + name);
        EXPECT_TRUE(rx.closed());
        EXPECT_TRUE(mic_probe_child()) << name;
    }
}

// Standard error of this process while `f` runs.
template <class F>
std::string stderr_of(F f) {
    std::fflush(stderr);
    char path[] = "/tmp/murro-stderr-XXXXXX";
    const int fd = ::mkstemp(path);
    const int saved = ::dup(2);
    ::dup2(fd, 2);
    f();
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
    ::close(fd);
    const std::string text = test::read_file(path);
    ::unlink(path);
    return text;
}

TEST(AlsaCapture, NoConfigurationMeansNoInputDevice) {
    AlsaHome home;  // no .asoundrc and no sound card
    auto [tx, rx] = make_channel<AudioChunk>();
    Result<CaptureStream> stream = fail("not run");
    // ALSA's own "cannot find card" lines go to our handler, not the terminal.
    EXPECT_EQ(stderr_of([&] { stream = start_capture(std::move(tx)); }), "");
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message, "no input device");
    auto probe = mic_probe_child();
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().message, "no input device");
}

TEST(AlsaCapture, DeviceFailuresCarryTheAudioLayerText) {
    AlsaHome home;
    home.use_plugin("fail \"open\" errno 16");
    auto [tx, rx] = make_channel<AudioChunk>();
    auto stream = start_capture(std::move(tx));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message,
              "cannot open the default input device: Device or resource busy");
    auto probe = mic_probe_child();
    ASSERT_FALSE(probe);
    EXPECT_EQ(
        probe.error().message,
        "input device not usable: cannot open the default input device: Device or resource busy");

    home.use_plugin("fail \"hw_params\" errno 5");
    auto [tx2, rx2] = make_channel<AudioChunk>();
    auto stream2 = start_capture(std::move(tx2));
    ASSERT_FALSE(stream2);
    EXPECT_EQ(stream2.error().message, "cannot configure the input device: Input/output error");
    auto probe2 = mic_probe_child();
    ASSERT_FALSE(probe2);
    EXPECT_EQ(probe2.error().message,
              "microphone blocked: cannot configure the input device: Input/output error");
}

TEST(AlsaCapture, PacedRunArrivesInRealTimeIn100msChunks) {
    AlsaHome home;
    const auto samples = random_i16(8000, 2);
    play_samples(home, samples, "");
    auto [tx, rx] = make_channel<AudioChunk>();
    const auto t0 = Clock::now();
    auto stream = start_capture(std::move(tx));
    ASSERT_TRUE(stream) << stream.error().message;
    const auto got = collect(rx, 8000);
    const auto took = Clock::now() - t0;
    stream->reset();
    ASSERT_GE(got.samples.size(), 8000u);
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), got.samples.begin()));
    EXPECT_GE(took, 450ms);  // half a second of audio cannot arrive sooner
    for (size_t s : got.chunk_sizes) EXPECT_EQ(s, 1600u);
}

// A capture thread kept off the CPU longer than a period at every wake (a busy machine):
// it catches up at each wake, so the device never overruns and nothing is lost.
TEST(AlsaCapture, AReaderSlowerThanThePeriodLosesNothing) {
    AlsaHome home;
    const auto samples = random_i16(48000, 7);
    play_samples(home, samples, "poll_delay_ms 250");
    auto [tx, rx] = make_channel<AudioChunk>();
    auto stream = start_capture(std::move(tx));
    ASSERT_TRUE(stream) << stream.error().message;
    const auto got = collect(rx, samples.size(), 20s);
    stream->reset();
    ASSERT_GE(got.samples.size(), samples.size());
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), got.samples.begin()));
    for (size_t s : got.chunk_sizes) EXPECT_EQ(s, 1600u);
}

TEST(AlsaCapture, DroppingTheStreamStopsPromptly) {
    AlsaHome home;
    home.use_plugin("format \"S16_LE\" channels 1 rate 16000");
    auto [tx, rx] = make_channel<AudioChunk>();
    auto stream = start_capture(std::move(tx));
    ASSERT_TRUE(stream) << stream.error().message;
    ASSERT_FALSE(collect(rx, 1).samples.empty());
    const auto t0 = Clock::now();
    stream->reset();
    EXPECT_LT(Clock::now() - t0, 1s);
    EXPECT_TRUE(rx.closed());
}

// A capture thread that falls behind leaves audio in the device; a stop must not lose
// it. The unpaced source always holds a full buffer (a second), as a device does when
// its reader has fallen a second behind.
TEST(AlsaCapture, DroppingTheStreamDeliversWhatTheDeviceStillHolds) {
    AlsaHome home;
    // Long enough that what the reader takes in before the stop (a buffer at each wake)
    // and the buffer read out at the stop are all recording, not silence after its end.
    const auto samples = random_i16(160000, 6);
    play_samples(home, samples, "pace false poll_delay_ms 300");
    auto [tx, rx] = make_channel<AudioChunk>();
    auto stream = start_capture(std::move(tx));
    ASSERT_TRUE(stream) << stream.error().message;
    const size_t before = collect(rx, 1).samples.size();
    ASSERT_GT(before, 0u);
    stream->reset();
    const auto after = collect(rx, 1'000'000, 1s);
    EXPECT_TRUE(after.closed);
    const size_t total = before + after.samples.size();
    EXPECT_GE(total, before + 16000);
    ASSERT_LE(total, samples.size());
    EXPECT_TRUE(std::equal(after.samples.begin(), after.samples.end(),
                           samples.begin() + static_cast<long>(before)));
}

// A stop between two periods: the part of a period the device has captured and nobody
// read yet holds the last words before the stop, and comes through. Counted against the
// device's own clock (its start stamp), so a reader slowed by a busy machine only means
// more to read out.
TEST(AlsaCapture, AStopDeliversEverythingCapturedBeforeIt) {
    AlsaHome home;
    const auto samples = random_i16(16000 * 60, 8);
    const auto stamp = home.path("stamp");
    play_samples(home, samples, "stamp \"" + stamp.string() + "\"");
    auto [tx, rx] = make_channel<AudioChunk>();
    auto stream = start_capture(std::move(tx));
    ASSERT_TRUE(stream) << stream.error().message;
    const auto before = collect(rx, 4800);
    ASSERT_GE(before.samples.size(), 4800u);
    std::this_thread::sleep_for(50ms);  // half a period into the next one
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    stream->reset();
    const auto after = collect(rx, samples.size(), 2s);
    EXPECT_TRUE(after.closed);
    const long long started = std::stoll(test::read_file(stamp));
    const long long elapsed = now.tv_sec * 1'000'000'000LL + now.tv_nsec - started;
    const auto captured = static_cast<size_t>(elapsed * 16000 / 1'000'000'000LL);
    AudioChunk got = before.samples;
    got.insert(got.end(), after.samples.begin(), after.samples.end());
    EXPECT_GE(got.size(), captured);
    ASSERT_LE(got.size(), samples.size());
    EXPECT_TRUE(std::equal(got.begin(), got.end(), samples.begin()));
}

TEST(AlsaCapture, UnrecoverableErrorEndsTheStreamAndClosesTheChannel) {
    AlsaHome home;
    const auto samples = random_i16(3200, 3);
    play_samples(home, samples, "pace false end \"error\"");
    auto [tx, rx] = make_channel<AudioChunk>();
    auto stream = start_capture(std::move(tx));
    ASSERT_TRUE(stream) << stream.error().message;
    const auto got = collect(rx, 1'000'000);
    EXPECT_TRUE(got.closed);  // the session sees the end of its audio
    ASSERT_EQ(got.samples.size(), 3200u);
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), got.samples.begin()));
}

TEST(AlsaCapture, OverrunIsReportedAndCaptureGoesOn) {
    AlsaHome home;
    const auto samples = random_i16(6400, 4);
    play_samples(home, samples, "pace false xrun_after 1600");
    auto [tx, rx] = make_channel<AudioChunk>();
    auto stream = start_capture(std::move(tx));
    ASSERT_TRUE(stream) << stream.error().message;
    const auto got = collect(rx, 6400);
    EXPECT_FALSE(got.closed);
    ASSERT_GE(got.samples.size(), 6400u);
    EXPECT_TRUE(std::equal(samples.begin(), samples.end(), got.samples.begin()));
}

TEST(AlsaCapture, AStreamThatCannotStartIsAnError) {
    AlsaHome home;
    home.use_plugin("format \"S16_LE\" channels 1 rate 16000 fail \"start\" errno 5");
    auto [tx, rx] = make_channel<AudioChunk>();
    auto stream = start_capture(std::move(tx));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message, "cannot start the input stream: Input/output error");
    EXPECT_TRUE(rx.closed());
    auto probe = mic_probe_child();
    ASSERT_FALSE(probe);
    EXPECT_EQ(probe.error().message,
              "microphone blocked: cannot start the input stream: Input/output error");
}

// The plugin's ways for a device to misbehave in the middle of a capture.
struct TroubleCase {
    const char* name;
    const char* fields;
    bool ends;  // the stream ends and the channel closes
};

TEST(AlsaCapture, DeviceTroubleMidStream) {
    const TroubleCase cases[] = {
        // A driver that resumes by itself is running again: starting it would fail.
        {"suspend and resume", "suspend_after 1600", false},
        // Only POLLHUP, never data: the device has gone.
        {"hang-up", "hup_after 1600", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AlsaHome home;
        const auto samples = random_i16(6400, 5);
        play_samples(home, samples, std::string("pace false ") + c.fields);
        auto [tx, rx] = make_channel<AudioChunk>();
        auto stream = start_capture(std::move(tx));
        ASSERT_TRUE(stream) << stream.error().message;
        const auto got = collect(rx, c.ends ? 1'000'000 : 6400);
        EXPECT_EQ(got.closed, c.ends);
        const size_t want = c.ends ? 1600 : 6400;
        ASSERT_GE(got.samples.size(), want);
        if (c.ends) {
            EXPECT_EQ(got.samples.size(), want);
        }
        EXPECT_TRUE(std::equal(samples.begin(), samples.begin() + static_cast<long>(want),
                               got.samples.begin()));
    }
}

TEST(AlsaCapture, DroppingAStreamStuckInAReadIsBounded) {
    AlsaHome home;
    home.use_plugin(
        "format \"S16_LE\" channels 1 rate 16000 pace false stall_after 1600 "
        "stall_seconds 60");
    auto [tx, rx] = make_channel<AudioChunk>();
    auto stream = start_capture(std::move(tx));
    ASSERT_TRUE(stream) << stream.error().message;
    ASSERT_GE(collect(rx, 1600).samples.size(), 1600u);
    std::this_thread::sleep_for(200ms);  // the capture thread is now inside the stalled read
    const auto t0 = Clock::now();
    stream->reset();
    EXPECT_LT(Clock::now() - t0, 10s);
}

}  // namespace
}  // namespace murro
