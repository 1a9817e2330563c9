// The text-service client against a real loopback HTTPS stand-in: byte-exact request
// bodies and headers, the reply matrix (success, refusal, 4xx, 5xx, malformed JSON,
// duplicate keys, a body cut short, a stall), the balance, and the request guards
// (control characters in headers, the bearer token on redirects, time bounds).
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "service_stand_in.h"
#include "state/token.h"
#include "support/test_home.h"
#include "tidy/replies.h"
#include "tidy/service.h"

namespace murro {
namespace {

using namespace std::chrono_literals;
using test::Reply;

// The whole fixture file is read as binary from under the source directory. A missing file yields
// an empty string, so the comparison fails instead of throwing.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(MURRO_SOURCE_DIR) + "/tests/tidy/fixtures/" + name,
                     std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The given JSON literal becomes the text of the last message, after a user message whose text
// must be ignored. That shows the newest message is the one read.
std::string messages(const std::string& text_json) {
    return R"({"data":{"messages":[{"role":"user","text":"ignored"},{"text":)" + text_json + "}]}}";
}

class ServiceTest : public ::testing::Test {
  protected:
    void SetUp() override { test::clear_proxy_env(); }
    test::ServiceStandIn service;
};

// The two scripted replies are consumed in order: the first by tidy_text, the second by
// translate_text. The blank "  " prompt means the default instruction goes out. The translation
// comes back trimmed of its spaces and newline.
TEST_F(ServiceTest, TidyAndTranslateSendExactBodiesAndHeaders) {
    service.script(
        "/api/v1/chat/next",
        {Reply::json(messages(R"("{\"clean\":\"Hello there.\",\"tone\":\"friendly\"}")")),
         Reply::json(messages(R"("  Hallo Welt \n")"))});
    ServiceClient client("KEY-1", service.site());
    auto tidied = tidy_text(client, "um so \"quoted\" I think we should go", "en", "  ");
    ASSERT_TRUE(tidied) << tidied.error().message;
    EXPECT_EQ(tidied->text, "Hello there.");
    EXPECT_EQ(tidied->tone, "friendly");
    auto translated = translate_text(client, "hello world", "de");
    ASSERT_TRUE(translated) << translated.error().message;
    EXPECT_EQ(*translated, "Hallo Welt");

    const auto sent = service.requests();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].method, "POST");
    EXPECT_EQ(sent[0].target, "/api/v1/chat/next");
    EXPECT_EQ(sent[0].body, fixture("tidy_request.json"));
    EXPECT_EQ(sent[0].header("authorization"), "Bearer KEY-1");
    EXPECT_EQ(sent[0].header("x-murro-lang"), "en");
    EXPECT_EQ(sent[0].header("content-type"), "application/json");
    EXPECT_EQ(sent[0].header("accept"), "*/*");
    EXPECT_EQ(sent[1].body, fixture("translate_request.json"));
    EXPECT_EQ(sent[1].header("authorization"), "Bearer KEY-1");
    EXPECT_FALSE(sent[1].has_header("x-murro-lang"));
}

// The service reads the spoken language from the header; an empty one (no language
// chosen) still goes out, with its empty value, rather than being left off. The
// recorder keeps the header lines as they came.
TEST_F(ServiceTest, TheLanguageHeaderGoesOutWhateverItsValue) {
    // The recorder answers every request with the same reply and keeps the raw header lines. The
    // client is pointed at it by swapping only the service origin.
    test::RawHttpsRecorder recorder(messages(R"("{\"clean\":\"ok\"}")"));
    ServiceSite site = service.site();
    site.service_origin = recorder.base();
    ServiceClient client("KEY-1", site);
    // Each language is paired with the exact header line expected. An empty value gives the line
    // ending right after the colon, with no trailing space.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"he", "x-murro-lang: he"}, {"", "x-murro-lang:"}, {"pt-BR", "x-murro-lang: pt-BR"}};
    for (const auto& [lang, line] : cases) {
        auto tidied = tidy_text(client, "text", lang, "");
        ASSERT_TRUE(tidied) << tidied.error().message;
        EXPECT_EQ(tidied->text, "ok");
    }
    const auto heads = recorder.heads();
    ASSERT_EQ(heads.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& head = heads[i];
        // Exactly one header line per request may start with the language name, so the header is
        // neither dropped nor doubled.
        const auto lang_lines = std::count_if(head.begin(), head.end(), [](const std::string& l) {
            return l.rfind("x-murro-lang", 0) == 0;
        });
        EXPECT_EQ(lang_lines, 1) << cases[i].first;
        EXPECT_NE(std::find(head.begin(), head.end(), cases[i].second), head.end())
            << cases[i].first;
    }
}

// A reply that cannot be used is not an error; tidy_text falls back to the unchanged batch text.
// This covers prose, a refusal inside clean, a null tone, a duplicate clean, no data and a
// non-string message text. Only transport, HTTP status and body decoding failures fail.
TEST_F(ServiceTest, TidyReplyMatrix) {
    struct Case {
        const char* name;
        Reply reply;
        bool ok;
        std::string text;  // the result's text, or the start of the error
        std::string tone = "";
    };
    const std::string batch = "so um hello there";
    const std::vector<Case> cases = {
        {"object", Reply::json(messages(R"("{\"clean\":\"Hi.\",\"tone\":\"calm\"}")")), true, "Hi.",
         "calm"},
        {"no tone", Reply::json(messages(R"("{\"clean\":\"Hi.\"}")")), true, "Hi."},
        {"array", Reply::json(messages(R"("[\"Hi.\"]")")), true, "Hi."},
        {"prose", Reply::json(messages(R"("Hi, here is your text.")")), true, batch},
        {"refused clean",
         Reply::json(
             messages(R"("{\"clean\":\"  Sorry - I don't have information about that\"}")")),
         true, batch},
        {"null tone", Reply::json(messages(R"("{\"clean\":\"Hi.\",\"tone\":null}")")), true, batch},
        {"duplicate clean", Reply::json(messages(R"("{\"clean\":\"a\",\"clean\":\"b\"}")")), true,
         batch},
        // Duplicate members of the reply itself: the last one counts.
        {"duplicate data",
         Reply::json(R"({"data":{"messages":[{"text":"{\"clean\":\"first\"}"}]},)"
                     R"("data":{"messages":[{"text":"{\"clean\":\"second\"}"}]}})"),
         true, "second"},
        {"no data", Reply::json(R"({"ok":true})"), true, batch},
        {"no message text", Reply::json(R"({"data":{"messages":[{"text":5}]}})"), true, batch},
        {"malformed", Reply::json(R"({"data":)"), false, "error decoding response body: "},
        {"empty 200", Reply::json(""), false, "error decoding response body: "},
        {"html 200", Reply::status_only(200, "<html>"), false, "error decoding response body: "},
        {"404", Reply::status_only(404, R"({"data":{"messages":[{"text":"x"}]}})"), false,
         "HTTP status 404"},
        {"402", Reply::json(R"({"error":"no credits"})", 402), false, "HTTP status 402"},
        {"503", Reply::status_only(503), false, "HTTP status 503"},
        {"cut short", Reply::cut(messages(R"("{\"clean\":\"Hi.\"}")")), false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case scripts a single reply and builds a new client, so no case sees another's
        // reply.
        service.script("/api/v1/chat/next", {c.reply});
        ServiceClient client("K", service.site());
        auto r = tidy_text(client, batch, "en", "");
        ASSERT_EQ(r.has_value(), c.ok) << (r ? r->text : r.error().message);
        if (c.ok) {
            EXPECT_EQ(r->text, c.text);
            EXPECT_EQ(r->tone, c.tone);
        } else {
            // The text column holds the expected message start. The empty start of the cut-short
            // case accepts any non-empty message.
            EXPECT_TRUE(r.error().message.starts_with(c.text)) << r.error().message;
            EXPECT_FALSE(r.error().message.empty());
            // No error message may carry the bearer token's scheme, and so not the key either.
            EXPECT_EQ(r.error().message.find("Bearer"), std::string::npos);
        }
    }
}

// Translation turns refusal-looking replies into errors that quote the reply. With no data the
// trimmed batch text is returned. That text is also checked, so a batch that itself looks refused
// fails.
TEST_F(ServiceTest, TranslateRefusalsAreErrors) {
    struct Case {
        const char* name;
        Reply reply;
        std::string batch;
        bool ok;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"quota", Reply::json(messages(R"("Error: quota exceeded")")), "hi", false,
         "translate flow returned an error reply: Error: quota exceeded"},
        {"blank", Reply::json(messages(R"(" \n ")")), "hi", false,
         "translate flow returned an error reply: "},
        {"sorry", Reply::json(messages(R"("Sorry \u2014 I don't have information.")")), "hi", false,
         "translate flow returned an error reply: Sorry \u2014 I don't have information."},
        {"no data: the batch text", Reply::json("{}"), "  hallo  ", true, "hallo"},
        {"no data, batch looks refused", Reply::json("{}"), "ERROR: in the text", false,
         "translate flow returned an error reply: ERROR: in the text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service.script("/api/v1/chat/next", {c.reply});
        ServiceClient client("K", service.site());
        auto r = translate_text(client, c.batch, "de");
        ASSERT_EQ(r.has_value(), c.ok);
        EXPECT_EQ(c.ok ? *r : r.error().message, c.text);
    }
}

TEST_F(ServiceTest, BalanceAnswersDataOrTheWholeReply) {
    test::TestHome home;
    // With no stored token the call fails before any request is made.
    EXPECT_EQ(request_balance(service.site()).error().message, "not signed in");
    EXPECT_TRUE(service.requests().empty());

    ASSERT_TRUE(store_token("K-bal"));
    // The five replies are consumed by the five calls below in order. The last is 100000 levels of
    // arrays under data.
    service.script(
        "/api/v1/plenor/balance",
        {Reply::json(R"({"data":{"credits":12.5,"currency":"cr"},"ok":true})"),
         Reply::json(R"({"credits":3,"creditsRemaining":2})"),
         Reply::status_only(401, "unauthorized"), Reply::json("not json"),
         Reply::json(R"({"data":)" + std::string(100000, '[') + std::string(100000, ']') + "}")});
    auto a = request_balance(service.site());
    ASSERT_TRUE(a) << a.error().message;
    // When the reply has a data member, only that member is returned. Otherwise the whole reply
    // comes back, as in the second call.
    EXPECT_EQ(a->dump(), R"({"credits":12.5,"currency":"cr"})");
    auto b = request_balance(service.site());
    ASSERT_TRUE(b);
    EXPECT_EQ(b->dump(), R"({"credits":3,"creditsRemaining":2})");
    EXPECT_EQ(request_balance(service.site()).error().message, "HTTP status 401");
    EXPECT_TRUE(request_balance(service.site())
                    .error()
                    .message.starts_with("error decoding response body: "));
    // Deep nesting is refused before anything copies or writes out the value.
    EXPECT_EQ(request_balance(service.site()).error().message,
              "error decoding response body: nested deeper than 256 levels");
    // The balance endpoint is read with GET and the stored token as bearer.
    const auto sent = service.requests_to("/api/v1/plenor/balance");
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].header("authorization"), "Bearer K-bal");
}

TEST_F(ServiceTest, HeadersWithControlCharactersAreNeverSent) {
    // CR, LF or NUL in the key or the language must stop the request before it is built. The error
    // names a control character but never echoes the injected text.
    for (const auto& [key, lang] :
         std::vector<std::pair<std::string, std::string>>{{"K\r\nX-Injected: 1", "en"},
                                                          {"K", "en\r\nX-Injected: 1"},
                                                          {"K\n", "en"},
                                                          {"K", std::string("e\0n", 3)}}) {
        ServiceClient client(key, service.site());
        auto r = tidy_text(client, "text", lang, "");
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find("control character"), std::string::npos)
            << r.error().message;
        EXPECT_EQ(r.error().message.find("Injected"), std::string::npos);
    }
    EXPECT_TRUE(service.requests().empty());
}

// A redirect to another origin is followed, but the authorization header is not carried there.
TEST_F(ServiceTest, RedirectsKeepTheTokenHomeAndNeverDropToHttp) {
    test::ServiceStandIn elsewhere;  // another origin (another port on loopback)
    elsewhere.script("/api/v1/chat/next", {Reply::json(messages(R"("{\"clean\":\"moved\"}")"))});
    service.script("/api/v1/chat/next",
                   {Reply::redirect_to(elsewhere.base() + "/api/v1/chat/next")});
    ServiceClient client("SECRET", service.site());
    auto r = tidy_text(client, "x", "en", "");
    ASSERT_TRUE(r) << r.error().message;
    const auto there = elsewhere.requests();
    ASSERT_EQ(there.size(), 1u);
    EXPECT_FALSE(there[0].has_header("authorization"));

    test::LoopbackServer plain(nullptr);
    plain.server().Post(".*", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(R"({})", "application/json");
    });
    plain.start();
    service.script("/api/v1/plenor/balance", {Reply::redirect_to(plain.base() + "/x")});
    // The token is passed in directly here, so no stored token is needed.
    auto b = request_balance(service.site(), "SECRET");
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message, "refused a redirect from https to plain http");
}

TEST_F(ServiceTest, StalledServiceEndsWithinTheBound) {
    // Two stalls are scripted: one for the translate call, the other for the first tidy call on
    // the late client below.
    service.script("/api/v1/chat/next", {Reply::stalled(), Reply::stalled()});
    ServiceSite site = service.site();
    site.request_timeout = 1500ms;
    ServiceClient client("K", site);
    auto start = std::chrono::steady_clock::now();
    auto r = translate_text(client, "x", "de");
    ASSERT_FALSE(r);
    // With a 1.5 s request timeout the stalled call must fail far inside the 30 s bound.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);

    // A deadline narrows the request's bound; once past it nothing is sent.
    site.request_timeout = 60s;
    ServiceClient late("K", site);
    // The deadline, one second ahead, narrows the 60 s request timeout. The first call then ends
    // on the stall within about a second.
    late.deadline = std::chrono::steady_clock::now() + 1s;
    start = std::chrono::steady_clock::now();
    EXPECT_FALSE(tidy_text(late, "x", "en", ""));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    // The deadline has now passed, so the next call fails at once with the timing message. The
    // request count stays the same.
    const size_t before = service.requests().size();
    auto after = tidy_text(late, "x", "en", "");
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message, "the text service did not answer in time");
    EXPECT_EQ(service.requests().size(), before);
    service.release_stalls();
}

}  // namespace
}  // namespace murro
