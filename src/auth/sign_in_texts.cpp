/*
 * Builds and reads the texts of the browser sign-in: the base64url and percent encodings behind
 * the PKCE values and the authorize URL, the token request's JSON body, the check of the token
 * reply, the page the browser shows after the redirect, and the parse of the redirect request
 * itself. No function here keeps state between calls; each works only on its arguments and the
 * constants in the header, so callers may use them in any order and from any thread.
 */
#include "auth/sign_in.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/json_text.h"
#include "common/utf8.h"

namespace murro {

namespace {

// Escapes the five HTML-special characters byte by byte. Bytes of multi-byte UTF-8 sequences never
// equal them, so such text passes through unchanged. Here it guards only the caller-supplied
// language tag, which lands inside an attribute value.
std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&#39;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// The next search starts after the text just inserted, so a replacement that itself contains from
// is not rescanned and the loop still ends.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    for (size_t pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
}

// sign_in_result_page fills %%LANG%%, %%DIR%%, %%H1%% and %%MSG2%%. The closing script asks the
// browser to close the tab once the page loads.
constexpr std::string_view kResultTemplate = R"(<!doctype html>
<html lang="%%LANG%%" dir="%%DIR%%">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>murro</title>
<style>
*{margin:0;padding:0;box-sizing:border-box}
html,body{height:100%}
body{display:flex;align-items:center;justify-content:center;background:radial-gradient(120% 120% at 50% 20%,#141a2b,#0a0c10);font-family:ui-monospace,"Cascadia Code",SFMono-Regular,Menlo,Consolas,monospace;color:#eceef6}
.card{text-align:center;padding:38px 44px;border:1px solid #26303c;border-radius:16px;background:#0d1117;box-shadow:0 24px 60px -18px rgba(0,0,0,.85);max-width:400px}
.card svg{width:56px;height:56px;margin-bottom:18px}
h1{font-size:19px;letter-spacing:.01em;margin-bottom:8px}
p{font-size:13px;line-height:1.6;color:#8a94a3}
</style>
</head>
<body>
<div class="card">
<svg viewBox="0 0 28 24" xmlns="http://www.w3.org/2000/svg" aria-hidden="true"><rect x="1" y="9" width="3" height="6" rx="1.5" fill="#4ade80"/><rect x="6" y="5" width="3" height="14" rx="1.5" fill="#4ade80"/><rect x="11" y="1" width="3" height="22" rx="1.5" fill="#4ade80"/><rect x="16" y="6" width="3" height="12" rx="1.5" fill="#4ade80"/><rect x="21" y="9" width="3" height="6" rx="1.5" fill="#4ade80"/></svg>
<h1>%%H1%%</h1>
<p id="msg">%%MSG2%%</p>
</div>
<script>window.open("","_self");window.close();</script>
</body>
</html>
)";

// One language's heading and line, chosen by exact equality with the whole language tag.
struct ResultTexts {
    std::string_view lang;
    std::string_view heading;
    std::string_view line;
};

// These texts are inserted without html_escape, so they must stay free of &, <, >, quotes and
// apostrophes. A tag not listed here, a regional form such as "pt-BR" included, falls back to
// kEnglish.
constexpr ResultTexts kResultTexts[] = {
    {"he", "התחברת ל\u2011murro", "אפשר לסגור את הכרטיסייה ולחזור ל\u2011murro."},
    {"es", "Sesión iniciada en murro", "Puedes cerrar esta pestaña y volver a murro."},
    {"fr", "Connecté à murro", "Vous pouvez fermer cet onglet et revenir à murro."},
    {"de", "Bei murro angemeldet", "Du kannst diesen Tab schließen und zu murro zurückkehren."},
    {"ru", "Вход в murro выполнен", "Можно закрыть эту вкладку и вернуться в murro."},
    {"ar", "تم تسجيل الدخول إلى murro", "يمكنك إغلاق علامة التبويب هذه والعودة إلى murro."},
    {"pt", "Conectado ao murro", "Você pode fechar esta aba e voltar ao murro."},
    {"it", "Accesso a murro eseguito", "Puoi chiudere questa scheda e tornare a murro."},
    {"zh", "已登录 murro", "你可以关闭此标签页并返回 murro。"},
};
constexpr ResultTexts kEnglish{"en", "Signed in to murro",
                               "You can close this tab and return to murro."};

// The key must be storable and sendable as a header value: a blank one would look like
// a sign-in that stored nothing, and a line break would split every later request.
Status check_api_key(std::string_view key) {
    // Text that is not valid UTF-8 gets the same "empty API key" message as a blank key.
    if (!valid_utf8(key) || trim_unicode(key).empty())
        return fail("the sign-in service returned an empty API key");
    // Bytes 0x00 to 0x1F (tab included) and 0x7F are refused. Bytes from 0x80 up pass, since valid
    // UTF-8 was already required above.
    for (char ch : key) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F)
            return fail("the sign-in service returned an API key with control characters");
    }
    return {};
}

}  // namespace

// Each 3 input bytes become one 24-bit value that is cut into four 6-bit alphabet indexes. A tail
// of 1 or 2 bytes gives 2 or 3 characters, with no padding.
std::string base64url(std::string_view bytes) {
    static constexpr char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    std::string out;
    // (n*4+2)/3 is the exact unpadded length. For 32 bytes it gives (128+2)/3 = 43: 10 full groups
    // make 40 characters and the 2-byte tail adds 3.
    out.reserve((bytes.size() * 4 + 2) / 3);
    size_t i = 0;
    const auto byte = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8) | byte(i + 2);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    // Example: the single byte "f" (0x66) gives v = 0x660000. Its top 6 bits are 25 ('Z') and the
    // next 6 are 32 ('g'), so the output is "Zg".
    if (bytes.size() - i == 1) {
        const uint32_t v = byte(i) << 16;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
    } else if (bytes.size() - i == 2) {
        const uint32_t v = (byte(i) << 16) | (byte(i + 1) << 8);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
    }
    return out;
}

// The unreserved set passes through unchanged.
std::string percent_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
            c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// client_id, code_challenge and state go in unencoded; base64url text uses only unreserved
// characters, so it needs none. portal_origin is joined directly to "/oauth/authorize".
std::string authorization_url(std::string_view portal_origin, const PkcePair& pkce,
                              std::string_view state) {
    return fmt::format(
        "{}/oauth/authorize?response_type=code&client_id={}&redirect_uri={}&code_challenge={}"
        "&code_challenge_method=S256&scope={}&state={}",
        portal_origin, kSignInClientId, percent_encode(kSignInRedirectUri), pkce.code_challenge,
        percent_encode(kSignInScope), state);
}

// The keys are written by hand in byte order: client_id, code, code_verifier, grant_type,
// redirect_uri. Each value passes through repair_utf8 before json_string quotes it. Doubled braces
// are fmt's escape for the object's literal braces.
std::string token_request_body(std::string_view code, std::string_view verifier) {
    return fmt::format(
        "{{\"client_id\":{},\"code\":{},\"code_verifier\":{},\"grant_type\":\"authorization_code\","
        "\"redirect_uri\":{}}}",
        json_string(repair_utf8(kSignInClientId)), json_string(repair_utf8(code)),
        json_string(repair_utf8(verifier)), json_string(repair_utf8(kSignInRedirectUri)));
}

// The checks go from the outside in, so the first level that fails names the error. For example,
// {"data":{}} gives "missing field `apiKey`", and {"data":[]} fails with "expected struct Tok". A
// string key still has to pass check_api_key.
Result<std::string> parse_token_reply(std::string_view body) {
    auto value = parse_json_strict(body, {"/data", "/data/apiKey"});
    if (!value) return std::unexpected(value.error());
    if (!value->is_object())
        return fail(
            fmt::format("invalid type: {}, expected struct TokEnvelope", json_kind_text(*value)));
    const auto data = value->find("data");
    if (data == value->end()) return fail("missing field `data`");
    if (!data->is_object())
        return fail(fmt::format("invalid type: {}, expected struct Tok", json_kind_text(*data)));
    const auto key = data->find("apiKey");
    if (key == data->end()) return fail("missing field `apiKey`");
    if (!key->is_string())
        return fail(fmt::format("invalid type: {}, expected a string", json_kind_text(*key)));
    std::string api_key = key->get<std::string>();
    if (auto ok = check_api_key(api_key); !ok) return std::unexpected(ok.error());
    return api_key;
}

// The loop keeps the last match. Every tag in kResultTexts is distinct, so at most one can match,
// and otherwise English stays.
std::string sign_in_result_page(std::string_view ui_language) {
    const ResultTexts* texts = &kEnglish;
    for (const auto& t : kResultTexts)
        if (t.lang == ui_language) texts = &t;
    std::string page(kResultTemplate);
    // Only the caller's tag is escaped. Writing direction is rtl just for "he" and "ar".
    replace_all(page, "%%LANG%%", html_escape(ui_language));
    replace_all(page, "%%DIR%%", ui_language == "he" || ui_language == "ar" ? "rtl" : "ltr");
    replace_all(page, "%%H1%%", texts->heading);
    replace_all(page, "%%MSG2%%", texts->line);
    return page;
}

// Only the first line is read; the headers and body that follow are ignored. The text goes through
// repair_utf8 first, so next_code_point walks well-formed code points.
std::optional<std::string> redirect_code(std::string_view request,
                                         std::string_view expected_state) {
    const std::string text = repair_utf8(request);
    std::string_view line(text);
    line = line.substr(0, line.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    // method, target, version: separated by runs of white space; only the target counts.
    std::string_view words[2];
    // The first word, the method, is read only to skip it and is never compared, so any method is
    // accepted.
    size_t pos = 0;
    for (auto& word : words) {
        size_t start = pos, end = pos;
        bool in_word = false;
        // When a space follows a word, pos goes back to that space so the next word's scan starts
        // there. A word that runs to the end of the line ends at line.size(). Example: "GET
        // /callback?state=S&code=C HTTP/1.1" gives the target "/callback?state=S&code=C".
        while (pos < line.size()) {
            const size_t at = pos;
            const bool space = is_unicode_space(next_code_point(line, pos));
            if (!space && !in_word) start = at, in_word = true;
            if (space && in_word) {
                pos = at;
                break;
            }
            end = pos;
        }
        word = in_word ? line.substr(start, end - start) : std::string_view();
    }
    const std::string_view target = words[1];
    if (target.empty()) return std::nullopt;
    const size_t q = target.find('?');
    // The path must be exactly "/callback" and a query must be present. "/callback" alone,
    // "/callback/?..." and "/callbackx?..." all give none.
    if (target.substr(0, q) != "/callback" || q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    std::optional<std::string_view> state, code;
    // The query is split on '&', and pairs without '=' are skipped. Values are not
    // percent-decoded, so state is compared byte for byte with expected_state, and the code is
    // returned as it stood.
    while (true) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const size_t eq = pair.find('=');
        if (eq != std::string_view::npos) {
            const auto name = pair.substr(0, eq);
            const auto value = pair.substr(eq + 1);
            // The first pair of each name counts, as a query reader taking the first match.
            if (name == "state" && !state) state = value;
            if (name == "code" && !code) code = value;
        }
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    // Example: "?code=a&state=S&code=b" with expected state S gives "a". "?state=S&code=" gives
    // none, because the code is empty.
    if (!state || *state != expected_state || !code || code->empty()) return std::nullopt;
    return std::string(*code);
}

}  // namespace murro
