// A page call's arguments travel from the page's JSON text through the bridge check
// and the dispatcher into the command's argument readers. Whatever the page sends,
// every call is answered exactly once, an answer is JSON the page can read, a
// rejection is whole UTF-8 text, and a reader hands over exactly what the page sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "main/dispatcher.h"
#include "shell/bridge_message.h"
#include "state/settings.h"

namespace {

using murro::CommandArgs;
using murro::ReplyValue;
using murro::Result;
using murro::RunOn;
using json = nlohmann::json;

void check(bool ok) {
    if (!ok) std::abort();
}

// One command per reader, each reading its argument the way the program's commands do.
const murro::Dispatcher& dispatcher() {
    static const murro::Dispatcher d = [] {
        murro::Dispatcher d;
        d.add("text", RunOn::main, [](const CommandArgs& a) -> Result<ReplyValue> {
            auto v = a.text("lang");
            if (!v) return std::unexpected(v.error());
            check(a.all()["lang"].get<std::string>() == *v);
            return json(*v);
        });
        d.add("flag", RunOn::main, [](const CommandArgs& a) -> Result<ReplyValue> {
            auto v = a.flag("enabled");
            if (!v) return std::unexpected(v.error());
            return json(*v);
        });
        d.add("optional_flag", RunOn::main, [](const CommandArgs& a) -> Result<ReplyValue> {
            auto v = a.optional_flag("translate");
            if (!v) return std::unexpected(v.error());
            const bool present = a.all().contains("translate") && !a.all()["translate"].is_null();
            check(present || !*v);
            return json(*v);
        });
        d.add("text_list", RunOn::main, [](const CommandArgs& a) -> Result<ReplyValue> {
            auto v = a.text_list("langs");
            if (!v) return std::unexpected(v.error());
            check(json(*v) == a.all()["langs"]);
            return json(*v);
        });
        d.add("set_settings", RunOn::main, [](const CommandArgs& a) -> Result<ReplyValue> {
            auto value = a.value("settings");
            if (!value) return std::unexpected(value.error());
            auto settings = murro::read_settings_arg(*value);
            if (!settings) return std::unexpected(a.invalid("settings", settings.error().message));
            // What is accepted is what get_settings will give back.
            auto again = murro::parse_settings(murro::settings_compact_json(*settings));
            check(again && *again == *settings);
            return murro::RawJson{murro::settings_compact_json(*settings)};
        });
        return d;
    }();
    return d;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto call = murro::shell::check_bridge_message(text);
    if (!call || call->kind != murro::shell::BridgeCall::Kind::invoke) return 0;

    int answers = 0;
    bool ok = false;
    std::string answer;
    murro::shell::Invocation inv;
    inv.cmd = call->name;
    inv.args = std::move(call->args);
    inv.reply = std::make_shared<murro::shell::Reply>([&](bool good, std::string t) {
        ++answers;
        ok = good;
        answer = std::move(t);
    });
    const bool known = dispatcher().dispatch(inv);
    inv.reply.reset();  // the shell's handle on the call is gone as well
    if (!known) return 0;
    check(answers == 1);
    if (ok) {
        check(json::accept(answer));
    } else {
        check(!answer.empty() && murro::valid_utf8(answer));
        check(answer.find('\0') == std::string::npos);
    }
    return 0;
}
