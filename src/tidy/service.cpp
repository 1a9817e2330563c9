/*
 * Talks to the web service for tidy, translate and balance requests. Each call uses a
 * ServiceClient and goes through send, which adds the bearer header, narrows the time bound to the
 * client's deadline and parses the body as JSON. The service location is one process-wide
 * ServiceSite, built from build-time macros on first use and replaceable by override_service_site.
 * tidy_text and translate_text build their bodies with the reply helpers and read the answer from
 * data.messages.
 */
#include "tidy/service.h"

#include <algorithm>

#include <fmt/format.h>

#include "common/json_text.h"
#include "common/utf8.h"
#include "state/token.h"
#include "tidy/replies.h"

// MURRO_SERVICE_ORIGIN, MURRO_PORTAL_ORIGIN and the flow ids come from the build
// (cmake/service.cmake); MURRO_SERVICE_CA_FILE only from test builds.

namespace murro {

using ojson = nlohmann::ordered_json;

namespace {

ServiceSite compiled_site() {
    ServiceSite site;
    site.service_origin = MURRO_SERVICE_ORIGIN;
    site.portal_origin = MURRO_PORTAL_ORIGIN;
    site.tidy_flow_id = MURRO_TIDY_FLOW_ID;
    site.translate_flow_id = MURRO_TRANSLATE_FLOW_ID;
#ifdef MURRO_SERVICE_CA_FILE
    site.ca_file = MURRO_SERVICE_CA_FILE;
#endif
    return site;
}

ServiceSite& site_cell() {
    // Never destroyed: detached batch threads may still read it at exit.
    static ServiceSite* site = new ServiceSite(compiled_site());
    return *site;
}

// One request with the bearer token; the reply body parsed as one JSON value.
Result<ojson> send(ServiceClient& service, const std::string& path,
                   std::optional<std::string_view> json_body, HttpHeaders extra) {
    if (service.deadline) {
        // Example: with 12 s left before the deadline and a 30 s request bound, this request gets
        // 12 s. Once the deadline has passed, no request is sent at all.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            *service.deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("the text service did not answer in time");
        service.client->set_total_timeout(std::min(left, service.site.request_timeout));
    }
    HttpHeaders headers;
    // The bearer header goes first, followed by the caller's extra headers in their given order.
    headers.emplace_back("authorization", "Bearer " + service.api_key);
    for (auto& h : extra) headers.push_back(std::move(h));
    const std::string url = service.site.service_origin + path;
    auto reply = json_body ? service.client->post_json(url, *json_body, headers)
                           : service.client->get(url, headers);
    if (!reply) return fail(reply.error().message);
    // Parsed keeping the member order, so the page sees a balance object as sent.
    auto value = parse_json_strict(reply->body, {});
    if (!value) return fail(fmt::format("error decoding response body: {}", value.error().message));
    return value;
}

}  // namespace

const ServiceSite& service_site() {
    return site_cell();
}

void override_service_site(ServiceSite site) {
    site_cell() = std::move(site);
}

HttpOptions service_http_options(const ServiceSite& site) {
    HttpOptions o;
    o.connect_timeout = std::chrono::duration_cast<std::chrono::seconds>(site.connect_timeout);
    // The connect bound is cut down to whole seconds, with a floor of one: 10 s stays 10 s, while
    // 500 ms truncates to 0 s and is raised to 1 s.
    if (o.connect_timeout.count() < 1) o.connect_timeout = std::chrono::seconds(1);
    o.total_timeout = site.request_timeout;
    o.ca_file = site.ca_file;
    // Replies are a few kilobytes; a runaway body is cut long before it hurts.
    o.max_body = 4 * 1024 * 1024;
    return o;
}

ServiceClient::ServiceClient(std::string key, const ServiceSite& s)
    : api_key(std::move(key)),
      site(s),
      client(std::make_unique<HttpClient>(service_http_options(s))) {}

Result<TidyResult> tidy_text(ServiceClient& service, std::string_view text,
                             std::string_view language, std::string_view tidy_prompt) {
    const std::string body =
        chat_request_body(service.site.tidy_flow_id, tidy_user_input(text, tidy_prompt));
    auto reply =
        send(service, "/api/v1/chat/next", body, {{"x-murro-lang", std::string(language)}});
    if (!reply) return std::unexpected(reply.error());
    // When the reply has no text, the input itself is handed to parse_tidied. A text that does not
    // parse as Tidied, or whose clean part is a refusal, gives back the input unchanged with tone
    // "".
    const std::string reply_text = flow_reply_text(*reply).value_or(std::string(text));
    auto tidied = parse_tidied(reply_text);
    if (tidied && !is_refusal(tidied->clean)) return TidyResult{tidied->clean, tidied->tone};
    return TidyResult{std::string(text), ""};
}

Result<std::string> translate_text(ServiceClient& service, std::string_view text,
                                   std::string_view target) {
    const std::string body =
        chat_request_body(service.site.translate_flow_id, translate_user_input(target, text));
    auto reply = send(service, "/api/v1/chat/next", body, {});
    if (!reply) return std::unexpected(reply.error());
    // When the reply has no text, the input takes its place, so the result is then the trimmed
    // input. Invalid UTF-8 is passed on untrimmed.
    const std::string reply_text = flow_reply_text(*reply).value_or(std::string(text));
    std::string trimmed = valid_utf8(reply_text) ? trim_unicode(reply_text) : reply_text;
    if (is_refusal(trimmed)) return std::unexpected(translate_reply_error(trimmed));
    return trimmed;
}

Result<ojson> request_balance(const ServiceSite& site) {
    // Without a stored token, no request is made.
    const auto key = load_token();
    if (!key) return fail("not signed in");
    return request_balance(site, *key);
}

Result<ojson> request_balance(const ServiceSite& site, std::string_view api_key) {
    ServiceClient service{std::string(api_key), site};
    auto value = send(service, "/api/v1/plenor/balance", std::nullopt, {});
    if (!value) return std::unexpected(value.error());
    // The data member is returned whatever its type; any other reply, object or not, is returned
    // whole.
    if (value->is_object()) {
        if (auto data = value->find("data"); data != value->end()) return *data;
    }
    return value;
}

}  // namespace murro
