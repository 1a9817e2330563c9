// start_capture and mic_probe_child against an audio layer the test controls.
#include <gtest/gtest.h>

#include <type_traits>

#include "dictation/audio/capture.h"
#include "dictation/audio/probe.h"
#include "fake_audio_host.h"
#include "support/alsa_home.h"

namespace murro {
namespace {

using namespace std::chrono_literals;
using test::FakeHost;
using test::FakeSetup;

// A copy of the data callback would be a second audio sender that keeps the session's
// channel open after the stream has gone.
static_assert(!std::is_copy_constructible_v<DataCallback>);
// The callback cannot be copied, so moving it is the only way to hand it on, and that move is
// required to be noexcept.
static_assert(std::is_nothrow_move_constructible_v<DataCallback>);

TEST(FakeCapture, StreamsChunksLogsAndClosesWhenTheDeviceEnds) {
    test::AlsaHome home;  // a private HOME for the log
    FakeSetup setup;
    setup.config = InputConfig{2, 48000, SampleFormat::F32};
    // The expected chunks below follow from these buffers. Each frame averages its two channels:
    // (0.5, -0.5) gives 0, and (0.1, 0.1) gives 0.1 * 32767, truncated to 3276. With a step of 3,
    // the next pick after frame 3 is 6, which lies past this buffer's four frames and becomes 2 in
    // the next buffer; there (0.5, 0.5) gives 16383.
    setup.buffers = {
        test::fake_buffer(SampleFormat::F32,
                          std::vector<float>{0.5f, -0.5f, 1.0f, 1.0f, 0.25f, 0.25f, 0.1f, 0.1f}),
        test::fake_buffer(SampleFormat::F32,
                          std::vector<float>{0.0f, 0.0f, 0.0f, 0.0f, 0.5f, 0.5f})};
    FakeHost host(setup);
    auto [tx, rx] = make_channel<AudioChunk>();
    auto stream = start_capture(std::move(tx), host);
    ASSERT_TRUE(stream) << stream.error().message;
    auto first = rx.recv_for(5s);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, (AudioChunk{0, 3276}));  // frames 0 and 3 of four, step 3
    auto second = rx.recv_for(5s);
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, (AudioChunk{16383}));  // the position 2.0 carried over picks frame 2
    // Once both buffers are used up the fake device ends, and the receiver reports closed rather
    // than a timeout.
    auto end = rx.recv_for(5s);
    ASSERT_FALSE(end);
    EXPECT_EQ(end.error(), RecvError::closed);
    // The log is written under the private HOME that AlsaHome set up, so the test creates one even
    // though no ALSA device is used.
    EXPECT_NE(home.log().find("session: mic streaming (F32 2ch @ 48000Hz)"), std::string::npos);
}

TEST(FakeCapture, ErrorTexts) {
    struct Case {
        FakeSetup setup;
        std::string capture;
        std::string probe;  // empty: the probe succeeds
    };
    auto with_format = [](SampleFormat f) {
        FakeSetup s;
        s.config = InputConfig{1, 16000, f};
        return s;
    };
    FakeSetup none;
    none.has_device = false;
    FakeSetup bad_config;
    bad_config.config = fail("device vanished");
    FakeSetup bad_build;
    bad_build.build_error = "busy";
    // Each probe text adds a prefix for the stage that failed: "input device not usable" for a
    // failed config and "microphone blocked" for a failed build. Formats that capture cannot
    // convert still let the probe pass.
    const Case cases[] = {
        {none, "no input device", "no input device"},
        {bad_config, "device vanished", "input device not usable: device vanished"},
        {bad_build, "busy", "microphone blocked: busy"},
        {with_format(SampleFormat::I8), "unsupported sample format I8", ""},
        {with_format(SampleFormat::I64), "unsupported sample format I64", ""},
        {with_format(SampleFormat::U32), "unsupported sample format U32", ""},
        {with_format(SampleFormat::U64), "unsupported sample format U64", ""},
    };
    for (const auto& c : cases) {
        FakeHost host(c.setup);
        auto [tx, rx] = make_channel<AudioChunk>();
        auto stream = start_capture(std::move(tx), host);
        ASSERT_FALSE(stream);
        EXPECT_EQ(stream.error().message, c.capture);
        EXPECT_TRUE(rx.closed());  // the sender went with the failed start
        auto probe = mic_probe_child(host);
        if (c.probe.empty()) {
            EXPECT_TRUE(probe) << c.capture;
        } else {
            ASSERT_FALSE(probe);
            EXPECT_EQ(probe.error().message, c.probe);
        }
    }
}

TEST(Channel, ClosesWithTheLastSenderAfterQueuedValues) {
    auto [tx, rx] = make_channel<int>();
    {
        // The copy is a second sender, so dropping it leaves tx alive and the channel stays open.
        Sender<int> copy = tx;
        EXPECT_TRUE(copy.send(1));
    }
    EXPECT_FALSE(rx.closed());
    EXPECT_EQ(rx.recv_for(1s).value(), 1);
    EXPECT_EQ(rx.recv_for(10ms).error(), RecvError::timeout);
    // The lambda owns the last sender and is destroyed when the thread finishes, so no sender
    // remains after join.
    std::thread t([s = std::move(tx)] { s.send(2); });
    t.join();
    // closed() is already true while 2 is still queued; the queued value is received first, and
    // only then does recv_for report closed.
    EXPECT_TRUE(rx.closed());
    EXPECT_EQ(rx.recv_for(1s).value(), 2);
    EXPECT_EQ(rx.recv_for(1s).error(), RecvError::closed);
    auto [tx2, rx2] = make_channel<int>();
    { auto gone = std::move(rx2); }
    EXPECT_FALSE(tx2.send(3));
}

}  // namespace
}  // namespace murro
