#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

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

    auto two = run_process({"sh", "-c", "echo no device; exit 2"}, {.capture_stdout = true});
    ASSERT_TRUE(two);
    EXPECT_EQ(two->exit_code, 2);
    EXPECT_FALSE(two->success());

    auto sig = run_process({"sh", "-c", "kill -TERM $$"});
    ASSERT_TRUE(sig);
    EXPECT_EQ(sig->term_signal, SIGTERM);
}

TEST(Process, MissingProgramIsAnError) {
    auto r = run_process({"murro-no-such-program-xyz"});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("murro-no-such-program-xyz"), std::string::npos);
}

TEST(Process, StdinIsNullAndNoDescriptorLeaks) {
    int p[2];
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
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // Reaped: no child of ours is left.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(Process, GrandchildHoldingThePipeDoesNotHoldTheReader) {
    const auto start = std::chrono::steady_clock::now();
    auto r = run_process({"sh", "-c", "echo ready; sleep 30 & exit 0"},
                         {.timeout = 300ms, .capture_stdout = true});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->exit_code, 0);
    EXPECT_EQ(r->output, "ready\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

}  // namespace
}  // namespace murro
