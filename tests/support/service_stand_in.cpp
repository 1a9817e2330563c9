#include "service_stand_in.h"

#include <strings.h>

#include <thread>

namespace murro::test {

// Names match regardless of case and the first match wins; the marker "<absent>" tells a missing
// header from one whose value is empty.
std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [k, v] : headers)
        if (::strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return "<absent>";
}

bool RecordedRequest::has_header(const std::string& name) const {
    return header(name) != "<absent>";
}

ServiceStandIn::ServiceStandIn() : server_(std::make_unique<LoopbackServer>(&shared_test_ca())) {
    const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
        answer(req, res);
    };
    // The ".*" patterns send every GET and POST path to answer, and they are set before start() as
    // LoopbackServer requires.
    server_->server().Get(".*", handler);
    server_->server().Post(".*", handler);
    server_->start();
}

ServiceStandIn::~ServiceStandIn() {
    server_->stop();
}

const TestCa& ServiceStandIn::ca() const {
    return shared_test_ca();
}

// Calls for the same path append to its queue; each request to it takes one reply from the front.
void ServiceStandIn::script(const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    auto& queue = scripts_[path];
    for (auto& r : replies) queue.push_back(std::move(r));
}

void ServiceStandIn::serve_authorize(std::string code) {
    std::lock_guard lock(mutex_);
    authorize_code_ = std::move(code);
}

std::string ServiceStandIn::last_challenge() const {
    std::lock_guard lock(mutex_);
    return last_challenge_;
}

std::vector<RecordedRequest> ServiceStandIn::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// The query string is cut off before comparing, so a target of "/x?a=1" counts for path "/x".
std::vector<RecordedRequest> ServiceStandIn::requests_to(const std::string& path) const {
    std::vector<RecordedRequest> out;
    for (auto& r : requests())
        if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
    return out;
}

// False when fewer than n requests arrived within the limit.
bool ServiceStandIn::wait_for_requests(size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, limit, [&] { return requests_.size() >= n; });
}

ServiceSite ServiceStandIn::site() const {
    ServiceSite site;
    site.service_origin = base();
    site.portal_origin = base();
    site.tidy_flow_id = kTestTidyFlow;
    site.translate_flow_id = kTestTranslateFlow;
    site.ca_file = shared_test_ca().ca_pem.string();
    site.connect_timeout = std::chrono::seconds(5);
    site.request_timeout = std::chrono::seconds(20);
    return site;
}

void ServiceStandIn::answer(const httplib::Request& req, httplib::Response& res) {
    Reply reply;
    {
        std::lock_guard lock(mutex_);
        RecordedRequest r;
        r.method = req.method;
        r.target = req.target;
        for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
        r.body = req.body;
        requests_.push_back(std::move(r));
        arrived_.notify_all();
        if (req.path == "/oauth/authorize" && !authorize_code_.empty()) {
            last_challenge_ = req.get_param_value("code_challenge");
            const std::string location = req.get_param_value("redirect_uri") +
                                         "?code=" + authorize_code_ +
                                         "&state=" + req.get_param_value("state");
            reply = Reply::redirect_to(location);
        } else if (auto it = scripts_.find(req.path); it != scripts_.end() && !it->second.empty()) {
            reply = std::move(it->second.front());
            it->second.pop_front();
        } else {
            reply = Reply::status_only(500, "no scripted reply");
        }
    }
    if (reply.delay.count() > 0) std::this_thread::sleep_for(reply.delay);
    switch (reply.kind) {
        case Reply::Kind::normal:
            res.status = reply.status;
            res.set_content(reply.body, reply.content_type);
            break;
        case Reply::Kind::redirect:
            res.status = reply.status;
            res.set_header("Location", reply.body);
            break;
        // The full length is declared, but only half of the body is sent, then the connection
        // closes: a 10-byte body sends 5 of its 10 bytes.
        case Reply::Kind::cut_short: {
            auto body = std::make_shared<std::string>(reply.body);
            res.set_content_provider(body->size(), "application/json",
                                     [body](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset > 0) return false;  // close: cut short
                                         sink.write(body->data(), body->size() / 2);
                                         return true;
                                     });
            break;
        }
        case Reply::Kind::stall:
            // stop() opens the gate, so a stalled handler then answers 503 instead of waiting out
            // the five minutes.
            server_->gate().wait(std::chrono::minutes(5));
            res.status = 503;
            break;
    }
}

}  // namespace murro::test
