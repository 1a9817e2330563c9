#pragma once
// The one way this program runs other programs: an argv vector (never a shell),
// standard input from /dev/null, nothing inherited but the three standard streams,
// the child always reaped, and every wait bounded by a deadline.
#include <chrono>
#include <string>
#include <vector>

#include "common/error.h"

namespace murro {

struct RunOptions {
    // The child is killed (SIGKILL) and reaped when it outlives this.
    std::chrono::milliseconds timeout{std::chrono::seconds(10)};
    // Capture standard output (up to max_output bytes; the rest is read and dropped).
    bool capture_stdout = false;
    size_t max_output = 64 * 1024;
    // Keep the child's standard error on ours (otherwise /dev/null).
    bool inherit_stderr = false;
    // Put the child in its own process group and kill the whole group at the deadline.
    bool own_process_group = true;
};

struct ProcessOutcome {
    bool timed_out = false;  // killed at the deadline
    int exit_code = -1;      // exit status when it exited by itself
    int term_signal = 0;     // the signal that ended it, if any
    std::string output;      // captured standard output

    bool success() const { return !timed_out && term_signal == 0 && exit_code == 0; }
};

// Runs argv[0] (searched on PATH when it has no slash) and waits for it within the
// timeout. Fails only when the program cannot be started; the error names it.
Result<ProcessOutcome> run_process(const std::vector<std::string>& argv,
                                   const RunOptions& options = {});

// Describes how a finished child ended, for log lines and error texts.
std::string describe_outcome(const ProcessOutcome& outcome);

}  // namespace murro
