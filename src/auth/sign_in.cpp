#include "auth/sign_in.h"

#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/utf8.h"
#include "state/log.h"
#include "state/settings.h"
#include "state/token.h"

namespace murro {

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<bool> g_sign_in_running{false};

std::string errno_text(int err) {
    return std::strerror(err);
}

Result<std::string> random_bytes(size_t n) {
    std::string bytes(n, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n)) != 1)
        return fail("the system's random generator failed");
    return bytes;
}

// Releases the guard (and the listener, while open) on every way out of a sign-in.
class SignInRun {
  public:
    ~SignInRun() {
        close_listener();
        release();
    }
    // Once only: a later sign-in may own the guard by the time this run ends.
    void release() {
        if (held) g_sign_in_running.store(false);
        held = false;
    }
    void close_listener() {
        if (listener >= 0) ::close(listener);
        listener = -1;
    }
    int listener = -1;
    bool held = true;
};

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
}

// Ends a served connection. A request longer than the one read leaves bytes unread, and
// closing over them would reset the connection and could cost the browser our reply:
// finish our side first and take what has already arrived.
void finish_connection(int fd) {
    ::shutdown(fd, SHUT_WR);
    char sink[4096];
    for (int i = 0; i < 16; ++i) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n <= 0) break;
    }
    ::close(fd);
}

constexpr std::string_view kNotFound =
    "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Opens the URL with the first launcher that works. One that cannot be started, or that
// exits non-zero (xdg-open and gio do when they find no browser), hands over to the
// next in the list; once none is left the sign-in ends at once rather than waiting for
// a redirect that cannot come.
class BrowserLaunch {
  public:
    BrowserLaunch(const SignInEnv& env, const std::string& url)
        : env_(env), launchers_(browser_launchers(url)) {}

    // Starts launchers from the next one on until one starts.
    Status start_next() {
        while (next_ < launchers_.size()) {
            const auto& argv = launchers_[next_++];
            Result<DetachedRun> started = env_.start_detached ? env_.start_detached(argv)
                                                              : fail("no way to start the browser");
            if (started) {
                running_ = std::move(*started);
                return {};
            }
            last_start_error_ = started.error().message;
            failures_.push_back(last_start_error_);
        }
        return give_up();
    }

    // While the redirect is awaited: an error once every launcher has failed.
    Status check() {
        auto ended = running_.finished();
        if (!ended || ended->success()) return {};
        last_exit_error_ =
            fmt::format("{} failed ({})", launchers_[next_ - 1][0], describe_outcome(*ended));
        failures_.push_back(last_exit_error_);
        return start_next();
    }

  private:
    Status give_up() {
        std::string tried;
        for (const auto& f : failures_) tried += (tried.empty() ? "" : "; ") + f;
        write_log_line("sign-in: no browser could be opened \u2014 " + tried);
        return fail(last_exit_error_.empty() ? last_start_error_ : last_exit_error_);
    }

    const SignInEnv& env_;
    std::vector<std::vector<std::string>> launchers_;
    size_t next_ = 0;
    DetachedRun running_;
    std::vector<std::string> failures_;
    std::string last_start_error_ = "no URL opener could be started";
    std::string last_exit_error_;
};

}  // namespace

std::string pkce_challenge(std::string_view verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
    return base64url(std::string_view(reinterpret_cast<const char*>(digest), len));
}

Result<PkcePair> make_pkce_pair() {
    auto bytes = random_bytes(32);
    if (!bytes) return std::unexpected(bytes.error());
    PkcePair pair;
    pair.code_verifier = base64url(*bytes);
    pair.code_challenge = pkce_challenge(pair.code_verifier);
    return pair;
}

Result<std::string> make_sign_in_state() {
    auto bytes = random_bytes(32);
    if (!bytes) return std::unexpected(bytes.error());
    return base64url(*bytes);
}

Result<int> open_sign_in_listener(uint16_t port) {
    const auto port_error = [port](int err) {
        return fail(fmt::format(
            "couldn't open the sign-in port 127.0.0.1:{} ({}). If this keeps happening, fully "
            "quit murro and try again.",
            port, errno_text(err)));
    };
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return port_error(errno);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 128) != 0) {
        const int err = errno;
        ::close(fd);
        return port_error(err);
    }
    return fd;
}

Result<std::string> await_sign_in_redirect(int listener, std::string_view ui_language,
                                           std::string_view expected_state,
                                           std::chrono::milliseconds wait,
                                           const std::function<Status()>& between_naps) {
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{listener};
    const auto deadline = Clock::now() + wait;
    while (true) {
        // Compared before every accept, not only while nothing is pending: otherwise a
        // local process that keeps connecting could hold the sign-in open for ever.
        if (Clock::now() >= deadline)
            return fail("sign-in timed out waiting for the browser redirect");
        const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (err == EAGAIN || err == EWOULDBLOCK) {
                if (between_naps) {
                    if (auto go_on = between_naps(); !go_on) return std::unexpected(go_on.error());
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
                continue;
            }
            return fail(errno_text(err));
        }
        // A connection that sends nothing costs the wait at most this long.
        const int flags = ::fcntl(conn, F_GETFL);
        if (flags >= 0) ::fcntl(conn, F_SETFL, flags & ~O_NONBLOCK);
        timeval tv{2, 0};
        ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[2048];
        ssize_t n;
        do {
            n = ::recv(conn, buf, sizeof buf, 0);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            ::close(conn);
            continue;
        }
        auto code = redirect_code(std::string_view(buf, static_cast<size_t>(n)), expected_state);
        if (!code) {
            write_all(conn, kNotFound);
            finish_connection(conn);
            continue;
        }
        const std::string page = sign_in_result_page(ui_language);
        write_all(conn, fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                                    "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
                                    page.size(), page));
        finish_connection(conn);
        return std::move(*code);
    }
}

std::vector<std::vector<std::string>> browser_launchers(const std::string& url) {
    return {
        {"xdg-open", url},
        {"gio", "open", url},
        {"gnome-open", url},
        {"kde-open", "--", url},
    };
}

Status sign_in(const SignInEnv& env) {
    if (g_sign_in_running.exchange(true)) {
        return fail(
            "a sign-in is already in progress \u2014 finish it in your browser, or wait a moment "
            "and try again");
    }
    SignInRun run;
    const SignInSite& site = env.site;

    auto pkce = make_pkce_pair();
    if (!pkce) return std::unexpected(pkce.error());
    auto state = make_sign_in_state();
    if (!state) return std::unexpected(state.error());

    auto listener = open_sign_in_listener(env.port);
    if (!listener) return std::unexpected(listener.error());
    run.listener = *listener;
    const int flags = ::fcntl(run.listener, F_GETFL);
    if (flags < 0 || ::fcntl(run.listener, F_SETFL, flags | O_NONBLOCK) != 0)
        return fail(errno_text(errno));

    BrowserLaunch browser(env, authorization_url(site.portal_origin, *pkce, *state));
    if (auto opened = browser.start_next(); !opened) return opened;

    const std::string ui_language = load_settings().ui_language;
    const int fd = run.listener;
    run.listener = -1;  // the wait owns it now
    auto code = await_sign_in_redirect(fd, ui_language, *state, env.redirect_wait,
                                       [&browser] { return browser.check(); });
    if (!code) return std::unexpected(code.error());

    HttpClient http(site.http);
    auto reply = http.post_json(site.service_origin + "/api/oauth/token",
                                token_request_body(*code, pkce->code_verifier));
    if (!reply) return fail(reply.error().message);
    auto key = parse_token_reply(reply->body);
    if (!key) return std::unexpected(key.error());

    run.release();
    if (auto stored = store_token(*key); !stored) return stored;
    if (env.bring_overlay_forward) env.bring_overlay_forward();
    return {};
}

}  // namespace murro
