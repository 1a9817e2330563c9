// probe_microphone against stand-in children, and the real "murro --mic-probe" against
// each ALSA fixture.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <fstream>

#include "common/process.h"
#include "dictation/audio/capture.h"
#include "dictation/audio/probe.h"
#include "support/alsa_home.h"

namespace murro {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::AlsaHome;

// No child of ours is left unreaped (not even a zombie).
bool no_children() {
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

// Cases that must end with the child's own answer get a deadline far beyond any start-up
// time: on a loaded machine starting the real program (some 180 shared libraries) alone
// can take seconds, and a fixed short bound would turn its answer into a time-out.
constexpr auto kAnswerDeadline = 60s;
// Upper bound for a probe that must be cut at its deadline: generous, it only shows the
// caller is not held until the child gives up by itself.
constexpr auto kCutSlack = 20s;

Status stub(const char* mode, std::chrono::milliseconds deadline = kAnswerDeadline) {
    ::setenv("MURRO_STUB_MODE", mode, 1);
    return probe_microphone(MURRO_PROBE_STUB, deadline);
}

TEST(Probe, OutcomesOfTheChild) {
    AlsaHome home;
    struct Case {
        const char* mode;
        const char* result;  // nullptr: success
        const char* log;
    };
    const Case cases[] = {
        {"ok", nullptr, "mic probe: ok (child)"},
        {"text", "the microphone is busy", "mic probe: failed (child): the microphone is busy"},
        {"empty", "the audio system failed while opening the microphone",
         "mic probe: failed (child): the audio system failed while opening the microphone"},
        {"badutf8", "the audio system failed while opening the microphone", nullptr},
        {"signal", "the audio system failed while opening the microphone", nullptr},
    };
    for (const auto& c : cases) {
        auto r = stub(c.mode);
        if (!c.result) {
            EXPECT_TRUE(r) << c.mode << ": " << r.error().message;
        } else {
            ASSERT_FALSE(r) << c.mode;
            EXPECT_EQ(r.error().message, c.result) << c.mode;
        }
        if (c.log) {
            EXPECT_NE(home.log().find(c.log), std::string::npos) << c.mode;
        }
        EXPECT_TRUE(no_children());
    }
}

TEST(Probe, HungChildIsKilledAndReapedAtTheDeadline) {
    AlsaHome home;
    const auto t0 = Clock::now();
    auto r = stub("hang", 700ms);
    const auto took = Clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "the audio system did not answer; check your sound setup");
    EXPECT_GE(took, 700ms);
    EXPECT_LT(took, 700ms + kCutSlack);
    EXPECT_TRUE(no_children());
    EXPECT_NE(home.log().find("mic probe: TIMED OUT — audio system not answering"),
              std::string::npos);
}

// The deadline is for the audio system, not for the child's own start: a child slow to
// start is waited for, while one that hangs once running, or never gets running, is cut.
TEST(Probe, DeadlineCountsFromTheChildRunning) {
    AlsaHome home;
    struct Case {
        const char* mode;
        int start_ms;  // the child's start-up before it reports running
        std::chrono::milliseconds deadline, start_deadline;
        bool timed_out;
        std::chrono::milliseconds at_least;
    };
    const Case cases[] = {
        {"ok", 2000, 1000ms, kAnswerDeadline, false, 2000ms},
        {"hang", 1000, 700ms, kAnswerDeadline, true, 1700ms},
        {"noreport", 0, kAnswerDeadline, 1000ms, true, 1000ms},
    };
    for (const auto& c : cases) {
        ::setenv("MURRO_STUB_MODE", c.mode, 1);
        ::setenv("MURRO_STUB_START_MS", std::to_string(c.start_ms).c_str(), 1);
        const auto t0 = Clock::now();
        auto r = probe_microphone(MURRO_PROBE_STUB, c.deadline, c.start_deadline);
        const auto took = Clock::now() - t0;
        ::unsetenv("MURRO_STUB_START_MS");
        if (c.timed_out) {
            ASSERT_FALSE(r) << c.mode;
            EXPECT_EQ(r.error().message, "the audio system did not answer; check your sound setup")
                << c.mode;
            EXPECT_LT(took, c.at_least + kCutSlack) << c.mode;
        } else {
            EXPECT_TRUE(r) << c.mode << ": " << r.error().message;
        }
        EXPECT_GE(took, c.at_least) << c.mode;
        EXPECT_TRUE(no_children()) << c.mode;
    }
}

TEST(Probe, HelperHoldingTheOutputCannotHoldTheCaller) {
    AlsaHome home;
    const auto pidfile = home.path("grandchild.pid");
    ::setenv("MURRO_STUB_PIDFILE", pidfile.c_str(), 1);
    const auto t0 = Clock::now();
    auto r = stub("grandchild", 3s);
    const auto took = Clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "left a helper behind");
    EXPECT_LT(took, 3s + kCutSlack);  // the helper sleeps for 30 s
    EXPECT_TRUE(no_children());
    std::ifstream in(pidfile);
    int pid = 0;
    in >> pid;
    if (pid > 0) ::kill(pid, SIGKILL);
}

TEST(Probe, MissingExecutable) {
    auto r = probe_microphone("/nonexistent/murro");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "probe spawn failed: No such file or directory");
}

TEST(Probe, ChildInheritsNoDescriptorWhileCapturing) {
    AlsaHome home;
    home.use_plugin("format \"S16_LE\" channels 2 rate 48000");
    auto [tx, rx] = make_channel<AudioChunk>();
    auto stream = start_capture(std::move(tx));
    ASSERT_TRUE(stream) << stream.error().message;
    auto r = stub("fds");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "fds: 0 1 2");
}

// The real program in probe mode against each fixture.
TEST(MicProbeMode, AgainstEachAlsaFixture) {
    AlsaHome home;
    auto murro = [](std::chrono::milliseconds deadline = kAnswerDeadline) {
        return probe_microphone(MURRO_EXECUTABLE, deadline);
    };

    auto r = murro();  // no configuration at all
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "no input device");

    const std::vector<int16_t> samples(1600, 3);
    test::write_bytes(home.path("in.raw"), samples.data(), samples.size() * 2);
    home.use_file(home.path("in.raw"));
    EXPECT_TRUE(murro());

    home.use_plugin(
        "format \"U32_LE\" channels 2 rate 44100");  // capture refuses it, the probe does not
    EXPECT_TRUE(murro());

    home.use_plugin("fail \"hw_params\" errno 16");
    r = murro();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "microphone blocked: cannot configure the input device: Device or resource busy");

    home.use_plugin("fail \"open\" errno 13");
    r = murro();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "input device not usable: cannot open the default input device: Permission denied");

    // Hung audio systems: a plugin that never returns from open, and a FIFO with no writer.
    home.use_plugin("hang \"open\"");
    auto t0 = Clock::now();
    r = murro(1500ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "the audio system did not answer; check your sound setup");
    EXPECT_LT(Clock::now() - t0, 1500ms + kCutSlack);
    EXPECT_TRUE(no_children());

    ASSERT_EQ(::mkfifo(home.path("fifo").c_str(), 0600), 0);
    home.use_file(home.path("fifo"));
    t0 = Clock::now();
    r = probe_microphone(MURRO_EXECUTABLE);  // the real deadline
    const auto took = Clock::now() - t0;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "the audio system did not answer; check your sound setup");
    EXPECT_GE(took, kProbeDeadline);
    EXPECT_LT(took, kProbeDeadline + kCutSlack);
    EXPECT_TRUE(no_children());
}

// The real program started later than the whole deadline (a loaded machine) still
// gives its own answer.
TEST(MicProbeMode, ASlowStartIsNoTimeOut) {
    AlsaHome home;
    const std::vector<int16_t> samples(1600, 3);
    test::write_bytes(home.path("in.raw"), samples.data(), samples.size() * 2);
    home.use_file(home.path("in.raw"));
    const auto wrapper = home.path("slow-murro");
    std::ofstream(wrapper) << "#!/bin/sh\nsleep " << (kProbeDeadline.count() / 1000 + 1)
                           << "\nexec '" << MURRO_EXECUTABLE << "' \"$@\"\n";
    ::chmod(wrapper.c_str(), 0755);
    auto r = probe_microphone(wrapper.string());
    EXPECT_TRUE(r) << r.error().message;
    EXPECT_NE(home.log().find("mic probe: ok (child)"), std::string::npos);
    EXPECT_TRUE(no_children());
}

TEST(MicProbeMode, ExitStatusAndOutput) {
    AlsaHome home;
    RunOptions options;
    options.capture_stdout = true;
    // Only the status and output are checked here: a start of the whole program under a
    // sanitizer on a loaded machine can take longer than run_process's usual 10 s.
    options.timeout = 60s;
    auto run = run_process({MURRO_EXECUTABLE, "--mic-probe"}, options);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, 2);
    EXPECT_EQ(run->output, "no input device\n");
    home.use_plugin("pace false");
    run = run_process({MURRO_EXECUTABLE, "--mic-probe"}, options);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->exit_code, 0);
    EXPECT_EQ(run->output, "");
    // The probe writes no log lines.
    EXPECT_FALSE(std::filesystem::exists(home.log_file()));
}

}  // namespace
}  // namespace murro

namespace murro {
namespace {

// Last in this program: the hung open stays behind on its thread until the process ends.
TEST(CaptureDeadline, SoundSystemThatNeverAnswersGivesAnError) {
    AlsaHome home;
    home.use_plugin("hang \"open\"");
    auto [tx, rx] = make_channel<AudioChunk>();
    const auto t0 = Clock::now();
    auto stream = start_capture(std::move(tx), default_audio_host(), 500ms);
    const auto took = Clock::now() - t0;
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().message, "the audio system did not answer; check your sound setup");
    EXPECT_GE(took, 500ms);
    EXPECT_LT(took, 500ms + kCutSlack);
}

}  // namespace
}  // namespace murro
