// The libcurl client against real loopback servers: TLS with a test CA, redirects,
// status failures, streaming in gathered chunks, cut-short and stalled replies, and
// the upper-case HTTP_PROXY variable.
#include <gtest/gtest.h>

#include <cstdlib>

#include "common/http.h"
#include "support/http_test_server.h"

namespace murro {
namespace {

using test::LoopbackServer;
using test::pattern_bytes;

// Each test calls test::clear_proxy_env() first, so proxy variables from the environment or from
// the HTTP_PROXY test at the end do not reroute these loopback requests.
class HttpClientTest : public ::testing::Test {
  protected:
    void SetUp() override { test::clear_proxy_env(); }

    // Every client trusts the shared test CA. The two-second low_speed_time is what makes the
    // stalled-server cases below fail within seconds instead of hanging, and the ten-second
    // connect timeout leaves room on a slow machine.
    HttpOptions options() const {
        HttpOptions o;
        o.ca_file = ca_->ca_pem.string();
        o.connect_timeout = std::chrono::seconds(10);
        o.low_speed_time = std::chrono::seconds(2);
        return o;
    }

    // One CA is shared by all tests. Servers built with it serve https, while servers built with
    // nullptr serve plain http, as the redirect and proxy tests rely on.
    const test::TestCa* const ca_ = &test::shared_test_ca();
};

// Stream records every head, the size of every chunk, and the whole body. Its callbacks capture
// this, so a Stream must stay where it was built: a copy would still write into the original.
struct Stream {
    std::vector<HttpHead> heads;
    std::vector<size_t> chunk_sizes;
    std::string body;
    HttpHeadFn on_head = [this](const HttpHead& h) -> Status {
        heads.push_back(h);
        return {};
    };
    HttpChunkFn on_chunk = [this](std::string_view c) -> Status {
        chunk_sizes.push_back(c.size());
        body.append(c);
        return {};
    };
};

TEST_F(HttpClientTest, GetAndPostJsonOverTls) {
    LoopbackServer s(ca_);
    s.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("hello there", "text/plain");
    });
    // The reply joins Content-Type, Authorization and the body with '|'. One comparison then
    // proves that post_json sent application/json, passed the extra header and left the body
    // unchanged.
    s.server().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
        res.status = 201;
        res.set_content(req.get_header_value("Content-Type") + "|" +
                            req.get_header_value("Authorization") + "|" + req.body,
                        "text/plain");
    });
    s.start();

    HttpClient http(options());
    auto got = http.get(s.base() + "/hello");
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, "hello there");

    // The same client reuses its connection for the next request.
    auto posted =
        http.post_json(s.base() + "/echo", R"({"a":1})", {{"Authorization", "Bearer k-123"}});
    ASSERT_TRUE(posted) << posted.error().message;
    EXPECT_EQ(posted->status, 201);
    EXPECT_EQ(posted->body, R"(application/json|Bearer k-123|{"a":1})");
}

TEST_F(HttpClientTest, StatusFrom400To599FailsAndNoBodyIsStreamed) {
    LoopbackServer s(ca_);
    s.server().Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
        res.status = std::stoi(req.matches[1]);
        res.set_content("error page " + std::string(req.matches[1]), "text/plain");
    });
    s.start();
    HttpClient http(options());
    // 400 and 599 are the edges of the failing range. Each request must end at the status stage,
    // and head and body callbacks must both stay untouched.
    for (int code : {400, 404, 500, 599}) {
        Stream st;
        auto r =
            http.get_stream(s.base() + "/status/" + std::to_string(code), st.on_head, st.on_chunk);
        ASSERT_FALSE(r) << code;
        EXPECT_EQ(r.error().stage, HttpStage::status);
        EXPECT_EQ(r.error().status, code);
        EXPECT_EQ(r.error().message, "HTTP status " + std::to_string(code));
        EXPECT_TRUE(st.heads.empty());
        EXPECT_TRUE(st.body.empty());
        // get() keeps the error body for callers that read a service's reason.
        auto g = http.get(s.base() + "/status/" + std::to_string(code));
        ASSERT_FALSE(g);
        EXPECT_EQ(g.error().body, "error page " + std::to_string(code));
    }
    // 399 and 600 are not failures.
    for (int code : {399, 600}) {
        auto g = http.get(s.base() + "/status/" + std::to_string(code));
        ASSERT_TRUE(g) << code << g.error().message;
        EXPECT_EQ(g->status, code);
    }
}

TEST_F(HttpClientTest, BodiesArriveInGatheredChunks) {
    // 3 MiB plus 1000 bytes is 3146728 bytes. That is six full 512 KiB chunks (3145728 bytes) and
    // a final chunk of 1000 bytes.
    const std::string big = pattern_bytes(3 * 1024 * 1024 + 1000);
    LoopbackServer s(ca_);
    s.server().Get("/sized", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(big.size(), "application/octet-stream",
                                 [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                     // The server sends at most 10000 bytes per call, and the
                                     // chunked route below sends 7777. The client therefore
                                     // receives many small pieces that it must gather into
                                     // fixed-size chunks.
                                     sink.write(big.data() + offset,
                                                std::min<size_t>(length, 10000));
                                     return true;
                                 });
    });
    s.server().Get("/chunked", [&](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream", [&](size_t offset, httplib::DataSink& sink) {
                // Past the end, sink.done() ends the chunked reply. Returning true means the
                // provider itself did not fail.
                if (offset >= big.size()) {
                    sink.done();
                    return true;
                }
                sink.write(big.data() + offset, std::min<size_t>(big.size() - offset, 7777));
                return true;
            });
    });
    s.start();
    auto o = options();
    o.chunk_interval = std::chrono::hours(1);  // gather by size only, so the sizes are exact
    HttpClient http(o);
    for (const char* route : {"/sized", "/chunked"}) {
        Stream st;
        auto r = http.get_stream(s.base() + route, st.on_head, st.on_chunk);
        ASSERT_TRUE(r) << route << ": " << r.error().message;
        ASSERT_EQ(st.heads.size(), 1u);
        EXPECT_EQ(st.heads[0].status, 200);
        if (std::string_view(route) == "/sized") {
            // Only the sized route sends Content-Length. The chunked reply has none, so the head
            // leaves it empty.
            EXPECT_EQ(st.heads[0].content_length, big.size());
        } else {
            EXPECT_FALSE(st.heads[0].content_length);
        }
        EXPECT_TRUE(st.body == big) << route;
        // Six chunks of exactly 512 KiB plus the 1000-byte remainder give seven. Only the last
        // chunk is exempt from the size check.
        ASSERT_EQ(st.chunk_sizes.size(), 7u) << route;
        for (size_t i = 0; i + 1 < st.chunk_sizes.size(); ++i)
            EXPECT_EQ(st.chunk_sizes[i], 512u * 1024) << route;
    }
}

TEST_F(HttpClientTest, RedirectsFollowedButNeverFromHttpsToHttp) {
    LoopbackServer plain(nullptr);
    plain.server().Get("/file", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("plain", "text/plain");
    });
    plain.start();
    LoopbackServer s(ca_);
    s.server().Get("/target", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("arrived", "text/plain");
    });
    s.server().Get("/hop", [&](const httplib::Request&, httplib::Response& res) {
        // The redirect goes to another path on the same https server, so following it keeps the
        // scheme.
        res.set_redirect(s.base() + "/target", 302);
    });
    s.server().Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(plain.base() + "/file", 301);
    });
    s.server().Get("/loop", [](const httplib::Request&, httplib::Response& res) {
        // /loop redirects to itself forever. The client must give up with a request-stage error
        // whose text mentions the redirect.
        res.set_redirect("/loop", 302);
    });
    s.start();

    HttpClient http(options());
    Stream st;
    auto r = http.get_stream(s.base() + "/hop", st.on_head, st.on_chunk);
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(st.heads.size(), 1u);
    // The head carries the final URL after the redirect, not the one requested.
    EXPECT_EQ(st.heads[0].url, s.base() + "/target");
    EXPECT_EQ(st.body, "arrived");

    Stream down;
    auto refused = http.get_stream(s.base() + "/to-http", down.on_head, down.on_chunk);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().stage, HttpStage::request);
    EXPECT_EQ(refused.error().message, "refused a redirect from https to plain http");
    // The downgrade is refused before any reply is accepted, so neither callback runs.
    EXPECT_TRUE(down.heads.empty());
    EXPECT_TRUE(down.body.empty());

    auto loop = http.get(s.base() + "/loop");
    ASSERT_FALSE(loop);
    EXPECT_EQ(loop.error().stage, HttpStage::request);
    EXPECT_NE(loop.error().message.find("redirect"), std::string::npos) << loop.error().message;

    // A plain-http request may still be redirected to https.
    auto direct = http.get(plain.base() + "/file");
    // A plain-http URL on its own is fetched normally, so the refusal above is about leaving
    // https, not about plain http.
    ASSERT_TRUE(direct) << direct.error().message;
    EXPECT_EQ(direct->body, "plain");
}

TEST_F(HttpClientTest, CutShortStalledAndUntrustedRepliesFail) {
    LoopbackServer s(ca_);
    const std::string data = pattern_bytes(4000);
    s.server().Get("/short", [&](const httplib::Request&, httplib::Response& res) {
        // The reply announces 10000 bytes but sends 4000. On the next call the provider returns
        // false, which drops the connection, so the client sees a body shorter than its length.
        res.set_content_provider(10000, "application/octet-stream",
                                 [&](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset > 0) return false;  // drop the connection
                                     sink.write(data.data(), data.size());
                                     return true;
                                 });
    });
    s.server().Get("/stall-head", [&](const httplib::Request&, httplib::Response& res) {
        // The handler blocks before any status line is sent. The client gives up at the request
        // stage with a "too slow" message, from the two-second low-speed limit.
        s.gate().wait();
        res.set_content("late", "text/plain");
    });
    s.server().Get("/stall-body", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(10000, "application/octet-stream",
                                 [&](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset > 0) {
                                         // The handler blocks after the first 4000 bytes. The
                                         // client must report this as the stalled stage, which is
                                         // distinct from a cut body or a slow head.
                                         s.gate().wait();
                                         return false;
                                     }
                                     sink.write(data.data(), data.size());
                                     return true;
                                 });
    });
    s.start();

    HttpClient http(options());
    Stream cut;
    auto r = http.get_stream(s.base() + "/short", cut.on_head, cut.on_chunk);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, HttpStage::body);
    EXPECT_EQ(cut.heads.size(), 1u);
    EXPECT_TRUE(cut.body == data);  // what arrived is still handed over

    Stream head;
    auto h = http.get_stream(s.base() + "/stall-head", head.on_head, head.on_chunk);
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().stage, HttpStage::request);
    EXPECT_NE(h.error().message.find("too slow"), std::string::npos) << h.error().message;

    Stream body;
    auto b = http.get_stream(s.base() + "/stall-body", body.on_head, body.on_chunk);
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().stage, HttpStage::stalled);
    EXPECT_TRUE(body.body == data);
    // This releases the handler threads still waiting on the gate, which are used by both stall
    // routes.
    s.gate().open();

    // The system's roots do not know the test CA.
    auto o = options();
    // Without ca_file only the system roots are used. The TLS handshake fails, so the error
    // belongs to the request stage, not the status stage.
    o.ca_file.reset();
    HttpClient strict(o);
    auto untrusted = strict.get(s.base() + "/short");
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(untrusted.error().stage, HttpStage::request);

    // Nothing listens on a port just released.
    int closed_port = 0;
    {
        // The server binds a port and is destroyed at the end of the block, so the port number is
        // known but nothing listens on it.
        LoopbackServer gone(nullptr);
        gone.start();
        closed_port = gone.port();
    }
    auto refused = http.get("http://127.0.0.1:" + std::to_string(closed_port) + "/x");
    ASSERT_FALSE(refused);
    // A refused connection never reaches a status, so it is a request-stage failure.
    EXPECT_EQ(refused.error().stage, HttpStage::request);
}

TEST_F(HttpClientTest, CallbackFailureEndsTheRequestWithItsText) {
    LoopbackServer s(ca_);
    s.server().Get("/f", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("abc", "text/plain");
    });
    s.start();
    HttpClient http(options());
    int chunks = 0;
    // The head callback fails at once. Its text becomes the error message unchanged, at the
    // callback stage, and the chunk callback is never reached.
    auto r = http.get_stream(
        s.base() + "/f",
        [](const HttpHead&) -> Status { return fail("cannot open x.part: Is a directory"); },
        [&](std::string_view) -> Status {
            ++chunks;
            return {};
        });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().stage, HttpStage::callback);
    EXPECT_EQ(r.error().message, "cannot open x.part: Is a directory");
    EXPECT_EQ(chunks, 0);
}

TEST_F(HttpClientTest, UpperCaseHttpProxyIsHonoured) {
    // libcurl reads only lower-case http_proxy; the program honours HTTP_PROXY too.
    LoopbackServer proxy(nullptr);
    std::string seen;
    // The route matches any path. A proxy receives the absolute URL as the request target, so seen
    // records the target, falling back to the path if the target is empty.
    proxy.server().Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        seen = req.target.empty() ? req.path : req.target;
        res.set_content("via proxy", "text/plain");
    });
    proxy.start();
    ::setenv("HTTP_PROXY", proxy.base().c_str(), 1);
    // HTTP_PROXY is used only for http URLs. For https, upper_case_http_proxy gives an empty
    // string.
    EXPECT_EQ(upper_case_http_proxy("http://model-host.invalid/f"), proxy.base());
    EXPECT_EQ(upper_case_http_proxy("https://model-host.invalid/f"), "");

    HttpClient http(options());
    auto r = http.get("http://model-host.invalid/file.bin");
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->body, "via proxy");
    // A .invalid host cannot resolve, so a body that arrives at all, together with the full URL
    // seen by the proxy, shows the request went through HTTP_PROXY.
    EXPECT_EQ(seen, "http://model-host.invalid/file.bin");

    ::setenv("http_proxy", "http://127.0.0.1:1", 1);  // the lower-case one wins
    // Once lower-case http_proxy is set, the helper returns nothing and leaves the choice to
    // libcurl.
    EXPECT_EQ(upper_case_http_proxy("http://model-host.invalid/f"), "");
    // This clears both variables so no later test inherits the proxies.
    test::clear_proxy_env();
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    Sha256 h;
    // Feeding "a" and then "bc" must give the same digest as hashing "abc" in one piece.
    h.update("a");
    h.update("bc");
    EXPECT_EQ(h.hex_digest(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace murro
