#pragma once
// The program's one HTTP client, over libcurl: HTTP/1.1 with TLS against the system's
// roots, redirects followed (an https request never follows a redirect to plain http),
// proxies from the usual environment variables including upper-case HTTP_PROXY, a
// status from 400 to 599 treated as failure, and every request bounded by a connect
// time-out and a low-speed abort. There is no total time-out: a large download may
// rightly take an hour.
//
// Use: one HttpClient per task (a download call, a sign-in, one batch of requests).
// A client keeps its connection for reuse and is not thread-safe: use it from one
// thread at a time. Separate clients may run on separate threads at once.
//
//   HttpClient http;
//   auto r = http.get_stream(url,
//       [&](const HttpHead& head) -> Status { ...open the file... },
//       [&](std::string_view chunk) -> Status { ...write it... });
//   if (!r) use r.error().stage and r.error().message
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace murro {

struct HttpOptions {
    std::chrono::seconds connect_timeout{30};
    // Abort when fewer than low_speed_bytes per second arrive for low_speed_time
    // (before the reply head as well as during the body): a stalled server ends the
    // request instead of hanging its thread.
    long low_speed_bytes = 1;
    std::chrono::seconds low_speed_time{60};
    long max_redirects = 10;
    // A bound on the whole request, reply included; zero for none (downloads). Requests
    // whose answer someone waits for (the text services, sign-in) set one.
    std::chrono::milliseconds total_timeout{0};
    // Body chunks are handed over in pieces of up to this size (TLS delivers 16 KiB
    // records; gathering them keeps per-chunk work, such as progress events, rare).
    size_t chunk_size = 512 * 1024;
    // A chunk smaller than chunk_size is handed over once this much time has passed
    // since the previous one, so a slow connection still shows progress.
    std::chrono::milliseconds chunk_interval{250};
    // Replaces the system's root certificates (tests use a throwaway CA).
    std::optional<std::string> ca_file;
    // Bodies of get() and post_json() replies, and error bodies, are cut at this size.
    size_t max_body = 16 * 1024 * 1024;
    std::string user_agent = "murro";
};

enum class HttpStage {
    request,   // not sent, no reply head: bad URL, connection, TLS, proxy, redirects
    status,    // the reply's status was 400 to 599; its body is not handed over
    body,      // the body broke off after the head (cut short, connection reset)
    stalled,   // the low-speed abort fired after the head
    callback,  // a head or chunk callback failed; message is the callback's text
};

struct HttpFailure {
    HttpStage stage = HttpStage::request;
    std::string message;
    long status = 0;   // the reply status when one arrived
    std::string body;  // for HttpStage::status: the error body (up to max_body)
};

template <class T>
using HttpResult = std::expected<T, HttpFailure>;

struct HttpHead {
    long status = 0;
    std::optional<uint64_t> content_length;
    std::string url;  // after redirects
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
using HttpHeadFn = std::function<Status(const HttpHead&)>;
using HttpChunkFn = std::function<Status(std::string_view chunk)>;

struct HttpResponse {
    long status = 0;
    std::string body;
};

// The streaming GET that downloads are written against; tests put a scripted
// transport behind the same interface to pin exact chunk sequences.
class HttpTransport {
  public:
    virtual ~HttpTransport() = default;
    // Calls on_head once the final reply head (after redirects) has a status below
    // 400 or from 600 on, then on_chunk for each piece of the body in order. on_head
    // runs even for an empty body. A body shorter than its Content-Length fails with
    // HttpStage::body after the chunks that did arrive.
    virtual HttpResult<void> get_stream(const std::string& url, const HttpHeadFn& on_head,
                                        const HttpChunkFn& on_chunk,
                                        const HttpHeaders& headers = {}) = 0;
};

class HttpClient final : public HttpTransport {
  public:
    explicit HttpClient(HttpOptions options = {});
    ~HttpClient() override;
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    HttpResult<void> get_stream(const std::string& url, const HttpHeadFn& on_head,
                                const HttpChunkFn& on_chunk,
                                const HttpHeaders& headers = {}) override;

    // The whole body of a GET, up to max_body (more is an error).
    HttpResult<HttpResponse> get(const std::string& url, const HttpHeaders& headers = {});

    // POST with a JSON body (Content-Type: application/json). Header values such as a
    // bearer token are sent as given and never appear in an error text. A header whose
    // name or value holds a control character (which would split the request) is
    // refused before anything is sent. libcurl leaves an authorization header out of a
    // redirect to another host or port.
    HttpResult<HttpResponse> post_json(const std::string& url, std::string_view json,
                                       const HttpHeaders& headers = {});

    const HttpOptions& options() const { return options_; }
    // For the next requests: a caller with a deadline of its own narrows the bound.
    void set_total_timeout(std::chrono::milliseconds limit) { options_.total_timeout = limit; }

    struct Impl;

  private:
    HttpResult<HttpResponse> whole(const std::string& url, const HttpHeaders& headers,
                                   std::optional<std::string_view> post_json);
    HttpOptions options_;
    Impl* impl_;
};

// The proxy to use for a plain-http URL when only upper-case HTTP_PROXY names one
// (libcurl reads lower-case http_proxy alone). Empty when libcurl's own choice stands.
std::string upper_case_http_proxy(std::string_view url);

// Lower-case hex SHA-256 of a byte string (for tests and fixtures).
std::string sha256_hex(std::string_view bytes);

// Incremental SHA-256.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    std::string hex_digest();  // ends the hash

  private:
    void* ctx_;
};

}  // namespace murro
