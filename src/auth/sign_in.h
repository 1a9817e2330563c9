#pragma once
// Browser sign-in: OAuth 2.0 authorization code with PKCE (S256) through the user's
// browser and a loopback redirect to 127.0.0.1:8765, then the code exchanged for an API
// key that is stored in the token files.
//
// sign_in blocks its thread for up to the redirect wait (180 s): run it as a task, never
// on the main loop. At most one sign-in runs at a time in the process.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http.h"
#include "common/process.h"

namespace murro {

inline constexpr std::string_view kSignInClientId = "murro-desktop";
inline constexpr std::string_view kSignInRedirectUri = "http://127.0.0.1:8765/callback";
inline constexpr std::string_view kSignInScope = "api_key:create flows:run wallet:read";
inline constexpr uint16_t kSignInPort = 8765;

struct PkcePair {
    std::string code_verifier;   // 32 random bytes, base64url: 43 characters
    std::string code_challenge;  // base64url(SHA-256(verifier)): 43 characters
};

// From the operating system's random generator; fails only when it does.
Result<PkcePair> make_pkce_pair();
// 32 random bytes, base64url: 43 URL-safe characters.
Result<std::string> make_sign_in_state();

std::string base64url(std::string_view bytes);  // no "=" padding
std::string pkce_challenge(std::string_view verifier);
// Keeps A-Z a-z 0-9 - . _ ~, writes every other byte as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// <portal>/oauth/authorize?response_type=code&client_id=...&redirect_uri=...
//   &code_challenge=...&code_challenge_method=S256&scope=...&state=...
std::string authorization_url(std::string_view portal_origin, const PkcePair& pkce,
                              std::string_view state);

// The token request's JSON body, keys in byte order.
std::string token_request_body(std::string_view code, std::string_view verifier);

// The API key from the token endpoint's reply {"data":{"apiKey":"..."}}. Errors are the
// JSON reader's texts ("missing field `apiKey`", ...); an empty or blank key, or one with
// control characters, is refused.
Result<std::string> parse_token_reply(std::string_view body);

// The page the browser shows after the redirect, in the page language (UTF-8 HTML).
std::string sign_in_result_page(std::string_view ui_language);

// The authorization code when one request (the bytes of one read) is the expected
// redirect: GET-style request line whose target path is /callback with a matching state
// and a non-empty code. None otherwise.
std::optional<std::string> redirect_code(std::string_view request, std::string_view expected_state);

// A listening TCP socket on 127.0.0.1:port (close-on-exec, SO_REUSEADDR, backlog 128);
// the error is the user-facing text naming the port.
Result<int> open_sign_in_listener(uint16_t port = kSignInPort);

// Serves the listener until the browser brings the expected redirect back, answering
// everything else with 404, and returns the code. Closes the listener before it returns.
// "sign-in timed out waiting for the browser redirect" when the wait runs out while no
// connection is pending. between_naps, when given, runs whenever nothing is pending;
// its error ends the wait with that error.
Result<std::string> await_sign_in_redirect(
    int listener, std::string_view ui_language, std::string_view expected_state,
    std::chrono::milliseconds wait = std::chrono::seconds(180),
    const std::function<Status()>& between_naps = {});

// Where the account portal and the token endpoint live, and how the token request is
// bounded; the program fills it from its service settings.
struct SignInSite {
    std::string portal_origin;   // where /oauth/authorize lives
    std::string service_origin;  // where /api/oauth/token lives
    HttpOptions http;
};

struct SignInEnv {
    SignInSite site;
    // Starts one launcher detached (its own session, standard streams on /dev/null)
    // without waiting for it, but so that its end can be learnt: a launcher that finds no
    // browser exits non-zero, and then the next one is tried. An error when it cannot be
    // started.
    std::function<Result<DetachedRun>(const std::vector<std::string>& argv)> start_detached;
    // After the key is stored: show, focus and briefly raise the overlay.
    std::function<void()> bring_overlay_forward;
    uint16_t port = kSignInPort;
    std::chrono::milliseconds redirect_wait = std::chrono::seconds(180);
};

// The whole sign-in; null-equivalent success or the text the page shows.
Status sign_in(const SignInEnv& env);

// The launchers tried in order to open a URL in the browser.
std::vector<std::vector<std::string>> browser_launchers(const std::string& url);

}  // namespace murro
