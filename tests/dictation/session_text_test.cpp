// The text that reaches the cursor (cleaning and spacing) and the bytes of the session's
// WAV file.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "dictation/session/session_text.h"
#include "dictation/session/session_wav.h"
#include "support/files.h"

namespace murro {
namespace {

namespace fs = std::filesystem;

TEST(SessionText, CleanTranscript) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {" hello , world  .", "hello, world."},
        {"( x )", "( x)"},
        {"a  b", "a b"},
        {"..., so", "so"},
        {"a\u00a0, b", "a\u00a0, b"},  // a no-break space before a comma stays
        {"\u2003?!hello", "hello"},    // Unicode white space and ? ! leading
        {"100 %", "100%"},
        {"[ a ]", "[ a]"},
        {".", ""},
        {"  ", ""},
        {"", ""},
        {"-dash ;", "-dash;"},  // only ! , . : ; ? are dropped in front
        {"שלום , עולם", "שלום, עולם"},
        {"a \t b", "a \t b"},  // other white space is not folded
    };
    for (const auto& c : cases) EXPECT_EQ(clean_transcript(c.in), c.out) << "'" << c.in << "'";
}

TEST(SessionText, TidySpacingKeepsLeadingSpaceAndCollapsesRuns) {
    EXPECT_EQ(tidy_spacing("  a   b ,c"), " a b,c");
    EXPECT_EQ(tidy_spacing("x  )"), "x)");
}

TEST(SessionWav, LastSessionPathReplacesTheFileName) {
    EXPECT_EQ(last_session_path("/home/u/.config/murro/murro.log"),
              fs::path("/home/u/.config/murro/last-session.wav"));
}

TEST(SessionWav, SampleRuleMovesEveryValueOneStepTowardZero) {
    const std::pair<int16_t, int16_t> cases[] = {
        {0, 0}, {1, 0}, {-1, 0}, {1000, 999}, {-1000, -999}, {32767, 32766}, {-32768, -32767}};
    for (auto [in, out] : cases) EXPECT_EQ(wav_sample(in), out) << in;
}

uint32_t u32_at(const std::string& s, size_t at) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

class SessionWavFile : public ::testing::Test {
  protected:
    test::TempDir scratch_;
    const fs::path& dir_ = scratch_.path();
};

TEST_F(SessionWavFile, ExactBytesForZeroOneAndEightyThousandSamples) {
    const std::string fixed =
        std::string("WAVEfmt ", 8) +
        std::string("\x10\0\0\0\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0", 20) + "data";
    for (const uint64_t n : {0ull, 1ull, 80000ull}) {
        auto wav = SessionWav::open(dir_);
        ASSERT_TRUE(wav.active());
        // Streamed in uneven pieces, as capture chunks arrive.
        std::vector<int16_t> samples(n);
        for (size_t i = 0; i < n; ++i)
            samples[i] = static_cast<int16_t>((i * 7919) % 65536 - 32768);
        for (size_t at = 0; at < n;) {
            const size_t len = std::min<size_t>(n - at, 1 + (at % 1700));
            wav.append(std::span(samples).subspan(at, len));
            at += len;
        }
        wav.finish();
        const std::string bytes = test::read_file(dir_ / "last-session.wav");
        ASSERT_EQ(bytes.size(), 44 + 2 * n);
        EXPECT_EQ(bytes.substr(0, 4), "RIFF");
        EXPECT_EQ(u32_at(bytes, 4), 36 + 2 * n);
        EXPECT_EQ(bytes.substr(8, 32), fixed);
        EXPECT_EQ(u32_at(bytes, 40), 2 * n);
        for (size_t i = 0; i < n; ++i) {
            const auto v = static_cast<int16_t>(static_cast<unsigned char>(bytes[44 + 2 * i]) |
                                                static_cast<unsigned char>(bytes[45 + 2 * i]) << 8);
            ASSERT_EQ(v, wav_sample(samples[i])) << i;
        }
        if (n == 80000) {
            EXPECT_EQ(bytes.size(), 160044u);
            EXPECT_EQ(u32_at(bytes, 4), 160036u);
            EXPECT_EQ(u32_at(bytes, 40), 160000u);
        }
    }
    // Only the file itself is left behind: no temporary files.
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST_F(SessionWavFile, OwnerOnlyWhateverTheUmaskAndThePreviousFile) {
    std::ofstream(dir_ / "last-session.wav") << "old";
    ::chmod((dir_ / "last-session.wav").c_str(), 0644);
    const mode_t old = ::umask(0);
    auto wav = SessionWav::open(dir_);
    ::umask(old);
    wav.append(std::vector<int16_t>{5, 6});
    wav.finish();
    struct stat st {};
    ASSERT_EQ(::stat((dir_ / "last-session.wav").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 48);
}

// A disk that fills during a session takes part of a chunk, then refuses the rest (here
// the file size limit stands in for it): the file keeps the audio before that chunk and
// agrees with its header, and the log says why the rest is missing.
TEST_F(SessionWavFile, AFullDiskLeavesAWholeFileOfWhatCameBefore) {
    const fs::path config_home = dir_.string() + "-config";
    ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
    auto wav = SessionWav::open(dir_);
    ASSERT_TRUE(wav.active());
    const auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    small.rlim_cur = 44 + 2 * 100 + 51;  // room for 100 samples and half a byte more
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    wav.append(std::vector<int16_t>(100, 1000));
    wav.append(std::vector<int16_t>(100, 2000));
    wav.append(std::vector<int16_t>(10, 3000));
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, old_handler);
    wav.finish();
    const std::string bytes = test::read_file(dir_ / "last-session.wav");
    EXPECT_EQ(bytes.size(), 44u + 200u);
    EXPECT_EQ(u32_at(bytes, 4), 36u + 200u);
    EXPECT_EQ(u32_at(bytes, 40), 200u);
    const std::string log = test::read_file(config_home / "murro" / "murro.log");
    EXPECT_NE(log.find("debug wav: cannot write "), std::string::npos) << log;
    EXPECT_NE(log.find(" — later audio is not kept"), std::string::npos) << log;
    EXPECT_NE(log.find("debug wav: 100 samples -> "), std::string::npos) << log;
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(config_home);
}

TEST_F(SessionWavFile, NoConfigurationDirectoryWritesNothing) {
    auto wav = SessionWav::open(std::nullopt);
    EXPECT_FALSE(wav.active());
    wav.append(std::vector<int16_t>{1, 2, 3});
    wav.finish();  // nothing to do, nothing thrown
}

TEST_F(SessionWavFile, AnUnfinishedFileIsRemovedAndThePreviousOneKept) {
    std::ofstream(dir_ / "last-session.wav") << "previous";
    {
        auto wav = SessionWav::open(dir_);
        wav.append(std::vector<int16_t>(100, 7));
    }
    EXPECT_EQ(test::read_file(dir_ / "last-session.wav"), "previous");
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(dir_)) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

// A session killed hard (no destructor, no stop) leaves its temporary file behind; the
// next session's start removes it and every other leftover of that kind that no live
// writer holds, and nothing else.
TEST_F(SessionWavFile, TheNextSessionRemovesWhatAKilledOneLeftBehind) {
    const std::string prefix = ".last-session.wav.";
    auto names = [&] {
        std::set<std::string> out;
        for (const auto& e : fs::directory_iterator(dir_)) out.insert(e.path().filename());
        return out;
    };
    // The log goes to a directory of the test's own.
    const fs::path config_home = dir_.string() + "-config";
    ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);

    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto wav = SessionWav::open(dir_);
        wav.append(std::vector<int16_t>(16000, 9));
        ::raise(SIGKILL);
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    std::set<std::string> left = names();
    ASSERT_EQ(left.size(), 1u);
    const std::string killed = *left.begin();
    ASSERT_TRUE(killed.starts_with(prefix + std::to_string(child) + ".")) << killed;

    // An earlier process that had this process's number (numbers are reused).
    const std::string reused = prefix + std::to_string(::getpid()) + ".77.tmp";
    std::ofstream(dir_ / reused) << "stale";
    // A process killed between making its file and locking it left the file under its
    // first name; a live process's file under that name is not yet locked, so it stays.
    const std::string unlocked = prefix + std::to_string(child) + ".3.new";
    std::ofstream(dir_ / unlocked) << "";
    const std::string opening = prefix + std::to_string(::getpid()) + ".88.new";
    std::ofstream(dir_ / opening) << "";
    // Not ours to remove: other names, a link (nor its target), a directory.
    const fs::path outside = dir_.string() + "-outside";
    std::ofstream(outside) << "keep";
    const std::set<std::string> kept = {
        "notes.txt",        ".last-session.wav.tmp", prefix + "1.2.tmp.bak",
        prefix + "x.2.tmp", prefix + "12.tmp",       prefix + "5.6.tmp",
        prefix + "7.8.tmp", "last-session.wav",      opening};
    for (const char* plain : {"notes.txt", ".last-session.wav.tmp"})
        std::ofstream(dir_ / plain) << "n";
    for (const char* odd : {"1.2.tmp.bak", "x.2.tmp", "12.tmp"})
        std::ofstream(dir_ / (prefix + odd)) << "n";
    fs::create_symlink(outside, dir_ / (prefix + "5.6.tmp"));
    fs::create_directory(dir_ / (prefix + "7.8.tmp"));
    std::ofstream(dir_ / "last-session.wav") << "previous";

    // The next session: the leftovers go, the rest stays.
    auto live = SessionWav::open(dir_);
    ASSERT_TRUE(live.active());
    live.append(std::vector<int16_t>{1000, 2000});
    std::set<std::string> now = names();
    EXPECT_EQ(now.count(killed), 0u);
    EXPECT_EQ(now.count(reused), 0u);
    EXPECT_EQ(now.count(unlocked), 0u);
    for (const auto& k : kept) EXPECT_EQ(now.count(k), 1u) << k;
    EXPECT_EQ(now.size(), kept.size() + 1);  // and its own file
    EXPECT_EQ(test::read_file(outside), "keep");
    EXPECT_TRUE(fs::is_symlink(dir_ / (prefix + "5.6.tmp")));
    EXPECT_NE(test::read_file(config_home / "murro/murro.log")
                  .find("] debug wav: removed 3 unfinished file(s) left by an earlier session\n"),
              std::string::npos);

    // A session started while that one still writes (it was stopped and finishes its
    // tail) leaves its file alone.
    EXPECT_EQ(remove_stale_session_wavs(dir_), 0u);
    {
        auto next = SessionWav::open(dir_);
        ASSERT_TRUE(next.active());
        EXPECT_EQ(names().size(), kept.size() + 2);
    }
    live.finish();
    EXPECT_EQ(test::read_file(dir_ / "last-session.wav").size(), 48u);
    EXPECT_EQ(names(), kept);

    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove(outside);
    fs::remove_all(config_home);
}

// Sessions that start while others open or finish their files (stop, then start at
// once) never take a live file for a leftover: a new file is locked before it carries a
// name the clean-up matches, and a finished one is renamed into place before its lock
// goes.
TEST_F(SessionWavFile, NeitherANewNorAFinishingFileIsTakenForALeftover) {
    const fs::path config_home = dir_.string() + "-config";
    ::setenv("XDG_CONFIG_HOME", config_home.c_str(), 1);
    std::atomic<size_t> taken{0};
    int inert = 0;
    int lost = 0;
    {
        std::jthread starts([&](std::stop_token stop) {
            while (!stop.stop_requested()) taken += remove_stale_session_wavs(dir_);
        });
        // Most sessions are dropped unfinished (cheap, so the clean-up gets many chances
        // at a new file); every eighth finishes.
        for (int i = 0; i < 2400; ++i) {
            auto wav = SessionWav::open(dir_);
            inert += wav.active() ? 0 : 1;
            if (i % 8 != 0) continue;
            fs::remove(dir_ / "last-session.wav");
            wav.append(std::vector<int16_t>{1, 2, 3});
            wav.finish();
            lost += fs::exists(dir_ / "last-session.wav") ? 0 : 1;
        }
    }
    EXPECT_EQ(taken.load(), 0u);
    EXPECT_EQ(inert, 0);
    EXPECT_EQ(lost, 0);
    ::unsetenv("XDG_CONFIG_HOME");
    fs::remove_all(config_home);
}

TEST(SessionWavHeader, SizesNeverWrap) {
    const std::string h = wav_header(kWavMaxSamples + 1000);
    EXPECT_EQ(u32_at(h, 4), 36 + 2 * kWavMaxSamples);
    EXPECT_LE(36 + 2 * kWavMaxSamples, 0xFFFFFFFFull);
}

}  // namespace
}  // namespace murro
