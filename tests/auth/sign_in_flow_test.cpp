// The whole browser sign-in on the fixed port 127.0.0.1:8765, in a private network
// namespace (tests/support/in_netns.sh): a stand-in browser first on PATH under the URL
// openers' names, the portal and token endpoint on a loopback HTTPS stand-in, the real
// token files in a test home.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <iterator>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "auth/sign_in.h"
#include "common/http.h"
#include "common/process.h"
#include "service_stand_in.h"
#include "state/settings.h"
#include "state/token.h"
#include "support/test_home.h"

namespace murro {
namespace {

using namespace std::chrono_literals;
using test::Reply;

std::vector<std::string> read_lines(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Children of this process that have ended but were never reaped.
int zombie_children() {
    int zombies = 0;
    DIR* proc = ::opendir("/proc");
    while (dirent* e = proc ? ::readdir(proc) : nullptr) {
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        int ppid;
        rest >> state >> ppid;
        if (state == 'Z' && ppid == ::getpid()) ++zombies;
    }
    if (proc) ::closedir(proc);
    return zombies;
}

class SignInFlow : public ::testing::Test {
  protected:
    void SetUp() override {
        test::clear_proxy_env();
        bin_ = home_.root() / "bin";
        std::filesystem::create_directories(bin_);
        log_ = home_.root() / "browser.log";
        ::setenv("MURRO_BROWSER_LOG", log_.c_str(), 1);
        ::setenv("MURRO_BROWSER_CA", service_.ca().ca_pem.c_str(), 1);
        ::setenv("MURRO_BROWSER_MODE", "full", 1);
        ::setenv("MURRO_BROWSER_DELAY", "0", 1);
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        ::setenv("PATH", bin_.c_str(), 1);  // the launchers: only what the test puts there
        site_ = service_.site();
        env_.site = {site_.portal_origin, site_.service_origin, service_http_options(site_)};
        env_.start_detached = [](const std::vector<std::string>& argv) {
            return start_detached_watched(argv);
        };
        env_.bring_overlay_forward = [this] { ++brought_forward_; };
        env_.redirect_wait = 60s;
    }
    void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

    void install_browser(const std::string& name) {
        std::filesystem::create_symlink(MURRO_SOURCE_DIR "/tests/auth/stand_in_browser.py",
                                        bin_ / name);
    }
    std::string browser_log(const std::string& what) {
        for (const auto& line : read_lines(log_))
            if (line.starts_with(what + " ")) return line;
        return "<no " + what + " line>";
    }
    // The result page's log entry: status, type, length, SHA-256.
    static std::string page_line(const std::string& lang) {
        const std::string page = sign_in_result_page(lang);
        return "redirect 200 text/html;charset=utf-8 " + std::to_string(page.size()) + " " +
               sha256_hex(page);
    }

    test::TestHome home_;
    test::ServiceStandIn service_;
    ServiceSite site_;
    SignInEnv env_;
    std::filesystem::path bin_, log_;
    std::string old_path_;
    std::atomic<int> brought_forward_{0};
};

TEST_F(SignInFlow, BrowserRedirectTokenExchangeAndStoredKey) {
    install_browser("xdg-open");
    Settings settings;
    settings.ui_language = "he";
    ASSERT_TRUE(save_settings(settings));
    service_.serve_authorize("C0DE-1");
    service_.script("/api/oauth/token",
                    {Reply::json(R"({"data":{"apiKey":"KEY-9","label":"desktop"},"ok":true})")});
    ::setenv("MURRO_BROWSER_DELAY", "1", 1);

    auto first = std::async(std::launch::async, [this] { return sign_in(env_); });
    // While the first waits for the browser, a second one is turned away at once.
    std::this_thread::sleep_for(200ms);
    auto second = sign_in(env_);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message,
              "a sign-in is already in progress \u2014 finish it in your browser, or wait a "
              "moment and try again");
    ASSERT_EQ(first.wait_for(90s), std::future_status::ready);
    auto result = first.get();
    ASSERT_TRUE(result) << result.error().message;

    // The browser was sent to the portal and served 404 for everything but the redirect.
    EXPECT_EQ(browser_log("portal"), "portal 302 http://127.0.0.1:8765/callback");
    for (const char* what : {"favicon", "wrong-state", "no-code", "error"})
        EXPECT_TRUE(browser_log(what).starts_with(std::string(what) + " 404 - 0 ")) << what;
    EXPECT_EQ(browser_log("redirect"), page_line("he"));

    // The exchange carried the code and the verifier whose S256 the portal was shown.
    const auto token_requests = service_.requests_to("/api/oauth/token");
    ASSERT_EQ(token_requests.size(), 1u);
    const auto body = nlohmann::json::parse(token_requests[0].body);
    const std::string verifier = body.at("code_verifier");
    EXPECT_EQ(verifier.size(), 43u);
    EXPECT_EQ(pkce_challenge(verifier), service_.last_challenge());
    EXPECT_EQ(token_requests[0].body, token_request_body("C0DE-1", verifier));
    EXPECT_EQ(token_requests[0].method, "POST");
    EXPECT_EQ(token_requests[0].header("content-type"), "application/json");
    const auto authorize = service_.requests_to("/oauth/authorize");
    ASSERT_EQ(authorize.size(), 1u);
    EXPECT_NE(authorize[0].target.find("&code_challenge_method=S256&scope=api_key%3Acreate%20"),
              std::string::npos);

    EXPECT_EQ(test::read_file(home_.config() / "token"), "KEY-9");
    EXPECT_EQ(test::read_file(home_.data() / "token.bak"), "KEY-9");
    struct stat st {};
    ASSERT_EQ(::stat((home_.config() / "token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(brought_forward_.load(), 1);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(zombie_children(), 0);  // the launcher was reaped
}

TEST_F(SignInFlow, LaunchersAreTriedInOrderAndAStartFailureIsReported) {
    // Nothing on PATH: the last launcher's start error is the answer.
    auto none = sign_in(env_);
    ASSERT_FALSE(none);
    EXPECT_NE(none.error().message.find("kde-open"), std::string::npos) << none.error().message;

    // Only the last launcher exists: it gets "--" before the URL and signs in.
    install_browser("kde-open");
    ::setenv("MURRO_BROWSER_MODE", "direct", 1);
    service_.serve_authorize("C2");
    service_.script("/api/oauth/token", {Reply::json(R"({"data":{"apiKey":"K2"}})")});
    auto result = sign_in(env_);
    ASSERT_TRUE(result) << result.error().message;
    const auto launched = read_lines(log_).at(0);
    EXPECT_TRUE(launched.starts_with("launched kde-open -- " + site_.portal_origin +
                                     "/oauth/authorize?response_type=code&"))
        << launched;
    EXPECT_EQ(browser_log("redirect"), page_line("en"));
    EXPECT_EQ(load_token(), "K2");
}

// Launchers that run but find no browser (xdg-open and gio exit non-zero then) hand
// over to the next; once none is left the sign-in ends with the failure and a log line
// rather than waiting out the redirect time.
TEST_F(SignInFlow, LaunchersThatFindNoBrowserHandOverOrEndTheSignIn) {
    const auto failing = [this](const std::string& name, int code) {
        std::ofstream(bin_ / name) << "#!/bin/sh\nexit " << code << "\n";
        std::filesystem::permissions(bin_ / name, std::filesystem::perms::owner_all);
    };
    failing("xdg-open", 3);
    failing("gio", 4);
    auto none = sign_in(env_);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, "gio failed (exit code 4)");
    EXPECT_NE(home_.log().find("sign-in: no browser could be opened \u2014 xdg-open failed (exit "
                               "code 3); gio failed (exit code 4); cannot start gnome-open: No "
                               "such file or directory; cannot start kde-open: No such file or "
                               "directory\n"),
              std::string::npos)
        << home_.log();
    auto port = open_sign_in_listener();  // released at once
    ASSERT_TRUE(port) << port.error().message;
    ::close(*port);

    // The one that finds a browser signs in.
    std::filesystem::remove(bin_ / "gio");
    install_browser("gio");
    ::setenv("MURRO_BROWSER_MODE", "direct", 1);
    service_.serve_authorize("C7");
    service_.script("/api/oauth/token", {Reply::json(R"({"data":{"apiKey":"K7"}})")});
    auto result = sign_in(env_);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_TRUE(read_lines(log_).at(0).starts_with("launched gio open " + site_.portal_origin));
    EXPECT_EQ(load_token(), "K7");
}

TEST_F(SignInFlow, FailuresStoreNothingAndReleaseTheGuard) {
    install_browser("xdg-open");
    ::setenv("MURRO_BROWSER_MODE", "direct", 1);
    service_.serve_authorize("C3");
    struct Case {
        const char* name;
        Reply reply;
        std::string error;
        // Long enough for 5 MiB through the thread checker; the stalled peer gets less.
        std::chrono::seconds bound = 60s;
    };
    const std::vector<Case> cases = {
        {"server error", Reply::status_only(500, "boom"), "HTTP status 500"},
        {"no key", Reply::json(R"({"data":{}})"), "missing field `apiKey`"},
        {"not json", Reply::json("<html>"), "parse error"},
        {"blank key", Reply::json(R"({"data":{"apiKey":"  "}})"),
         "the sign-in service returned an empty API key"},
        {"key twice", Reply::json(R"({"data":{"apiKey":"A","apiKey":"B"}})"),
         "duplicate field `apiKey`"},
        {"cut short", Reply::cut(R"({"data":{"apiKey":"K5"}})"), "transfer closed"},
        {"too large",
         Reply::json(R"({"data":{"apiKey":"K6"},"pad":")" + std::string(5 << 20, 'x') + "\"}"),
         "reply too large"},
        {"nested deep", Reply::json(std::string(1 << 20, '[') + std::string(1 << 20, ']')),
         "nested deeper than 256 levels"},
        // A token endpoint that never answers ends the sign-in within the request bound.
        {"stalled", Reply::stalled(), "timed out", 2s},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        env_.site.http.total_timeout = c.bound;
        service_.script("/api/oauth/token", {c.reply});
        auto result = sign_in(env_);
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().message.find(c.error), std::string::npos)
            << result.error().message;
        EXPECT_FALSE(load_token());
    }
    EXPECT_EQ(brought_forward_.load(), 0);

    // A token file that cannot be written: its error, and no backup either.
    std::filesystem::create_directories(home_.config() / "token");
    service_.script("/api/oauth/token", {Reply::json(R"({"data":{"apiKey":"K4"}})")});
    auto unwritable = sign_in(env_);
    ASSERT_FALSE(unwritable);
    EXPECT_FALSE(unwritable.error().message.empty());
    EXPECT_FALSE(std::filesystem::exists(home_.data() / "token.bak"));
}

TEST_F(SignInFlow, TakenPortAndTimeout) {
    install_browser("xdg-open");
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;  // earlier tests' connections may linger in TIME_WAIT
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(8765);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::listen(fd, 1), 0);
        auto taken = sign_in(env_);
        ::close(fd);
        ASSERT_FALSE(taken);
        EXPECT_EQ(taken.error().message,
                  "couldn't open the sign-in port 127.0.0.1:8765 (Address already in use). If "
                  "this keeps happening, fully quit murro and try again.");
        EXPECT_FALSE(std::filesystem::exists(log_));  // no browser was opened
    }

    ::setenv("MURRO_BROWSER_MODE", "idle", 1);
    env_.redirect_wait = 1s;
    auto late = sign_in(env_);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().message, "sign-in timed out waiting for the browser redirect");
    // The port is free again and the guard released.
    auto again = open_sign_in_listener();
    ASSERT_TRUE(again) << again.error().message;
    ::close(*again);
}

}  // namespace
}  // namespace murro
