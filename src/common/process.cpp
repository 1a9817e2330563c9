#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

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

// A close-on-exec pipe into `read_end` and `write_end`.
Status open_pipe(Fd& read_end, Fd& write_end) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return fail(fmt::format("pipe: {}", std::strerror(errno)));
    read_end.fd = p[0];
    write_end.fd = p[1];
    return {};
}

constexpr auto kDetachedReportTimeout = std::chrono::seconds(10);

// One write to the child's standard input. SIGPIPE is held back for this thread while
// it runs (a child that closed its input must not end us, whatever the process-wide
// disposition) and a SIGPIPE it raised is taken off the queue.
ssize_t write_without_sigpipe(int fd, std::string_view bytes) {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    sigset_t pending;
    sigemptyset(&pending);
    ::sigpending(&pending);
    const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    const int err = errno;
    if (n < 0 && err == EPIPE && !was_pending) {
        const timespec zero{};
        while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
        }
    }
    ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = err;
    return n;
}

void decode_status(int status, ProcessOutcome& out) {
    if (WIFEXITED(status)) {
        out.exit_code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        out.term_signal = WTERMSIG(status);
    }
}

// Our environment with the changes applied (a name changed is dropped from ours first).
std::vector<std::string> child_environment(
    const std::vector<std::pair<std::string, std::optional<std::string>>>& changes) {
    std::vector<std::string> out;
    if (changes.empty()) return out;
    for (char** e = environ; e && *e; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        const bool changed = std::any_of(changes.begin(), changes.end(),
                                         [&](const auto& c) { return c.first == name; });
        if (!changed) out.emplace_back(entry);
    }
    for (const auto& [name, value] : changes)
        if (value) out.push_back(name + "=" + *value);
    return out;
}

}  // namespace

void report_ready() {
    const char* value = std::getenv(kReadyVariable);
    if (!value) return;
    char* end = nullptr;
    errno = 0;
    const long fd = std::strtol(value, &end, 10);
    const bool number = end != value && *end == '\0' && errno == 0 && fd >= 3 && fd <= INT_MAX;
    // Programs this one starts are not reporting to our parent.
    ::unsetenv(kReadyVariable);
    if (!number) return;
    // Only ever a pipe: a variable left over in someone's environment must not make us
    // write into whatever that descriptor happens to be.
    struct stat st {};
    if (::fstat(static_cast<int>(fd), &st) != 0 || !S_ISFIFO(st.st_mode)) return;
    while (write_without_sigpipe(static_cast<int>(fd), "\1") < 0 && errno == EINTR) {
    }
    ::close(static_cast<int>(fd));
}

std::string ProcessOutcome::status_text() const {
    if (timed_out) return "timed out";
    if (term_signal != 0) return fmt::format("signal {}", term_signal);
    return fmt::format("{}", exit_code);
}

std::string StartFailure::message() const {
    if (program.empty()) return reason;
    return fmt::format("cannot start {}: {}", program, reason);
}

Result<ProcessOutcome> run_process(const std::vector<std::string>& argv,
                                   const RunOptions& options) {
    auto outcome = run_program(argv, options);
    if (!outcome) return fail(outcome.error().message());
    return std::move(*outcome);
}

std::expected<ProcessOutcome, StartFailure> run_program(const std::vector<std::string>& argv,
                                                        const RunOptions& options) {
    if (argv.empty() || argv[0].empty())
        return std::unexpected(StartFailure{"", "no program to run"});
    auto cannot_start = [&](std::string reason) {
        return std::unexpected(StartFailure{argv[0], std::move(reason)});
    };

    Fd out_read, out_write, in_read, in_write;
    if (options.capture_stdout) {
        if (auto piped = open_pipe(out_read, out_write); !piped)
            return std::unexpected(StartFailure{"", piped.error().message});
        // Read without blocking: once the child has exited, only what is already there
        // is taken.
        ::fcntl(out_read.fd, F_SETFL, O_NONBLOCK);
    }
    if (options.input) {
        if (auto piped = open_pipe(in_read, in_write); !piped)
            return std::unexpected(StartFailure{"", piped.error().message});
        // A child that does not read must not block us past the deadline.
        ::fcntl(in_write.fd, F_SETFL, O_NONBLOCK);
    }

    // The child's report that it runs: a byte on this pipe, or its end.
    Fd ready_read, ready_write;
    if (options.start_timeout) {
        if (auto piped = open_pipe(ready_read, ready_write); !piped)
            return std::unexpected(StartFailure{"", piped.error().message});
        ::fcntl(ready_read.fd, F_SETFL, O_NONBLOCK);
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (options.input) {
        posix_spawn_file_actions_adddup2(&actions, in_read.fd, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (options.capture_stdout) {
        posix_spawn_file_actions_adddup2(&actions, out_write.fd, 1);
    } else if (!options.inherit_stdout) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    if (!options.inherit_stderr)
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int first_closed = 3;
    if (options.start_timeout)
        posix_spawn_file_actions_adddup2(&actions, ready_write.fd, first_closed++);
    // Whatever another thread opened without O_CLOEXEC still stays out of the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, first_closed);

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

    // glibc's posix_spawnp reports a failed exec as its result, so a program that
    // cannot be started never looks like one that exited with 127.
    pid_t pid = -1;
    auto environment = options.environment;
    if (options.start_timeout) environment.emplace_back(kReadyVariable, "3");
    const std::vector<std::string> env_strings = child_environment(environment);
    std::vector<char*> envp;
    if (!environment.empty()) {
        envp.reserve(env_strings.size() + 1);
        for (const auto& e : env_strings) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }
    const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(),
                                  envp.empty() ? environ : envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return cannot_start(std::strerror(rc));
    out_write.reset();
    in_read.reset();
    ready_write.reset();

    ProcessOutcome outcome;
    auto deadline = Clock::now() + options.start_timeout.value_or(options.timeout);
    bool exited = false;
    int status = 0;
    std::string_view input = options.input ? std::string_view(*options.input) : std::string_view();
    if (in_write.fd >= 0 && input.empty()) in_write.reset();

    // Reads what the pipe has now; false at end of file or on an error.
    auto read_some = [&]() -> bool {
        char buf[4096];
        const ssize_t n = ::read(out_read.fd, buf, sizeof buf);
        if (n > 0) {
            const size_t room =
                options.max_output - std::min(options.max_output, outcome.output.size());
            outcome.output.append(buf, std::min(static_cast<size_t>(n), room));
            if (static_cast<size_t>(n) > room) outcome.output_truncated = true;
            return true;
        }
        if (n < 0 && errno == EINTR) return true;
        if (n < 0 && errno == EAGAIN) return false;  // nothing more for now
        out_read.reset();
        return false;
    };

    // A descriptor that becomes readable when the child exits, so the wait below wakes at
    // once instead of on its next 20 ms tick (typing runs wtype for every few words).
    Fd exit_fd;
    exit_fd.fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));

    while (true) {
        if (!exited) {
            const pid_t w = ::waitpid(pid, &status, WNOHANG);
            if (w == pid) exited = true;
        }
        if (exited) {
            // Output already written is kept; a grandchild that keeps the pipe open (or
            // goes on writing) must not hold us.
            while (out_read.fd >= 0 && Clock::now() < deadline && read_some()) {
            }
            break;
        }
        const auto now = Clock::now();
        if (now >= deadline) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        const int wait_ms =
            static_cast<int>(std::clamp<long long>(left.count(), 1, exit_fd.fd >= 0 ? 1000 : 20));
        pollfd pfds[4];
        nfds_t count = 0;
        if (exit_fd.fd >= 0) pfds[count++] = pollfd{exit_fd.fd, POLLIN, 0};
        int out_slot = -1, in_slot = -1, ready_slot = -1;
        if (ready_read.fd >= 0) {
            ready_slot = static_cast<int>(count);
            pfds[count++] = pollfd{ready_read.fd, POLLIN, 0};
        }
        if (out_read.fd >= 0) {
            out_slot = static_cast<int>(count);
            pfds[count++] = pollfd{out_read.fd, POLLIN, 0};
        }
        if (in_write.fd >= 0) {
            in_slot = static_cast<int>(count);
            pfds[count++] = pollfd{in_write.fd, POLLOUT, 0};
        }
        if (count == 0) {
            ::usleep(static_cast<useconds_t>(wait_ms) * 1000);
            continue;
        }
        if (::poll(pfds, count, wait_ms) <= 0) continue;
        if (ready_slot >= 0 && pfds[ready_slot].revents != 0) {
            // Running: from here on the child has the time its work is given.
            ready_read.reset();
            deadline = Clock::now() + options.timeout;
        }
        if (out_slot >= 0 && pfds[out_slot].revents != 0) read_some();
        if (in_slot >= 0 && pfds[in_slot].revents != 0) {
            const ssize_t n = write_without_sigpipe(in_write.fd, input);
            if (n > 0) {
                input.remove_prefix(static_cast<size_t>(n));
                if (input.empty()) in_write.reset();  // end of file for the child
            } else if (n < 0 && errno != EINTR && errno != EAGAIN) {
                in_write.reset();  // the child stopped reading
            }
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

namespace {

// Starts argv detached; with status_out, also a watcher whose report of the program's
// end arrives on the pipe handed back there.
Status start_detached_impl(const std::vector<std::string>& argv, bool inherit_stderr,
                           Fd* status_out) {
    if (argv.empty() || argv[0].empty()) return fail("no program to run");

    // Everything the child needs is prepared here: between fork and exec only
    // async-signal-safe calls are allowed (other threads may hold the allocator's lock).
    std::vector<std::string> candidates;
    if (argv[0].find('/') != std::string::npos) {
        candidates.push_back(argv[0]);
    } else {
        const char* path_env = std::getenv("PATH");
        std::string_view path = path_env ? path_env : "/usr/local/bin:/usr/bin:/bin";
        while (true) {
            const size_t colon = path.find(':');
            std::string_view dir = path.substr(0, colon);
            if (dir.empty()) dir = ".";
            candidates.push_back(fmt::format("{}/{}", dir, argv[0]));
            if (colon == std::string_view::npos) break;
            path.remove_prefix(colon + 1);
        }
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    Fd devnull;
    devnull.fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull.fd < 0) return fail(fmt::format("/dev/null: {}", std::strerror(errno)));
    // The start is reported through a close-on-exec pipe: end of file means the exec
    // worked, an error number means it did not.
    Fd report_read, report_write;
    if (auto piped = open_pipe(report_read, report_write); !piped)
        return std::unexpected(piped.error());
    Fd status_read, status_write;
    if (status_out) {
        if (auto piped = open_pipe(status_read, status_write); !piped)
            return std::unexpected(piped.error());
    }

    const pid_t middle = ::fork();
    if (middle < 0) return fail(fmt::format("cannot start {}: {}", argv[0], std::strerror(errno)));
    if (middle == 0) {
        // The middle child only forks again and leaves, so the program is handed to
        // init and reaped there.
        const pid_t grandchild = ::fork();
        if (grandchild != 0) {
            if (grandchild < 0) {
                const int err = errno;
                (void)!::write(report_write.fd, &err, sizeof err);
            }
            ::_exit(0);
        }
        ::setsid();
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        struct sigaction dfl {};
        dfl.sa_handler = SIG_DFL;
        ::sigaction(SIGPIPE, &dfl, nullptr);
        ::sigaction(SIGCHLD, &dfl, nullptr);
        ::dup2(devnull.fd, 0);
        ::dup2(devnull.fd, 1);
        if (!inherit_stderr) ::dup2(devnull.fd, 2);
        const int keep = report_write.fd;
        const int status_fd = status_write.fd;
        // Everything from 3 up is closed but the report pipes (status_fd is -1 unless
        // watched).
        unsigned from = 3;
        for (const int k : {std::min(keep, status_fd), std::max(keep, status_fd)}) {
            if (k < 3) continue;
            if (static_cast<int>(from) < k) ::close_range(from, static_cast<unsigned>(k - 1), 0);
            from = static_cast<unsigned>(k) + 1;
        }
        ::close_range(from, ~0U, 0);
        if (status_fd >= 0) {
            // The watcher: the program runs as its child, and how it ended goes to the
            // status pipe (whose reader may be gone: no SIGPIPE then).
            const pid_t program = ::fork();
            if (program < 0) {
                const int err = errno;
                (void)!::write(keep, &err, sizeof err);
                ::_exit(127);
            }
            if (program > 0) {
                ::close(keep);
                struct sigaction ign {};
                ign.sa_handler = SIG_IGN;
                ::sigaction(SIGPIPE, &ign, nullptr);
                int program_status = 0;
                while (::waitpid(program, &program_status, 0) < 0 && errno == EINTR) {
                }
                (void)!::write(status_fd, &program_status, sizeof program_status);
                ::_exit(0);
            }
            ::close(status_fd);
        }
        // As execvp: a program found but not executable says so, otherwise not found.
        int err = ENOENT;
        bool denied = false;
        for (const auto& c : candidates) {
            ::execve(c.c_str(), args.data(), environ);
            if (errno == EACCES) {
                denied = true;
            } else if (errno != ENOENT && errno != ENOTDIR) {
                err = errno;
            }
        }
        if (denied && err == ENOENT) err = EACCES;
        (void)!::write(keep, &err, sizeof err);
        ::_exit(127);
    }
    report_write.reset();
    status_write.reset();
    devnull.reset();
    int status = 0;
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }

    // The exec happens within milliseconds; the bound only guards against a child
    // stopped before it (then it is reported as started).
    const auto deadline = Clock::now() + kDetachedReportTimeout;
    int err = 0;
    size_t got = 0;
    while (got < sizeof err) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) break;
        pollfd pfd{report_read.fd, POLLIN, 0};
        const int pr = ::poll(&pfd, 1, static_cast<int>(left.count()));
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) break;
        const ssize_t n =
            ::read(report_read.fd, reinterpret_cast<char*>(&err) + got, sizeof err - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<size_t>(n);
    }
    if (got == sizeof err)
        return fail(fmt::format("cannot start {}: {}", argv[0], std::strerror(err)));
    if (status_out) {
        ::fcntl(status_read.fd, F_SETFL, O_NONBLOCK);
        std::swap(status_out->fd, status_read.fd);
    }
    return {};
}

}  // namespace

Status start_detached(const std::vector<std::string>& argv, bool inherit_stderr) {
    return start_detached_impl(argv, inherit_stderr, nullptr);
}

Result<DetachedRun> start_detached_watched(const std::vector<std::string>& argv) {
    Fd status;
    if (auto started = start_detached_impl(argv, false, &status); !started)
        return std::unexpected(started.error());
    return DetachedRun(std::exchange(status.fd, -1));
}

DetachedRun& DetachedRun::operator=(DetachedRun&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

DetachedRun::~DetachedRun() {
    if (fd_ >= 0) ::close(fd_);
}

std::optional<ProcessOutcome> DetachedRun::finished() {
    if (fd_ < 0) return std::nullopt;
    int status = 0;
    ssize_t n;
    do {
        n = ::read(fd_, &status, sizeof status);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && errno == EAGAIN) return std::nullopt;
    ::close(fd_);
    fd_ = -1;
    // A status is written whole (a pipe write this small is atomic); anything else means
    // the watcher was killed and the end cannot be known.
    if (n != static_cast<ssize_t>(sizeof status)) return std::nullopt;
    ProcessOutcome outcome;
    decode_status(status, outcome);
    return outcome;
}

std::string describe_outcome(const ProcessOutcome& o) {
    if (o.timed_out) return "timed out";
    if (o.term_signal != 0) return fmt::format("killed by signal {}", o.term_signal);
    return fmt::format("exit code {}", o.exit_code);
}

}  // namespace murro
