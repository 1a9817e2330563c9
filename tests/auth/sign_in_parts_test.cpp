// The pieces of browser sign-in that need no browser: PKCE, the authorization URL, the
// token request and reply, the result page, the redirect request reader, and the
// loopback listener served by real sockets on an ephemeral port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

#include "auth/sign_in.h"
#include "common/http.h"
#include "support/files.h"

namespace murro {
namespace {

using namespace std::chrono_literals;

// MURRO_SOURCE_DIR names the source tree, so the fixture lookup does not depend on the working
// directory the tests run from.
std::string fixture(const std::string& name) {
    return test::read_file(std::string(MURRO_SOURCE_DIR) + "/tests/auth/fixtures/" + name);
}

// True when every character is one of the 64 URL-safe base64 characters; padding '=' is not in the
// set, so a padded string fails, while an empty string passes.
bool base64url_alphabet(std::string_view s) {
    return s.find_first_not_of(
               "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
           std::string_view::npos;
}

TEST(Pkce, VerifierAndStateAreFreshRandomAndTheChallengeIsTheirS256) {
    // The example of RFC 7636, appendix B.
    EXPECT_EQ(pkce_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    // seen gathers every verifier and every state over all 50 rounds, so a repeat between a
    // verifier and a state also fails the insert check.
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        auto pair = make_pkce_pair();
        auto state = make_sign_in_state();
        ASSERT_TRUE(pair && state);
        // 32 random bytes are 256 bits; at 6 bits per character without padding that is ceil(256 /
        // 6) = 43 characters.
        EXPECT_EQ(pair->code_verifier.size(), 43u);  // 256 random bits
        EXPECT_EQ(state->size(), 43u);
        EXPECT_TRUE(base64url_alphabet(pair->code_verifier) && base64url_alphabet(*state));
        EXPECT_EQ(pair->code_challenge, pkce_challenge(pair->code_verifier));
        // The challenge is a 32-byte SHA-256 digest in the same unpadded encoding, hence also 43
        // characters.
        EXPECT_EQ(pair->code_challenge.size(), 43u);
        EXPECT_TRUE(seen.insert(pair->code_verifier).second);
        EXPECT_TRUE(seen.insert(*state).second);
    }
    // The encoding is unpadded: "f" is 8 bits and gives two characters with no '=', and "fo" is 16
    // bits and gives three.
    EXPECT_EQ(base64url(""), "");
    EXPECT_EQ(base64url("f"), "Zg");
    EXPECT_EQ(base64url("fo"), "Zm8");
    // The bytes 0xFB 0xFF split into 6-bit groups 62, 63 and 60 (the last two bits zero-filled),
    // which the URL-safe alphabet writes as '-', '_' and '8', where standard base64 would use '+'
    // and '/'.
    EXPECT_EQ(base64url("\xfb\xff"), "-_8");
}

TEST(AuthorizationUrl, ExactEncoding) {
    // Only letters, digits and -._~ pass through; ':' and '/' become %3A and %2F, and a space
    // becomes %20 rather than '+'.
    EXPECT_EQ(percent_encode("http://127.0.0.1:8765/callback"),
              "http%3A%2F%2F127.0.0.1%3A8765%2Fcallback");
    EXPECT_EQ(percent_encode("api_key:create flows:run wallet:read"),
              "api_key%3Acreate%20flows%3Arun%20wallet%3Aread");
    // '+' and '/' are escaped, and each of the two UTF-8 bytes of é is escaped on its own in
    // upper-case hex.
    EXPECT_EQ(percent_encode("aZ09-._~+/\xc3\xa9"), "aZ09-._~%2B%2F%C3%A9");
    const PkcePair pkce{"verifier", "CHALLENGE-_x"};
    // The parameters come in a fixed order, with the client id, the loopback redirect on port
    // 8765, S256 and the three-part scope all fixed; only the origin, challenge and state come
    // from the caller, and they are inserted as given.
    EXPECT_EQ(authorization_url("https://account.example", pkce, "st4te"),
              "https://account.example/oauth/authorize?response_type=code&client_id=murro-desktop"
              "&redirect_uri=http%3A%2F%2F127.0.0.1%3A8765%2Fcallback&code_challenge=CHALLENGE-_x"
              "&code_challenge_method=S256&scope=api_key%3Acreate%20flows%3Arun%20wallet%3Aread"
              "&state=st4te");
}

TEST(TokenExchange, RequestBodyAndReplyTable) {
    // The keys come out in alphabetical order and the quote inside the code is escaped with a
    // backslash, so the body can be compared byte for byte.
    EXPECT_EQ(
        token_request_body("c\"1", "v"),
        R"({"client_id":"murro-desktop","code":"c\"1","code_verifier":"v",)"
        R"("grant_type":"authorization_code","redirect_uri":"http://127.0.0.1:8765/callback"})");
    // Invalid UTF-8 in a code becomes U+FFFD instead of an exception.
    EXPECT_EQ(token_request_body("\xff", "v").substr(0, 41),
              "{\"client_id\":\"murro-desktop\",\"code\":\"\xef\xbf\xbd\"");

    struct Case {
        const char* body;
        const char* key;    // expected key, or null
        const char* error;  // expected error text (prefix) when no key
    };
    // Unknown fields are ignored, even when repeated, but a repeated "data" or "apiKey" is
    // refused. A key is returned untrimmed, yet one that is empty after trimming whitespace is
    // refused, as is one with control characters such as CR and LF. A leading byte-order mark and
    // an empty body are refused too.
    const Case cases[] = {
        {R"({"data":{"apiKey":"k-123"}})", "k-123", nullptr},
        {R"({"ok":true,"data":{"apiKey":" k ","user":{"id":5}},"x":[1]})", " k ", nullptr},
        {R"({"data":{"apiKey":"a"},"data":{"apiKey":"b"}})", nullptr, "duplicate field `data`"},
        {R"({"data":{"apiKey":"a","apiKey":"b"}})", nullptr, "duplicate field `apiKey`"},
        {R"({"x":1,"x":2,"data":{"apiKey":"a"}})", "a", nullptr},
        {R"({})", nullptr, "missing field `data`"},
        {R"({"data":{"key":"a"}})", nullptr, "missing field `apiKey`"},
        {R"({"data":{"apiKey":5}})", nullptr, "invalid type: integer `5`, expected a string"},
        {R"({"data":{"apiKey":null}})", nullptr, "invalid type: null, expected a string"},
        {R"({"data":"k"})", nullptr, "invalid type: string \"k\", expected struct Tok"},
        {R"(["k"])", nullptr, "invalid type: sequence, expected struct TokEnvelope"},
        {R"({"data":{"apiKey":""}})", nullptr, "the sign-in service returned an empty API key"},
        {R"({"data":{"apiKey":" \t "}})", nullptr, "the sign-in service returned an empty API key"},
        {R"({"data":{"apiKey":"a\r\nX-Evil: 1"}})", nullptr,
         "the sign-in service returned an API key with control characters"},
        {"\xef\xbb\xbf{\"data\":{\"apiKey\":\"a\"}}", nullptr, "expected value"},
        {"<html>", nullptr, "parse error"},
        {"", nullptr, "parse error"},
    };
    // A case with a key must parse to exactly that string; a case without one must fail with a
    // message starting with the listed text, so the wording after that prefix may vary.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        auto key = parse_token_reply(c.body);
        if (c.key) {
            ASSERT_TRUE(key) << key.error().message;
            EXPECT_EQ(*key, c.key);
        } else {
            // On an unexpected success, streaming *key shows which key was wrongly accepted.
            ASSERT_FALSE(key) << *key;
            EXPECT_TRUE(key.error().message.starts_with(c.error)) << key.error().message;
        }
    }
}

TEST(ResultPage, LanguageDirectionAndExactBytes) {
    // English and Hebrew are pinned to exact fixture bytes, so any change to the page markup must
    // update those files too.
    const std::string en = sign_in_result_page("en");
    EXPECT_EQ(en, fixture("result_en.html"));
    EXPECT_EQ(sign_in_result_page("he"), fixture("result_he.html"));
    // Unknown, empty or differently cased tags fall back to the English heading and left-to-right
    // direction, yet the lang attribute still repeats the tag as given.
    for (const char* other : {"pt-BR", "EN", "", "xx"}) {
        SCOPED_TRACE(other);
        const std::string page = sign_in_result_page(other);
        EXPECT_NE(page.find("dir=\"ltr\""), std::string::npos);
        EXPECT_NE(page.find("<h1>Signed in to murro</h1>"), std::string::npos);
        EXPECT_NE(page.find("lang=\"" + std::string(other) + "\""), std::string::npos);
    }
    struct Case {
        const char* lang;
        const char* dir;
        const char* heading;
    };
    // Arabic and Hebrew switch the direction to rtl; the Hebrew heading joins its prefix to the
    // name with a non-breaking hyphen, U+2011.
    for (const Case& c :
         {Case{"ar", "rtl", "تم تسجيل الدخول إلى murro"}, Case{"de", "ltr", "Bei murro angemeldet"},
          Case{"zh", "ltr", "已登录 murro"}, Case{"he", "rtl", "התחברת ל\u2011murro"}}) {
        const std::string page = sign_in_result_page(c.lang);
        EXPECT_NE(page.find(std::string("dir=\"") + c.dir + "\""), std::string::npos) << c.lang;
        EXPECT_NE(page.find(std::string("<h1>") + c.heading + "</h1>"), std::string::npos);
    }
    // The language is page text, never markup.
    const std::string odd = sign_in_result_page("\"><script>x</script>'&");
    // Each of " > < ' & is written as an entity inside the attribute, so the tag can neither close
    // the attribute nor open an element.
    EXPECT_NE(odd.find("lang=\"&quot;&gt;&lt;script&gt;x&lt;/script&gt;&#39;&amp;\""),
              std::string::npos);
    EXPECT_EQ(odd.find("<script>x"), std::string::npos);
}

TEST(RedirectRequest, AcceptedOnlyWithPathStateAndCode) {
    struct Case {
        std::string request;
        std::optional<std::string> code;
    };
    // S mixes a hyphen, an underscore and a digit, so the state is shown to be compared as a
    // literal string.
    const std::string S = "S-t_4";
    // Only the first line counts. The target after the method must be exactly /callback, with a
    // query holding the right state and a non-empty code. The code is returned without percent
    // decoding, the first of two codes wins, an error parameter yields nothing, and invalid UTF-8
    // comes back as U+FFFD.
    const Case cases[] = {
        {"GET /callback?code=abc&state=S-t_4 HTTP/1.1\r\nHost: x\r\n\r\n", "abc"},
        {"GET /callback?state=S-t_4&code=a%2Fb+c HTTP/1.1\n", "a%2Fb+c"},  // used unchanged
        {"POST  /callback?code=z&state=S-t_4\tHTTP/1.0\r\n", "z"},         // method ignored
        {"GET /callback?code=abc&state=S-t_4", "abc"},                     // no line end
        {"GET /callback?code=one&code=two&state=S-t_4 HTTP/1.1\r\n", "one"},
        {"GET /callback?code=abc&state=wrong HTTP/1.1\r\n", std::nullopt},
        {"GET /callback?code=abc HTTP/1.1\r\n", std::nullopt},
        {"GET /callback?code=&state=S-t_4 HTTP/1.1\r\n", std::nullopt},
        {"GET /callback?state=S-t_4 HTTP/1.1\r\n", std::nullopt},
        {"GET /callback?error=access_denied&state=S-t_4 HTTP/1.1\r\n", std::nullopt},
        {"GET /favicon.ico HTTP/1.1\r\n", std::nullopt},
        {"GET /callback HTTP/1.1\r\n", std::nullopt},
        {"GET /callback/?code=abc&state=S-t_4 HTTP/1.1\r\n", std::nullopt},
        {"GET /x?next=/callback?code=abc&state=S-t_4 HTTP/1.1\r\n", std::nullopt},
        {"GET\r\n/callback?code=abc&state=S-t_4 HTTP/1.1\r\n", std::nullopt},  // target on line 2
        {"", std::nullopt},
        {"\xff\xfe /callback?code=\xc3&state=S-t_4 HTTP/1.1\r\n", "\xef\xbf\xbd"},
    };
    // redirect_code returns an optional, so a refused request compares equal to std::nullopt.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        EXPECT_EQ(redirect_code(c.request, S), c.code);
    }
}

// A client of the loopback listener: sends bytes and reads the whole reply.
std::string talk(uint16_t port, std::string_view request, bool half_close = false) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A failed connect returns a sentinel text instead of an error, which the first listener test
    // uses to see that the port is closed.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return "<connect failed>";
    }
    // The (void)! form discards write's result without an unused-result warning.
    if (!request.empty()) (void)!::write(fd, request.data(), request.size());
    // Shutting the write side lets the listener read end-of-file on a connection that sent
    // nothing.
    if (half_close) ::shutdown(fd, SHUT_WR);
    std::string reply;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    // The reply is everything read until the listener closes the connection, so each response must
    // end with the server closing, as its Connection: close header says.
    return reply;
}

// Binding port 0 lets the kernel pick any free port, so getsockname is how the test learns which
// one was bound; a failed call leaves addr zeroed and yields 0.
uint16_t bound_port(int fd) {
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

TEST(RedirectListener, ServesOtherRequestsWith404UntilTheRedirectComes) {
    // Port 0 keeps these tests off the fixed sign-in port used by the full flow test.
    auto listener = open_sign_in_listener(0);
    ASSERT_TRUE(listener) << listener.error().message;
    const uint16_t port = bound_port(*listener);
    // The listener is put into non-blocking mode before the wait, so the wait must cope with
    // accept having nothing ready.
    ASSERT_EQ(::fcntl(*listener, F_SETFL, O_NONBLOCK), 0);
    // The wait runs on another thread because talk blocks this one until each reply is complete.
    auto waiting = std::async(std::launch::async, [fd = *listener] {
        return await_sign_in_redirect(fd, "fr", "the-state", 120s);
    });

    const std::string not_found =
        "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // The 24-byte status line, 19 bytes for each of the two headers and 2 for the blank line make
    // 64, pinning the exact reply.
    ASSERT_EQ(not_found.size(), 64u);
    // A client that closes without sending anything gets no reply and does not end the wait.
    EXPECT_EQ(talk(port, "", true), "");  // closed early: no reply
    EXPECT_EQ(talk(port, "GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), not_found);
    // A wrong state and a missing code each get the same 404, and the wait goes on for the right
    // request.
    EXPECT_EQ(talk(port, "GET /callback?code=c&state=other HTTP/1.1\r\n\r\n"), not_found);
    EXPECT_EQ(talk(port, "GET /callback?state=the-state HTTP/1.1\r\n\r\n"), not_found);
    // A long request: the first 2048 bytes hold the request line, the rest is never read.
    const std::string long_request =
        "GET /callback?code=C0DE&state=the-state HTTP/1.1\r\nX: " + std::string(6000, 'x') +
        "\r\n\r\n";
    const std::string page = sign_in_result_page("fr");
    // The matching redirect gets a 200 carrying the page for the language passed to the wait;
    // nothing in the request chooses it.
    EXPECT_EQ(talk(port, long_request),
              "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                  std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
    ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
    auto code = waiting.get();
    ASSERT_TRUE(code) << code.error().message;
    EXPECT_EQ(*code, "C0DE");
    // Once the code is returned the listening socket is closed, so a new connection is refused.
    EXPECT_EQ(talk(port, "GET / HTTP/1.1\r\n\r\n"), "<connect failed>");  // listener closed
}

TEST(RedirectListener, SilentConnectionDoesNotBlockAndTheWaitEnds) {
    auto listener = open_sign_in_listener(0);
    ASSERT_TRUE(listener);
    const uint16_t port = bound_port(*listener);
    ASSERT_EQ(::fcntl(*listener, F_SETFL, O_NONBLOCK), 0);
    // A connection that sends nothing holds the wait for its 2 s receive time-out only;
    // then the deadline ends the wait.
    const int silent = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // silent connects before the wait begins, so it is already queued when the wait starts.
    ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const auto start = std::chrono::steady_clock::now();
    auto result = await_sign_in_redirect(*listener, "en", "s", 500ms);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "sign-in timed out waiting for the browser redirect");
    // The 500 ms deadline passes during the silent connection's 2 s receive time-out, so the wait
    // cannot end before roughly 2 s; 1900 ms allows for clock slack.
    EXPECT_GE(took, 1900ms);
    EXPECT_LT(took, 60s);
    char byte;
    // A read of 0 means the listener closed its side without sending a byte.
    EXPECT_EQ(::read(silent, &byte, 1), 0);  // closed without a reply
    ::close(silent);
}

TEST(RedirectListener, ConnectionsThatKeepComingDoNotStretchTheWait) {
    auto listener = open_sign_in_listener(0);
    ASSERT_TRUE(listener);
    const uint16_t port = bound_port(*listener);
    ASSERT_EQ(::fcntl(*listener, F_SETFL, O_NONBLOCK), 0);
    // A new silent connection every 300 ms: each costs its receive time-out, and there is
    // always another one pending when that ends.
    std::atomic<bool> done{false};
    // Every connection stays open until the thread ends, so the listener never sees these clients
    // hang up first.
    std::thread pester([&] {
        std::vector<int> open;
        while (!done) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_port = htons(port);
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0)
                open.push_back(fd);
            else
                ::close(fd);
            std::this_thread::sleep_for(300ms);
        }
        for (int fd : open) ::close(fd);
    });
    const auto start = std::chrono::steady_clock::now();
    // A new connection every 300 ms against a 2 s receive time-out means one is always queued, so
    // this returns only because the deadline stops the loop, not because the queue ran dry.
    auto result = await_sign_in_redirect(*listener, "en", "s", 500ms);
    const auto took = std::chrono::steady_clock::now() - start;
    // done is set only after the wait returns, so the stream of connections lasts through the
    // whole wait.
    done = true;
    pester.join();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "sign-in timed out waiting for the browser redirect");
    // One receive time-out past the deadline at most (the old code never ended).
    EXPECT_LT(took, 10s);
}

TEST(RedirectListener, TakenPortGivesTheSignInPortText) {
    auto first = open_sign_in_listener(0);
    ASSERT_TRUE(first);
    // Binding the port the first listener already holds must fail with EADDRINUSE, and the message
    // names that port.
    auto second = open_sign_in_listener(bound_port(*first));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message,
              "couldn't open the sign-in port 127.0.0.1:" + std::to_string(bound_port(*first)) +
                  " (Address already in use). If this keeps happening, fully quit murro and try "
                  "again.");
    // The listener is IPv4 loopback only and not inherited by children.
    sockaddr_in addr{};
    socklen_t len = sizeof addr;
    ::getsockname(*first, reinterpret_cast<sockaddr*>(&addr), &len);
    EXPECT_EQ(ntohl(addr.sin_addr.s_addr), INADDR_LOOPBACK);
    // FD_CLOEXEC keeps the listening socket out of launched browser processes, which would
    // otherwise hold the port open after murro closes it.
    EXPECT_TRUE(::fcntl(*first, F_GETFD) & FD_CLOEXEC);
    ::close(*first);
}

}  // namespace
}  // namespace murro
