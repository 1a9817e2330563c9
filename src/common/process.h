#pragma once
// The one way this program runs other programs: an argv vector (never a shell),
// standard input from /dev/null unless bytes are fed to it, nothing inherited but the
// three standard streams, the child always reaped, and every wait bounded by a deadline.
#include <chrono>
#include <optional>
#include <string>
#include <utility>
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
    // Keep the child's standard output on ours (when not captured; otherwise /dev/null).
    bool inherit_stdout = false;
    // Bytes fed to the child's standard input, which is then closed. Writing never
    // blocks past the deadline; a child that stops reading early ends the feeding
    // (no SIGPIPE reaches this process).
    std::optional<std::string> input{};
    // Changes to the child's environment (ours is inherited otherwise): a value sets the
    // variable, none removes it.
    std::vector<std::pair<std::string, std::optional<std::string>>> environment{};
    // For a child whose own start is slow but whose work must be bounded: the child gets
    // a descriptor named in kReadyVariable (see report_ready), and `timeout` counts from
    // the moment it reports it is running; until then this bounds the wait from the
    // start. A child that exits without reporting is simply an outcome.
    std::optional<std::chrono::milliseconds> start_timeout{};
};

// The environment variable through which a child started with start_timeout learns the
// descriptor to report on.
inline constexpr const char* kReadyVariable = "MURRO_READY_FD";

// The child's side of start_timeout: tells the parent that it is running (once; nothing
// when it was not started that way).
void report_ready();

struct ProcessOutcome {
    bool timed_out = false;         // killed at the deadline
    int exit_code = -1;             // exit status when it exited by itself
    int term_signal = 0;            // the signal that ended it, if any
    std::string output;             // captured standard output
    bool output_truncated = false;  // it wrote more than max_output bytes

    bool success() const { return !timed_out && term_signal == 0 && exit_code == 0; }
    // The exit status in a word, as log lines show it: "1", "signal 9", "timed out".
    std::string status_text() const;
};

// Why a program could not be started.
struct StartFailure {
    // argv[0]; empty when nothing of the program's own failed (no argv, no pipe)
    std::string program;
    std::string reason;  // the OS error's text alone: "No such file or directory"

    // "cannot start wtype: No such file or directory"
    std::string message() const;
};

// Runs argv[0] (searched on PATH when it has no slash) and waits for it within the
// timeout. Fails only when the program cannot be started (missing, not executable...).
// A program that started and exited non-zero is an outcome, never a failure. Returns as
// soon as the child has exited: output it wrote up to then is kept, and a grandchild
// that keeps the pipe open does not hold the caller.
std::expected<ProcessOutcome, StartFailure> run_program(const std::vector<std::string>& argv,
                                                        const RunOptions& options = {});

// run_program for callers that only pass the failure on: its error is
// StartFailure::message().
Result<ProcessOutcome> run_process(const std::vector<std::string>& argv,
                                   const RunOptions& options = {});

// Starts argv[0] (searched on PATH when it has no slash) in a session of its own and
// does not wait for it (browser launchers, players the user closes). Fails when the
// program cannot be started. The started program is not our child (it is handed to
// init), so it never lingers as a zombie. Its standard streams go to /dev/null, or
// standard error to ours with inherit_stderr.
Status start_detached(const std::vector<std::string>& argv, bool inherit_stderr = false);

// A program started detached whose end can still be learnt: a small watcher process of
// its own (not our child either) waits for it and reports how it ended.
class DetachedRun {
  public:
    DetachedRun() = default;
    explicit DetachedRun(int status_fd) : fd_(status_fd) {}
    DetachedRun(DetachedRun&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    DetachedRun& operator=(DetachedRun&& other) noexcept;
    DetachedRun(const DetachedRun&) = delete;
    DetachedRun& operator=(const DetachedRun&) = delete;
    ~DetachedRun();

    // How the program ended, once it has; none while it runs. Never blocks. Reported
    // once: afterwards (or when the watcher vanished) it stays none.
    std::optional<ProcessOutcome> finished();

  private:
    int fd_ = -1;
};

// start_detached, watched.
Result<DetachedRun> start_detached_watched(const std::vector<std::string>& argv);

// Describes how a finished child ended, for log lines and error texts.
std::string describe_outcome(const ProcessOutcome& outcome);

}  // namespace murro
