#pragma once
// A stand-in for the maker's web service on loopback HTTPS (test CA made at test time):
// it records every request it receives and answers each path from a script of replies.
// Used by the text-service, sign-in and batch tests.
//
//   test::ServiceStandIn service;                        // starts at once
//   service.script("/api/v1/chat/next", {test::Reply::json(R"({"data":...})")});
//   ServiceSite site = service.site();                   // origins, flow ids, CA file
//   ... run the code under test ...
//   auto requests = service.requests();                  // what arrived, in order
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/http_test_server.h"
#include "tidy/service.h"

namespace murro::test {

struct Reply {
    enum class Kind {
        normal,     // status, content type and body as given
        cut_short,  // announces the body's length, sends half of it and closes
        stall,      // never answers (until the stand-in stops)
        redirect,   // status 302 to the location in body
    };
    Kind kind = Kind::normal;
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};  // a slow service: waits this long first

    static Reply json(std::string body, int status = 200) {
        return Reply{Kind::normal, status, std::move(body), "application/json"};
    }
    static Reply status_only(int status, std::string body = "") {
        return Reply{Kind::normal, status, std::move(body), "text/plain"};
    }
    static Reply cut(std::string body) { return Reply{Kind::cut_short, 200, std::move(body)}; }
    static Reply stalled() { return Reply{Kind::stall, 200, ""}; }
    static Reply json_after(std::chrono::milliseconds delay, std::string body) {
        Reply r = json(std::move(body));
        r.delay = delay;
        return r;
    }
    static Reply redirect_to(std::string location) {
        return Reply{Kind::redirect, 302, std::move(location)};
    }
};

struct RecordedRequest {
    std::string method;
    std::string target;                               // path and query as sent
    std::multimap<std::string, std::string> headers;  // names as httplib gives them
    std::string body;

    // The value of a header (case-insensitive name), or "<absent>".
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

// Flow ids the stand-in's site uses (chat requests name them in their bodies).
inline constexpr const char* kTestTidyFlow = "11111111-2222-4333-8444-555555555555";
inline constexpr const char* kTestTranslateFlow = "99999999-8888-4777-8666-555555555555";

class ServiceStandIn {
  public:
    ServiceStandIn();  // the test CA is made once per process
    ~ServiceStandIn();

    // Replies for a path, used in order; a path with no reply left answers 500.
    void script(const std::string& path, std::vector<Reply> replies);
    // Also answer GET /oauth/authorize: record the challenge and redirect the browser
    // to the redirect URI with this code and the request's state.
    void serve_authorize(std::string code);
    // The code_challenge the last authorize request carried ("" when none came).
    std::string last_challenge() const;

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests_to(const std::string& path) const;
    // Waits until n requests have arrived (at most the limit); false on time-out.
    bool wait_for_requests(size_t n, std::chrono::milliseconds limit) const;

    // A site whose origins are this stand-in, with short bounds for tests.
    ServiceSite site() const;
    std::string base() const { return server_->base(); }
    const TestCa& ca() const;
    // Opens the gate stalled replies wait on (stop() does too).
    void release_stalls() { server_->gate().open(); }
    void stop() { server_->stop(); }

  private:
    void answer(const httplib::Request& req, httplib::Response& res);

    std::unique_ptr<LoopbackServer> server_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::map<std::string, std::deque<Reply>> scripts_;
    std::vector<RecordedRequest> requests_;
    std::string authorize_code_;
    std::string last_challenge_;
};

}  // namespace murro::test
