// The HTTP client reads whatever a server or a network in between sends back: status
// lines, headers, lengths, chunked bodies, redirects. A loopback server answers every
// request with the fuzzer's bytes; it is also the proxy for every address, so a
// redirect never leaves the machine. However the reply is formed, the client hands over
// at most one head, body pieces only after it and within the piece size, a body that
// matches its announced length when it reports success, and a bounded whole body.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "common/http.h"

namespace {

using namespace murro;

void check(bool ok) {
    if (!ok) std::abort();
}

std::mutex reply_mutex;
std::string reply;  // what the server sends to every request of the current input

// Reads one request head (a bounded wait: the client may have given up), sends the
// reply and ends the connection.
void serve(int fd) {
    timeval tv{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
    }
    std::string out;
    {
        std::lock_guard lock(reply_mutex);
        out = reply;
    }
    for (std::string_view left = out; !left.empty();) {
        const ssize_t n = ::send(fd, left.data(), left.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        left.remove_prefix(static_cast<size_t>(n));
    }
    // One reply per connection: a client that sends another request here finds the
    // connection closed and opens a new one.
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

int start_server() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        std::abort();
    std::thread([fd] {
        for (;;) {
            // A connection of its own each: a client that keeps one open must not hold
            // the next.
            const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) std::thread(serve, c).detach();
        }
    }).detach();
    return ntohs(addr.sin_port);
}

int port = 0;

HttpOptions options(size_t chunk_size) {
    HttpOptions o;
    o.connect_timeout = std::chrono::seconds(2);
    o.low_speed_time = std::chrono::seconds(2);
    o.total_timeout = std::chrono::seconds(5);
    o.max_redirects = 3;
    o.chunk_size = chunk_size;
    o.max_body = 1024;
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    port = start_server();
    const std::string proxy = "http://127.0.0.1:" + std::to_string(port);
    for (const char* name :
         {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::setenv(name, proxy.c_str(), 1);
    ::unsetenv("no_proxy");
    ::unsetenv("NO_PROXY");
    // The TLS and name-resolution set-up libcurl does once per process, before any input.
    HttpClient warm(options(16));
    (void)warm.get("http://127.0.0.1:" + std::to_string(port) + "/");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const size_t chunk_size = 1 + data[0] % 64;
    {
        std::lock_guard lock(reply_mutex);
        reply.assign(reinterpret_cast<const char*>(data) + 1, size - 1);
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/model.bin";

    HttpClient http(options(chunk_size));
    int heads = 0;
    std::optional<uint64_t> announced;
    uint64_t received = 0;
    auto r = http.get_stream(
        url,
        [&](const HttpHead& head) -> Status {
            ++heads;
            check(head.status < 400 || head.status > 599);
            announced = head.content_length;
            return {};
        },
        [&](std::string_view chunk) -> Status {
            check(heads == 1);
            check(!chunk.empty() && chunk.size() <= chunk_size);
            received += chunk.size();
            return {};
        });
    check(heads <= 1);
    if (r) {
        check(heads == 1);
        check(!announced || *announced == received);
    } else {
        check(!r.error().message.empty());
        if (r.error().stage == HttpStage::status) check(heads == 0);
    }

    auto whole = http.get(url);
    if (whole) check(whole->body.size() <= http.options().max_body);
    return 0;
}
