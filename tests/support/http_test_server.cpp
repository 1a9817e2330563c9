#include "support/http_test_server.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <vector>

#include "common/process.h"

namespace murro::test {

namespace {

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

const TestCa& shared_test_ca() {
    static const TempDir dir;
    static const TestCa ca = make_test_ca(dir.path());
    return ca;
}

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

void clear_proxy_env() {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
        ::unsetenv(name);
    }
}

std::string pattern_bytes(size_t n, size_t offset) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        const size_t k = i + offset;
        s[i] = static_cast<char>((k * 131 + (k >> 8) * 7 + (k >> 16)) & 0xFF);
    }
    return s;
}

}  // namespace murro::test
