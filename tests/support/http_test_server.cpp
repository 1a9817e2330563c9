#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "common/process.h"

namespace murro::test {

namespace {

// Runs a command with a 60-second limit and its stderr not passed through, and aborts the test
// process when the command cannot run or does not succeed.
void run_or_die(const std::vector<std::string>& argv) {
    RunOptions o;
    o.timeout = std::chrono::seconds(60);
    o.inherit_stderr = false;
    auto r = run_process(argv, o);
    if (!r || !r->success()) {
        std::fprintf(stderr, "test CA: %s failed\n", argv[0].c_str());
        std::abort();
    }
}

}  // namespace

TestCa make_test_ca(const fs::path& dir) {
    TestCa ca{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    const auto ca_key = (dir / "ca.key").string();
    const auto csr = (dir / "server.csr").string();
    const auto ext = dir / "server.ext";
    std::ofstream(ext)
        << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
           "keyUsage=digitalSignature,keyEncipherment\nextendedKeyUsage=serverAuth\n";
    run_or_die({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key, "-out",
                ca.ca_pem.string(), "-days", "2", "-subj", "/CN=murro test CA"});
    run_or_die({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                "-nodes", "-keyout", ca.server_key.string(), "-out", csr, "-subj",
                "/CN=127.0.0.1"});
    run_or_die({"openssl", "x509", "-req", "-in", csr, "-CA", ca.ca_pem.string(), "-CAkey", ca_key,
                "-CAcreateserial", "-out", ca.server_pem.string(), "-days", "2", "-extfile",
                ext.string()});
    return ca;
}

// Function-local statics: the directory and certificates are made on the first call only, and the
// directory is removed at exit.
const TestCa& shared_test_ca() {
    static const TempDir dir;
    static const TestCa ca = make_test_ca(dir.path());
    return ca;
}

// True once the gate is open, false if the limit passes first; an already open gate returns at
// once.
bool Gate::wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, limit, [&] { return open_; });
}

void Gate::open() {
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    cv_.notify_all();
}

void Gate::close() {
    std::lock_guard lock(mutex_);
    open_ = false;
}

// tls_ decides the scheme that base() reports; an invalid server aborts the test.
LoopbackServer::LoopbackServer(const TestCa* ca) : tls_(ca != nullptr) {
    if (ca) {
        server_ =
            std::make_unique<httplib::SSLServer>(ca->server_pem.c_str(), ca->server_key.c_str());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    if (!server_->is_valid()) {
        std::fprintf(stderr, "test server: invalid certificate\n");
        std::abort();
    }
}

LoopbackServer::~LoopbackServer() {
    stop();
}

void LoopbackServer::start() {
    // The socket listens once bound: connections made before the accept loop runs wait.
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        std::fprintf(stderr, "test server: cannot bind 127.0.0.1\n");
        std::abort();
    }
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only reaches a server whose accept loop is running; httplib offers no
    // notification, so poll the flag it sets.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Opens gate_ first so any thread waiting at it is released. The joinable check turns a second
// call, such as the destructor's after an explicit stop, into a no-op for the server.
void LoopbackServer::stop() {
    gate_.open();
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

std::string LoopbackServer::base() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

RawHttpsRecorder::RawHttpsRecorder(std::string reply_json) : reply_(std::move(reply_json)) {
    const TestCa& ca = shared_test_ca();
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, ca.server_pem.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, ca.server_key.c_str(), SSL_FILETYPE_PEM) != 1) {
        std::fprintf(stderr, "raw recorder: bad certificate\n");
        std::abort();
    }
    ctx_ = ctx;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        std::fprintf(stderr, "raw recorder: cannot listen on 127.0.0.1\n");
        std::abort();
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
        // Ends when the destructor shuts the listener down.
        while (true) {
            const int conn = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) {
                if (errno == EINTR) continue;
                return;
            }
            serve(conn);
            ::close(conn);
        }
    });
}

// shutdown wakes the blocked accept4 so the thread can end. The listener is closed only after the
// join, so its descriptor is not reused while the thread may still use it.
RawHttpsRecorder::~RawHttpsRecorder() {
    ::shutdown(listener_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::string RawHttpsRecorder::base() const {
    return "https://127.0.0.1:" + std::to_string(port_);
}

// A copy taken under the lock, since the server thread appends to heads_.
std::vector<std::vector<std::string>> RawHttpsRecorder::heads() const {
    std::lock_guard lock(mutex_);
    return heads_;
}

void RawHttpsRecorder::serve(int conn) {
    timeval tv{10, 0};  // a client that stops mid-request does not hold the test
    ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, conn);
    std::string in;
    if (SSL_accept(ssl) == 1) {
        // The head, then as much body as it announces.
        size_t head_end = std::string::npos;
        size_t need = 0;
        char buf[4096];
        // head_end indexes the \r\n\r\n, so the body starts at head_end + 4. With a 100-byte head
        // and Content-Length 20, reading stops at 124 bytes, or earlier if the peer closes or the
        // read times out.
        while (head_end == std::string::npos || in.size() < head_end + 4 + need) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) break;
            in.append(buf, static_cast<size_t>(n));
            if (head_end == std::string::npos &&
                (head_end = in.find("\r\n\r\n")) != std::string::npos) {
                // Matching on a lower-cased copy ignores case. The leading \r\n keeps the request
                // line out, and 17 is the length of "\r\ncontent-length:", so strtoul starts at
                // the value.
                std::string lower = in.substr(0, head_end);
                for (auto& c : lower)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                if (const auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
                    need = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
            }
        }
        // Keeps the header lines without the request line. "GET / HTTP/1.1\r\nHost: a\r\n\r\n"
        // gives {"Host: a"}, and a request with no headers gives an empty list.
        if (head_end != std::string::npos) {
            std::vector<std::string> lines;
            size_t pos = in.find("\r\n") + 2;
            while (pos < head_end + 2) {
                const size_t eol = in.find("\r\n", pos);
                lines.push_back(in.substr(pos, eol - pos));
                pos = eol + 2;
            }
            {
                std::lock_guard lock(mutex_);
                heads_.push_back(std::move(lines));
            }
            const std::string reply =
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                std::to_string(reply_.size()) + "\r\nConnection: close\r\n\r\n" + reply_;
            SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        }
        SSL_shutdown(ssl);
    }
    SSL_free(ssl);
}

// Both spellings are cleared, since tools read either one; if they stay set, HTTP clients could
// route test requests through a proxy.
void clear_proxy_env() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        ::unsetenv(name);
    }
}

// Each byte depends only on its absolute position i + offset, so pattern_bytes(10, 5) equals bytes
// 5 to 14 of pattern_bytes(15, 0), and pieces can be checked separately.
std::string pattern_bytes(size_t n, size_t offset) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        const size_t k = i + offset;
        s[i] = static_cast<char>((k * 131 + (k >> 8) * 7 + (k >> 16)) & 0xFF);
    }
    return s;
}

}  // namespace murro::test
