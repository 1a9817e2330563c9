#pragma once
// The client of the maker's web service once the user is signed in: the credit balance
// and the tidy and translate flows. Every request carries the API key as a bearer token
// and is bounded in time (connect and whole request), so a service that never answers
// ends in an error instead of a hung thread.
//
// Thread rules: a ServiceClient belongs to one batch and is used from one thread at a
// time; separate clients may run at once. service_site() may be read from any thread.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/http.h"

namespace murro {

// Where the service lives and how long a request may take. The origins and flow ids
// are build settings (MURRO_SERVICE_ORIGIN, MURRO_PORTAL_ORIGIN, MURRO_TIDY_FLOW_ID,
// MURRO_TRANSLATE_FLOW_ID).
struct ServiceSite {
    std::string service_origin;  // scheme and host, no trailing slash
    std::string portal_origin;   // where /oauth/authorize lives
    std::string tidy_flow_id;
    std::string translate_flow_id;
    std::optional<std::string> ca_file;  // replaces the system's roots (test builds)
    // The service answers a connect within a second; 10 s covers a poor mobile link
    // without letting an unreachable host hold a batch for long.
    std::chrono::milliseconds connect_timeout{std::chrono::seconds(10)};
    // A rewrite of one batch takes the service a few seconds; 30 s per request leaves
    // room for a busy service while a stalled one still ends the batch.
    std::chrono::milliseconds request_timeout{std::chrono::seconds(30)};
};

// The compiled-in site, or the one a test program put in place.
const ServiceSite& service_site();
// For test programs only, before any thread reads the site.
void override_service_site(ServiceSite site);

HttpOptions service_http_options(const ServiceSite& site);

// The API key and one HTTP client for the requests of one batch.
struct ServiceClient {
    explicit ServiceClient(std::string api_key, const ServiceSite& site = service_site());
    ServiceClient(const ServiceClient&) = delete;
    ServiceClient& operator=(const ServiceClient&) = delete;

    std::string api_key;
    ServiceSite site;
    std::unique_ptr<HttpClient> client;
    // When set, no request runs past it: a flush that must end in time narrows each
    // request's bound to what is left.
    std::optional<std::chrono::steady_clock::time_point> deadline;
};

struct TidyResult {
    std::string text;
    std::string tone;  // "" when there is none
};

// The tidied text and tone; an unusable or refused reply gives back the text unchanged
// with the tone "" (no error). Errors: transport, status 400-599, body not JSON.
Result<TidyResult> tidy_text(ServiceClient& service, std::string_view text,
                             std::string_view language, std::string_view tidy_prompt);

// The translation (trimmed); a refused reply is the error "translate flow returned an
// error reply: ...".
Result<std::string> translate_text(ServiceClient& service, std::string_view text,
                                   std::string_view target);

// The body of the credits command: the reply's data member when the reply is an object
// that has one, else the whole reply. "not signed in" without a stored key.
Result<nlohmann::ordered_json> request_balance(const ServiceSite& site = service_site());
Result<nlohmann::ordered_json> request_balance(const ServiceSite& site, std::string_view api_key);

}  // namespace murro
