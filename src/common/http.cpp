/*
 * Wraps a reused libcurl easy handle in HttpClient. Every request goes through Impl::perform,
 * which checks the headers, resets and configures the handle, and runs on_header and on_body
 * through a per-request Transfer. on_header picks the final reply head, skipping 1xx and followed
 * redirects, and either hands it to the head callback or marks an error status. on_body then cuts
 * the body into chunk_size pieces for the chunk callback, or keeps a bounded copy of an error
 * body. get and post_json gather the whole body through whole(), while get_stream passes pieces on
 * as they come. A libcurl easy handle serves one thread at a time, so one HttpClient must not run
 * two requests at once. A small SHA-256 wrapper over OpenSSL's EVP ends the file.
 */
#include "common/http.h"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <strings.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

namespace murro {
namespace {

// call_once runs curl_global_init once even when clients are built from several threads at the
// same moment.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The size check comes first because text is not NUL-terminated; strncasecmp then compares exactly
// prefix.size() bytes.
bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           ::strncasecmp(text.data(), prefix.data(), prefix.size()) == 0;
}

// An unset variable and an empty one both give "".
std::string env_text(const char* name) {
    const char* v = std::getenv(name);
    return v ? std::string(v) : std::string();
}

// One request's state, shared with libcurl's callbacks.
struct Transfer {
    // Pointers into perform's caller. They stay valid only for the duration of one perform call.
    CURL* curl = nullptr;
    const HttpOptions* options = nullptr;
    const HttpHeadFn* on_head = nullptr;
    const HttpChunkFn* on_chunk = nullptr;
    bool keep_error_body = false;

    bool location_seen = false;  // in the reply head being read
    bool head_done = false;      // the final head has been handed over
    bool status_failed = false;
    long status = 0;
    std::string error_body;
    std::optional<Error> callback_error;

    // Holds fewer than chunk_size bytes between on_body calls. last_chunk is when bytes were last
    // handed over, or when the final head was.
    std::string pending;  // body bytes not yet handed over
    std::chrono::steady_clock::time_point last_chunk;

    // On a callback error it stores the error and returns false. The caller then returns 0 to
    // libcurl, which aborts the transfer, and perform reports callback_error.
    bool deliver(std::string_view bytes) {
        if (bytes.empty()) return true;
        if (auto st = (*on_chunk)(bytes); !st) {
            callback_error = std::move(st.error());
            return false;
        }
        last_chunk = std::chrono::steady_clock::now();
        return true;
    }

    bool flush() {
        if (pending.empty()) return true;
        const bool ok = deliver(pending);
        pending.clear();
        return ok;
    }
};

// libcurl calls this once per header line, including each status line and the blank line that ends
// each head. Returning n continues; returning 0 aborts the transfer. location_seen is reset at
// every status line, so only the current head's Location counts.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    const std::string_view line(data, n);
    if (starts_with_nocase(line, "HTTP/")) {
        t->location_seen = false;
        return n;
    }
    if (starts_with_nocase(line, "location:")) {
        t->location_seen = true;
        return n;
    }
    if (line != "\r\n" && line != "\n") return n;

    // End of one reply head: decide whether it is the final one.
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    // Example: "100 Continue" is skipped, and the "200" head that follows is the final one.
    if (code < 200) return n;                                     // 1xx: another head follows
    // A 302 with Location is left for libcurl to follow. A 304, which has no Location, becomes the
    // final head.
    if (code >= 300 && code < 400 && t->location_seen) return n;  // followed (or fails as too many)
    t->status = code;
    t->head_done = true;
    // For get_stream, returning 0 aborts before the body. perform then still reports the status,
    // because it checks status_failed before libcurl's code.
    if (code >= 400 && code <= 599) {
        t->status_failed = true;
        // The error body is not wanted for a download: stop before reading it.
        return t->keep_error_body ? n : 0;
    }
    HttpHead head;
    head.status = code;
    // libcurl reports -1 when the length is unknown, and content_length is then left at its
    // default.
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length >= 0) {
        head.content_length = static_cast<uint64_t>(length);
    }
    char* url = nullptr;
    if (curl_easy_getinfo(t->curl, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url) head.url = url;
    if (auto st = (*t->on_head)(head); !st) {
        t->callback_error = std::move(st.error());
        return 0;
    }
    t->last_chunk = std::chrono::steady_clock::now();
    return n;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    // Redirect bodies are passed over by returning n without keeping anything.
    if (!t->head_done) return n;  // a followed redirect's body: libcurl skips it anyway
    // The copy is cut at max_body, but n is still returned so the transfer runs to its end.
    // Example: max_body 1000 with 900 bytes kept leaves room for 100 more.
    if (t->status_failed) {
        const size_t room =
            t->options->max_body - std::min(t->options->max_body, t->error_body.size());
        t->error_body.append(data, std::min(n, room));
        return n;
    }
    std::string_view bytes(data, n);
    const size_t chunk_size = std::max<size_t>(1, t->options->chunk_size);
    // Pieces of exactly chunk_size, straight from libcurl's buffer when it holds one.
    while (!bytes.empty()) {
        if (t->pending.empty() && bytes.size() >= chunk_size) {
            if (!t->deliver(bytes.substr(0, chunk_size))) return 0;
            bytes.remove_prefix(chunk_size);
            continue;
        }
        // Example with chunk_size 4 and pending empty: 10 bytes give two direct pieces of 4 and
        // leave 2 pending. The next 3 bytes add 2 to make a full piece, which is flushed, and 1
        // byte stays pending.
        const size_t take = std::min(bytes.size(), chunk_size - t->pending.size());
        t->pending.append(bytes.substr(0, take));
        bytes.remove_prefix(take);
        if (t->pending.size() == chunk_size && !t->flush()) return 0;
    }
    // A partial piece is flushed once chunk_interval has passed since the last hand-over. The
    // check runs only when bytes arrive; otherwise perform's final flush sends what is left.
    if (std::chrono::steady_clock::now() - t->last_chunk >= t->options->chunk_interval &&
        !t->flush())
        return 0;
    return n;
}

// Header text that could end a header line early or smuggle another one in.
bool header_text_ok(std::string_view text, bool is_name) {
    // CR, LF and DEL are refused in both names and values, and a tab is allowed only in a value. A
    // name must also be non-empty and hold no ':' or space.
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == 0x7F || (c < 0x20 && (is_name || c != '\t'))) return false;
        if (is_name && (c == ':' || c == ' ')) return false;
    }
    return !is_name || !text.empty();
}

HttpFailure failure(HttpStage stage, std::string message, long status = 0) {
    HttpFailure f;
    f.stage = stage;
    f.message = std::move(message);
    f.status = status;
    return f;
}

std::string status_text(long status) {
    return fmt::format("HTTP status {}", status);
}

}  // namespace

// libcurl writes the text of a failed perform into errbuf.
struct HttpClient::Impl {
    CURL* curl = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};

    // Runs one request with the options every request shares.
    HttpResult<void> perform(const HttpOptions& o, const std::string& url,
                             const HttpHeaders& headers,
                             const std::optional<std::string_view>& post_json, Transfer& t) {
        // curl_easy_init may have failed in the constructor, and every request then fails here.
        if (!curl)
            return std::unexpected(failure(HttpStage::request, "HTTP client could not be created"));
        // The headers are checked before the handle is touched, so a refused header leaves no
        // half-configured request.
        for (const auto& [name, value] : headers) {
            // The value is left out of the text: it may be a key.
            if (!header_text_ok(name, true) || !header_text_ok(value, false)) {
                std::string text =
                    header_text_ok(name, true)
                        ? fmt::format(
                              "refused to send the {} header: its value holds a control character",
                              name)
                        : std::string(
                              "refused to send a header whose name holds a control character");
                return std::unexpected(failure(HttpStage::request, std::move(text)));
            }
        }
        // Clears every option of the previous request, so each request sets all it needs below.
        curl_easy_reset(curl);
        errbuf[0] = '\0';
        t.curl = curl;
        t.options = &o;
        t.last_chunk = std::chrono::steady_clock::now();

        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);
        // Timeouts then work without signals, which a multi-threaded program needs.
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        // An https request must stay https: a redirect to plain http would hand the
        // rest of the exchange to anyone on the path.
        curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR,
                         starts_with_nocase(url, "https:") ? "https" : "http,https");
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        // More redirects than max_redirects end the request with no final head, which is reported
        // as a request failure.
        curl_easy_setopt(curl, CURLOPT_MAXREDIRS, o.max_redirects);
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT,
                         static_cast<long>(o.connect_timeout.count()));
        // A transfer that stays below low_speed_bytes per second for low_speed_time seconds ends
        // with CURLE_OPERATION_TIMEDOUT, reported below as stalled. A total_timeout of 0 sets no
        // overall limit.
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, o.low_speed_bytes);
        curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(o.low_speed_time.count()));
        if (o.total_timeout.count() > 0)
            curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(o.total_timeout.count()));
        // libcurl's buffer follows chunk_size within its bounds: a 4 KiB chunk_size gets 16 KiB,
        // and anything above CURL_MAX_READ_SIZE is cut down to it.
        const long buffer =
            static_cast<long>(std::clamp<size_t>(o.chunk_size, 16 * 1024, CURL_MAX_READ_SIZE));
        curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, buffer);
        curl_easy_setopt(curl, CURLOPT_USERAGENT, o.user_agent.c_str());
        curl_easy_setopt(curl, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        if (o.ca_file) curl_easy_setopt(curl, CURLOPT_CAINFO, o.ca_file->c_str());
        // Set only for plain http URLs, and only when http_proxy is unset.
        const std::string proxy = upper_case_http_proxy(url);
        if (!proxy.empty()) curl_easy_setopt(curl, CURLOPT_PROXY, proxy.c_str());

        curl_slist* list = nullptr;
        for (const auto& [name, value] : headers) {
            // libcurl leaves out a header whose value is blank; its "Name;" form is how
            // to send one with an empty value, which a peer may rightly expect.
            const bool blank = value.find_first_not_of(" \t") == std::string::npos;
            list = curl_slist_append(list, blank ? fmt::format("{};", name).c_str()
                                                 : fmt::format("{}: {}", name, value).c_str());
        }
        // The empty "Expect:" stops libcurl from sending its own Expect header, so the body goes
        // out at once. libcurl reads the body bytes in place during curl_easy_perform.
        if (post_json) {
            list = curl_slist_append(list, "Content-Type: application/json");
            list = curl_slist_append(list, "Expect:");
            curl_easy_setopt(curl, CURLOPT_POST, 1L);
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE,
                             static_cast<curl_off_t>(post_json->size()));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post_json->data());
        }
        if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
        curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
        curl_easy_setopt(curl, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &t);

        const CURLcode rc = curl_easy_perform(curl);
        curl_slist_free_all(list);
        // The header list and body must not be read by a later reset handle.
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
        // Cleared here because libcurl keeps pointers to them, and both die when this call
        // returns.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);

        // errbuf usually holds more detail than the generic text for rc.
        const std::string curl_text =
            errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
        // The checks run in this order: callback error, error status, no final head, final flush,
        // then libcurl's code. Example: a 404 in get_stream returns as "HTTP status 404", not as
        // the write error its abort caused.
        if (t.callback_error)
            return std::unexpected(failure(HttpStage::callback, t.callback_error->message));
        if (t.status_failed) {
            auto f = failure(HttpStage::status, status_text(t.status), t.status);
            f.body = std::move(t.error_body);
            return std::unexpected(std::move(f));
        }
        if (!t.head_done) {
            // The redirect protocols set above refuse such a redirect, and libcurl reports it as
            // an unsupported protocol. location_seen tells this case apart from a plain bad URL.
            if (rc == CURLE_UNSUPPORTED_PROTOCOL && t.location_seen &&
                starts_with_nocase(url, "https:")) {
                return std::unexpected(
                    failure(HttpStage::request, "refused a redirect from https to plain http"));
            }
            if (rc != CURLE_OK) return std::unexpected(failure(HttpStage::request, curl_text));
            return std::unexpected(failure(HttpStage::request, "no reply from the server"));
        }
        // What arrived before a failure is still handed over: it is on the wire.
        if (!t.flush())
            return std::unexpected(failure(HttpStage::callback, t.callback_error->message));
        // A timeout after the head means the body stalled, and the status is kept in the failure.
        if (rc == CURLE_OK) return {};
        if (rc == CURLE_OPERATION_TIMEDOUT) {
            return std::unexpected(failure(HttpStage::stalled, curl_text, t.status));
        }
        return std::unexpected(failure(HttpStage::body, curl_text, t.status));
    }
};

// curl_easy_init may return null; each request then reports that the client could not be created.
HttpClient::HttpClient(HttpOptions options) : options_(std::move(options)), impl_(new Impl) {
    global_init();
    impl_->curl = curl_easy_init();
}

HttpClient::~HttpClient() {
    if (impl_->curl) curl_easy_cleanup(impl_->curl);
    delete impl_;
}

// keep_error_body stays false, so an error status ends the transfer before its body is read.
HttpResult<void> HttpClient::get_stream(const std::string& url, const HttpHeadFn& on_head,
                                        const HttpChunkFn& on_chunk, const HttpHeaders& headers) {
    Transfer t;
    t.on_head = &on_head;
    t.on_chunk = &on_chunk;
    return impl_->perform(options_, url, headers, std::nullopt, t);
}

HttpResult<HttpResponse> HttpClient::get(const std::string& url, const HttpHeaders& headers) {
    return whole(url, headers, std::nullopt);
}

HttpResult<HttpResponse> HttpClient::post_json(const std::string& url, std::string_view json,
                                               const HttpHeaders& headers) {
    return whole(url, headers, json);
}

// A success body over max_body fails as the callback error "reply too large", while an error body
// is silently cut at max_body by on_body. Example: with max_body 1000, a 1200-byte 200 reply
// fails, and a 1200-byte 500 reply keeps 1000 bytes.
HttpResult<HttpResponse> HttpClient::whole(const std::string& url, const HttpHeaders& headers,
                                           std::optional<std::string_view> post_json) {
    HttpResponse response;
    const HttpHeadFn head = [&](const HttpHead& h) -> Status {
        response.status = h.status;
        return {};
    };
    const HttpChunkFn chunk = [&](std::string_view bytes) -> Status {
        if (response.body.size() + bytes.size() > options_.max_body) return fail("reply too large");
        response.body.append(bytes);
        return {};
    };
    Transfer t;
    t.on_head = &head;
    t.on_chunk = &chunk;
    t.keep_error_body = true;
    auto r = impl_->perform(options_, url, headers, post_json, t);
    if (!r) return std::unexpected(std::move(r.error()));
    return response;
}

// Gives the upper-case variable only for http URLs when the lower-case one is unset or empty.
// Otherwise it gives "", and no proxy option is set.
std::string upper_case_http_proxy(std::string_view url) {
    if (!starts_with_nocase(url, "http:")) return {};
    if (!env_text("http_proxy").empty()) return {};
    return env_text("HTTP_PROXY");
}

// The context is created and initialised once. hex_digest finalises it, so it belongs after the
// last update and is called once.
Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_));
}

void Sha256::update(std::string_view bytes) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), bytes.data(), bytes.size());
}

std::string Sha256::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), digest, &len);
    std::string out;
    out.reserve(len * 2);
    // Each digest byte becomes two lower-case hex digits, so SHA-256's 32 bytes give 64
    // characters.
    for (unsigned int i = 0; i < len; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

std::string sha256_hex(std::string_view bytes) {
    Sha256 h;
    h.update(bytes);
    return h.hex_digest();
}

}  // namespace murro
