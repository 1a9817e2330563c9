#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace murro {
namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

void decode_status(int status, ProcessOutcome& out) {
    if (WIFEXITED(status)) {
        out.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        out.term_signal = WTERMSIG(status);
    }
}

}  // namespace

Result<ProcessOutcome> run_process(const std::vector<std::string>& argv,
                                   const RunOptions& options) {
    if (argv.empty() || argv[0].empty()) return fail("no program to run");

    Fd out_read, out_write;
    if (options.capture_stdout) {
        int p[2];
        if (::pipe2(p, O_CLOEXEC) != 0) return fail(fmt::format("pipe: {}", std::strerror(errno)));
        out_read.fd = p[0];
        out_write.fd = p[1];
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (options.capture_stdout) {
        posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (!options.inherit_stderr)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // Whatever another thread opened without O_CLOEXEC still stays out of the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    if (options.own_process_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);

    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return fail(fmt::format("cannot start {}: {}", argv[0], std::strerror(rc)));
    out_write.reset();

    ProcessOutcome outcome;
    const auto deadline = Clock::now() + options.timeout;
    bool exited = false;
    int status = 0;
    char buf[4096];

    while (true) {
        if (!exited) {
            const pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) exited = true;
        }
        // Output is read until end of file, but never past the deadline: a grandchild
        // that keeps the pipe open must not hold us.
        if (exited && out_read.fd < 0) break;
        const auto now = Clock::now();
        if (now >= deadline) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        int wait_ms = static_cast<int>(std::min<long long>(left.count(), 20));
        if (out_read.fd >= 0) {
            pollfd pfd{out_read.fd, POLLIN, 0};
            const int pr = ::poll(&pfd, 1, std::max(wait_ms, 1));
            if (pr > 0) {
                const ssize_t n = ::read(out_read.fd, buf, sizeof buf);
                if (n > 0) {
                    const size_t room =
                        options.max_output - std::min(options.max_output, outcome.output.size());
                    outcome.output.append(buf, std::min(static_cast<size_t>(n), room));
                } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                    out_read.reset();
                }
            }
        } else {
            ::usleep(static_cast<useconds_t>(std::max(wait_ms, 1)) * 1000);
        }
    }

    if (!exited) {
        outcome.timed_out = true;
        if (options.own_process_group) ::kill(-pid, SIGKILL);
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return outcome;
    }
    decode_status(status, outcome);
    return outcome;
}

std::string describe_outcome(const ProcessOutcome& o) {
    if (o.timed_out) return "timed out";
    if (o.term_signal != 0) return fmt::format("killed by signal {}", o.term_signal);
    return fmt::format("exit code {}", o.exit_code);
}

}  // namespace murro
