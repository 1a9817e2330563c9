// The readers of the web service's replies: a flow reply and the message text inside it,
// the tidy answer, the refusal test and the token endpoint's reply.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "auth/sign_in.h"
#include "common/json_text.h"
#include "tidy/replies.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto reply = murro::parse_json_strict(text, {"/data"})) {
        if (auto message = murro::flow_reply_text(*reply)) {
            (void)murro::is_refusal(*message);
            if (auto tidied = murro::parse_tidied(*message)) (void)murro::is_refusal(tidied->clean);
            (void)murro::chat_request_body("flow", *message);
        }
    }
    (void)murro::parse_tidied(text);
    (void)murro::parse_token_reply(text);
    (void)murro::chat_request_body(text, text);
    return 0;
}
