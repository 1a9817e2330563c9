// The real ProcessRunner: wtype, wl-copy and wl-paste as child processes.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

#include "dictation/typing_ports.h"

extern char** environ;

namespace murro {
namespace {

using Clock = std::chrono::steady_clock;

struct Fd {
    int fd = -1;
    Fd() = default;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

int ms_left(Clock::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 20));
}

// Writes to a child's standard input without ever taking SIGPIPE from a reader that
// died: SIGPIPE is blocked on this thread for the write and a pending one is consumed.
class SigpipeGuard {
  public:
    SigpipeGuard() {
        sigemptyset(&pipe_);
        sigaddset(&pipe_, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        was_pending_ = sigismember(&pending, SIGPIPE) == 1;
        pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
    }
    ~SigpipeGuard() {
        if (!was_pending_) {
            const timespec zero{0, 0};
            while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
            }
        }
        pthread_sigmask(SIG_SETMASK, &old_, nullptr);
    }
    SigpipeGuard(const SigpipeGuard&) = delete;
    SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  private:
    sigset_t pipe_, old_;
    bool was_pending_ = false;
};

std::vector<std::string> child_environment(const ProcessSpec& spec) {
    std::map<std::string, std::optional<std::string>> changes(spec.env.begin(), spec.env.end());
    std::vector<std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        const auto eq = entry.find('=');
        const std::string name(entry.substr(0, eq));
        if (changes.contains(name)) continue;
        out.emplace_back(entry);
    }
    for (const auto& [name, value] : changes)
        if (value) out.push_back(name + "=" + *value);
    return out;
}

class SystemRunner final : public ProcessRunner {
  public:
    Result<ProcessExit> run(const ProcessSpec& spec) override {
        if (spec.argv.empty() || spec.argv[0].empty()) return fail("no program to run");

        Fd in_read, in_write, out_read, out_write;
        if (spec.stdin_bytes) {
            int p[2];
            if (::pipe2(p, O_CLOEXEC) != 0) return fail(std::strerror(errno));
            in_read.fd = p[0];
            in_write.fd = p[1];
            ::fcntl(in_write.fd, F_SETFL, O_NONBLOCK);
        }
        if (spec.capture_stdout) {
            int p[2];
            if (::pipe2(p, O_CLOEXEC) != 0) return fail(std::strerror(errno));
            out_read.fd = p[0];
            out_write.fd = p[1];
        }

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        if (spec.stdin_bytes)
            posix_spawn_file_actions_adddup2(&actions, in_read.fd, 0);
        else
            posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        if (spec.capture_stdout) posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
        if (spec.discard_stderr)
            posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        // Nothing but the three standard streams reaches the child, whatever another
        // thread opened without close-on-exec.
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);

        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGCHLD);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setpgroup(&attr, 0);
        posix_spawnattr_setflags(
            &attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);

        std::vector<char*> args;
        for (const auto& a : spec.argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        const std::vector<std::string> env_strings = child_environment(spec);
        std::vector<char*> envp;
        for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);

        pid_t pid = -1;
        const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) return fail(std::strerror(rc));
        in_read.reset();
        out_write.reset();

        const auto deadline = Clock::now() + spec.timeout;
        ProcessExit result;

        // Feed standard input, bounded by the deadline: a child that never reads must not
        // hold the session.
        if (spec.stdin_bytes) {
            SigpipeGuard guard;
            std::string_view rest = *spec.stdin_bytes;
            while (!rest.empty() && Clock::now() < deadline) {
                pollfd pfd{in_write.fd, POLLOUT, 0};
                if (::poll(&pfd, 1, std::max(ms_left(deadline), 1)) <= 0) continue;
                const ssize_t n = ::write(in_write.fd, rest.data(), rest.size());
                if (n > 0) {
                    rest.remove_prefix(static_cast<size_t>(n));
                } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
                    break;  // the reader is gone; its exit status tells the rest
                }
            }
            in_write.reset();
        }

        bool exited = false;
        int status = 0;
        char buf[8192];
        while (true) {
            if (!exited) {
                const pid_t w = ::waitpid(pid, &status, WNOHANG);
                if (w == pid) exited = true;
            }
            if (exited && out_read.fd < 0) break;
            if (Clock::now() >= deadline) break;
            const int wait_ms = std::max(ms_left(deadline), 1);
            if (out_read.fd >= 0) {
                pollfd pfd{out_read.fd, POLLIN, 0};
                // Once the child has exited, only what is already there is read: a
                // grandchild keeping the pipe open must not hold us.
                const int pr = ::poll(&pfd, 1, exited ? 0 : wait_ms);
                if (pr > 0) {
                    const ssize_t n = ::read(out_read.fd, buf, sizeof buf);
                    if (n > 0) {
                        const size_t room =
                            spec.max_output - std::min(spec.max_output, result.output.size());
                        if (static_cast<size_t>(n) > room) result.output_truncated = true;
                        result.output.append(buf, std::min(static_cast<size_t>(n), room));
                    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
                        out_read.reset();
                    }
                } else if (exited) {
                    out_read.reset();
                }
            } else {
                ::usleep(static_cast<useconds_t>(wait_ms) * 1000);
            }
        }

        if (!exited) {
            result.timed_out = true;
            ::kill(-pid, SIGKILL);
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            return result;
        }
        if (WIFEXITED(status))
            result.exit_code = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            result.term_signal = WTERMSIG(status);
        return result;
    }
};

}  // namespace

ProcessRunner& system_process_runner() {
    static SystemRunner* runner = new SystemRunner;  // never destroyed: threads may outlive main
    return *runner;
}

}  // namespace murro
