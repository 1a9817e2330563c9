/*
 * These tests run run_process, run_program, start_detached and start_detached_watched against real
 * programs started through sh, printf, cat, wc and sleep. They cover exit codes and signals,
 * capped output capture, stdin, inherited descriptors, deadlines, grandchildren that keep the
 * output pipe open, fed input, and passed-through stdout. Several tests call waitpid(-1, WNOHANG)
 * and expect -1, meaning the test process has no child left, reaped or not. This holds only while
 * no other test leaves a child running. The descriptor count reads /proc, so it assumes Linux.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/process.h"

namespace murro {
namespace {

using namespace std::chrono_literals;

TEST(Process, ExitCodesAndOutput) {
    auto ok = run_process({"sh", "-c", "printf 'hi\\n'; exit 0"}, {.capture_stdout = true});
    ASSERT_TRUE(ok);
    EXPECT_TRUE(ok->success());
    EXPECT_EQ(ok->output, "hi\n");
    EXPECT_FALSE(ok->output_truncated);

    // With a limit of 2 bytes, "abc" is cut to "ab" and flagged. Exactly 2 bytes fit without the
    // flag, so the flag marks only output actually lost.
    auto cut = run_process({"printf", "abc"}, {.capture_stdout = true, .max_output = 2});
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->output, "ab");
    EXPECT_TRUE(cut->output_truncated);
    auto fits = run_process({"printf", "ab"}, {.capture_stdout = true, .max_output = 2});
    ASSERT_TRUE(fits);
    EXPECT_FALSE(fits->output_truncated);

    auto two = run_process({"sh", "-c", "echo no device; exit 2"}, {.capture_stdout = true});
    ASSERT_TRUE(two);
    EXPECT_EQ(two->exit_code, 2);
    EXPECT_FALSE(two->success());

    // The shell kills itself with SIGTERM, so there is no exit code and term_signal carries the
    // signal.
    auto sig = run_process({"sh", "-c", "kill -TERM $$"});
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->term_signal, SIGTERM);

    // status_text gives a plain exit code as its number and a signal as "signal N".
    EXPECT_EQ(two->status_text(), "2");
    EXPECT_EQ(sig->status_text(), fmt::format("signal {}", SIGTERM));
}

TEST(Process, MissingProgramIsAnError) {
    auto r = run_process({"murro-no-such-program-xyz"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "cannot start murro-no-such-program-xyz: No such file or directory");

    // The same failure in parts: the typing log names the OS error alone.
    auto parts = run_program({"murro-no-such-program-xyz"});
    ASSERT_FALSE(parts);
    EXPECT_EQ(parts.error().program, "murro-no-such-program-xyz");
    EXPECT_EQ(parts.error().reason, "No such file or directory");
}

TEST(Process, StdinIsNullAndNoDescriptorLeaks) {
    int p[2];
    // Both pipe ends stay inheritable. A count of 4 holds only if the child receives none of the
    // test's extra descriptors.
    ASSERT_EQ(::pipe(p), 0);  // deliberately without O_CLOEXEC
    auto r = run_process({"sh", "-c", "cat; ls /proc/self/fd | wc -l"}, {.capture_stdout = true});
    ::close(p[0]);
    ::close(p[1]);
    ASSERT_TRUE(r);
    // cat sees end of file at once; only 0, 1, 2 and ls's own directory handle are open.
    EXPECT_EQ(r->output, "4\n");
}

TEST(Process, DeadlineKillsAndReapsTheChild) {
    const auto start = std::chrono::steady_clock::now();
    auto r = run_process({"sleep", "30"}, {.timeout = 200ms});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->timed_out);
    // With a 200 ms deadline, a 30-second sleep must be ended well within ten seconds and reported
    // as timed_out, not as an exit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // Reaped: no child of ours is left.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(Process, GrandchildHoldingThePipeDoesNotHoldTheReader) {
    const auto start = std::chrono::steady_clock::now();
    // The backgrounded sleep inherits stdout and holds the pipe for 30 seconds after the shell
    // exits 0. The call must still return with the shell's output and code instead of waiting for
    // end of file.
    auto r = run_process({"sh", "-c", "echo ready; sleep 30 & exit 0"},
                         {.timeout = 300ms, .capture_stdout = true});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->output, "ready\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Process, ANonExecutableFileIsAnErrorNotAnExitCode) {
    char tmpl[] = "/tmp/murro-process-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path dir = tmpl;
    // The file has a shebang line but no execute bit. Both it and the missing path must fail to
    // start, and each message must name the path.
    std::ofstream(dir / "plain") << "#!/bin/sh\nexit 0\n";
    for (const auto& argv : {std::vector<std::string>{(dir / "plain").string()},
                             std::vector<std::string>{(dir / "missing").string()}}) {
        auto r = run_process(argv);
        EXPECT_FALSE(r) << argv[0];
        auto d = start_detached(argv);
        ASSERT_FALSE(d) << argv[0];
        EXPECT_NE(d.error().message.find(argv[0]), std::string::npos);
    }
    EXPECT_NE(start_detached({"murro-no-such-program-xyz"}).error().message.find("No such file"),
              std::string::npos);
    std::filesystem::remove_all(dir);
}

TEST(Process, InputIsFedAndClosed) {
    // More than a pipe holds, so the feeding and the reading must interleave.
    std::string big(1 << 20, 'x');
    for (size_t i = 0; i < big.size(); i += 100) big[i] = '\n';
    auto r = run_process({"cat"}, {.capture_stdout = true, .max_output = 2 << 20, .input = big});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->success());
    EXPECT_TRUE(r->output == big);

    // Empty input still closes the child's stdin, so wc sees end of file and counts 0.
    auto empty = run_process({"wc", "-c"}, {.capture_stdout = true, .input = ""});
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->output, "0\n");
}

TEST(Process, AChildThatDoesNotReadItsInputNeitherBlocksNorSignalsUs) {
    // SIGPIPE keeps its default here: a write to the closed input would end the test.
    const std::string big(4 << 20, 'y');
    // The child exits without reading 4 MiB of input. The call must still report its exit code 3
    // rather than fail on the write.
    auto quits = run_process({"sh", "-c", "exit 3"}, {.input = big});
    ASSERT_TRUE(quits);
    EXPECT_EQ(quits->exit_code, 3);

    const auto start = std::chrono::steady_clock::now();
    // The child never reads and never exits, so the input write would block on a full pipe. The
    // 300 ms deadline must still end it.
    auto stuck = run_process({"sleep", "30"}, {.timeout = 300ms, .input = big});
    ASSERT_TRUE(stuck);
    EXPECT_TRUE(stuck->timed_out);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(Process, OutputCanBePassedThrough) {
    char tmpl[] = "/tmp/murro-process-out-XXXXXX";
    const int file = ::mkstemp(tmpl);
    ASSERT_GE(file, 0);
    const int saved = ::dup(1);
    ::dup2(file, 1);
    auto through = run_process({"echo", "passed"}, {.inherit_stdout = true});
    auto dropped = run_process({"echo", "dropped"});
    ::dup2(saved, 1);
    ::close(saved);
    ::close(file);
    ASSERT_TRUE(through && dropped);
    std::ifstream in(tmpl);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "passed\n");
    ::unlink(tmpl);
}

TEST(Process, ReturnsOnceTheChildExitsEvenWithTheDeadlineFarAway) {
    // The grandchild keeps the output pipe open for seconds; the child's own output is
    // kept and the call returns when the child is done.
    const auto start = std::chrono::steady_clock::now();
    // The deadline is 60 s and the grandchild holds the pipe for 8 s. Returning in under 6 s shows
    // the call ends when the child exits, not when the pipe closes.
    auto r = run_process({"sh", "-c", "echo ready; sleep 8 & exit 0"},
                         {.timeout = 60s, .capture_stdout = true});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->success());
    EXPECT_EQ(r->output, "ready\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 6s);
}

TEST(Process, DetachedStartLeavesNoChildBehind) {
    char tmpl[] = "/tmp/murro-detached-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    const std::filesystem::path mark = std::filesystem::path(tmpl) / "started";
    // The script writes its parent's pid to a .tmp file and then renames it. The marker therefore
    // appears only once its contents are complete.
    ASSERT_TRUE(start_detached({"sh", "-c",
                                "echo $PPID > " + mark.string() + ".tmp && mv " + mark.string() +
                                    ".tmp " + mark.string()}));
    // Not our child: nothing to reap, now or when it ends.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    // This polls for up to 300 × 50 ms, which is 15 s.
    for (int i = 0; i < 300 && !std::filesystem::exists(mark); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(std::filesystem::exists(mark));
    std::ifstream in(mark);
    long parent = 0;
    in >> parent;
    // The program's parent is not this process, which fits the waitpid checks showing nothing to
    // reap.
    EXPECT_NE(parent, static_cast<long>(::getpid()));
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    std::filesystem::remove_all(tmpl);
}

TEST(Process, WatchedDetachedStartTellsHowTheProgramEnded) {
    struct Case {
        std::string script;
        int exit_code;
        int term_signal;
    };
    for (const auto& c :
         std::vector<Case>{{"exit 0", 0, 0}, {"exit 3", 3, 0}, {"kill -9 $$", -1, 9}}) {
        SCOPED_TRACE(c.script);
        auto run = start_detached_watched({"sh", "-c", c.script});
        ASSERT_TRUE(run) << run.error().message;
        std::optional<ProcessOutcome> ended;
        // This polls finished() for up to 600 × 50 ms, which is 30 s.
        for (int i = 0; i < 600 && !ended; ++i) {
            ended = run->finished();
            if (!ended) std::this_thread::sleep_for(50ms);
        }
        ASSERT_TRUE(ended);
        EXPECT_EQ(ended->exit_code, c.exit_code);
        EXPECT_EQ(ended->term_signal, c.term_signal);
        EXPECT_FALSE(run->finished());  // told once
    }
    // Still running: nothing yet, and dropping the watch leaves no child of ours.
    auto long_run = start_detached_watched({"sleep", "3"});
    ASSERT_TRUE(long_run);
    EXPECT_FALSE(long_run->finished());
    // Assigning an empty DetachedRun drops the watch on the still-running sleep. The waitpid check
    // then shows no child of ours remains.
    long_run = DetachedRun();
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    // A missing program fails when the watched start is made, not later through finished().
    auto missing = start_detached_watched({"murro-no-such-program-xyz"});
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("No such file"), std::string::npos);
}

}  // namespace
}  // namespace murro
