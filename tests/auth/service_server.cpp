// The web-service stand-in as a program, for end-to-end tests of the real murro:
// answers the portal's authorization page (redirecting the browser back with a code),
// the token endpoint (an API key), the balance and one rewrite of dictated text. Prints
// "ready <origin> <ca file>" once it accepts connections and runs until its standard
// input closes; then the requests it received.
#include <cstdio>
#include <iostream>
#include <string>

#include "service_stand_in.h"

int main() {
    murro::test::ServiceStandIn service;
    service.serve_authorize("E2E-CODE");
    service.script("/api/oauth/token",
                   {murro::test::Reply::json(R"({"data":{"apiKey":"E2E-KEY"}})")});
    std::vector<murro::test::Reply> balances(
        50, murro::test::Reply::json(R"({"data":{"credits":12.5}})"));
    service.script("/api/v1/plenor/balance", balances);
    // The rewrite of a dictation (one batch: the flush at its stop).
    service.script(
        "/api/v1/chat/next",
        {murro::test::Reply::json(
            R"({"data":{"messages":[{"text":"{\"clean\":\"Hello, world.\",\"tone\":\"calm\"}"}]}})")});
    std::printf("ready %s %s\n", service.base().c_str(), service.ca().ca_pem.c_str());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    for (const auto& r : service.requests()) {
        std::printf("request %s %s\n", r.method.c_str(),
                    r.target.substr(0, r.target.find('?')).c_str());
        if (r.target == "/api/v1/chat/next")
            std::printf("chat %s | %s\n", r.header("authorization").c_str(), r.body.c_str());
    }
    return 0;
}
