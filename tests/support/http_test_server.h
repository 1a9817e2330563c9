#pragma once
// Loopback HTTPS (and plain HTTP) servers for tests, with a throwaway certificate
// authority made at test time with the openssl command. Servers bind 127.0.0.1 on an
// ephemeral port and never contact anything.
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/files.h"

namespace murro::test {

namespace fs = std::filesystem;

// ca.pem, server.pem and server.key for subjectAltName=IP:127.0.0.1.
struct TestCa {
    fs::path ca_pem;
    fs::path server_pem;
    fs::path server_key;
};

// Makes the CA and server certificate in dir; aborts the test program on failure.
TestCa make_test_ca(const fs::path& dir);

// One CA for the whole test program, made on first use; its directory is removed at
// exit.
const TestCa& shared_test_ca();

// Gate for handlers that stall: they wait until the test (or the server's end) opens it.
class Gate {
  public:
    // Returns true when opened, false when the wait timed out.
    bool wait(std::chrono::milliseconds limit = std::chrono::seconds(60));
    void open();
    void close();

  private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool open_ = false;
};

// A running server: set the routes on server() before start().
class LoopbackServer {
  public:
    // TLS with the given certificate; plain HTTP when ca is null.
    explicit LoopbackServer(const TestCa* ca);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    httplib::Server& server() { return *server_; }
    void start();
    void stop();
    int port() const { return port_; }
    // "https://127.0.0.1:<port>" (or http)
    std::string base() const;
    // Stalling handlers wait on this; stop() opens it first.
    Gate& gate() { return gate_; }

  private:
    std::unique_ptr<httplib::Server> server_;
    bool tls_ = false;
    int port_ = 0;
    std::thread thread_;
    Gate gate_;
};

// An HTTPS server on loopback that keeps each request's head exactly as it came
// (the HTTP library behind LoopbackServer drops a header whose value is empty) and
// answers every request with one JSON body.
class RawHttpsRecorder {
  public:
    explicit RawHttpsRecorder(std::string reply_json);
    ~RawHttpsRecorder();
    RawHttpsRecorder(const RawHttpsRecorder&) = delete;
    RawHttpsRecorder& operator=(const RawHttpsRecorder&) = delete;

    std::string base() const;  // "https://127.0.0.1:<port>"
    // The header lines of each request so far (request line excluded), in order.
    std::vector<std::vector<std::string>> heads() const;

  private:
    void serve(int conn);

    std::string reply_;
    int listener_ = -1;
    int port_ = 0;
    void* ctx_ = nullptr;  // SSL_CTX
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> heads_;
    std::thread thread_;
};

// Unsets every proxy variable, so loopback requests go straight to the server.
void clear_proxy_env();

// A body of n bytes whose content depends on the position (a cut or shifted copy shows).
std::string pattern_bytes(size_t n, size_t offset = 0);

}  // namespace murro::test
