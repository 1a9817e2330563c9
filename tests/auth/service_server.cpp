// The web-service stand-in as a program, for end-to-end tests of the real murro:
// answers the portal's authorization page (redirecting the browser back with a code),
// the token endpoint (an API key) and the balance. Prints "ready <origin> <ca file>"
// once it accepts connections and runs until its standard input closes.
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
    std::printf("ready %s %s\n", service.base().c_str(), service.ca().ca_pem.c_str());
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    for (const auto& r : service.requests())
        std::printf("request %s %s\n", r.method.c_str(),
                    r.target.substr(0, r.target.find('?')).c_str());
    return 0;
}
