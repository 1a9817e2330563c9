// How the program itself reads a hotkey text and a spoken command, for the page tests
// that hold the page's own tables against the program's: one JSON request per line on
// standard input, one JSON reply per line on standard output.
//   {"kind": "hotkey", "text": "Ctrl+K"}  -> {"doubleTap": false, "keys": [17, 75]}
//                                            or {"error": "unknown key CTL"}
//   {"kind": "command", "text": "velmora submit", "word": "velmora", "lang": "en"}
//                                         -> {"command": "enter", "before": ""}
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "dictation/session/voice_commands.h"
#include "hotkey/spec.h"

int main() {
    using nlohmann::json;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.empty()) continue;
        const json request = json::parse(line);
        json reply = json::object();
        const std::string kind = request.at("kind").get<std::string>();
        if (kind == "hotkey") {
            const auto spec = murro::hotkey::parse_hotkey(request.at("text").get<std::string>());
            if (spec) {
                reply["doubleTap"] = spec->double_tap;
                reply["keys"] = spec->keys;
            } else {
                reply["error"] = spec.error().message;
            }
        } else if (kind == "command") {
            const auto match = murro::match_voice_command(request.at("text").get<std::string>(),
                                                          request.at("word").get<std::string>(),
                                                          request.at("lang").get<std::string>());
            if (match.command)
                reply["command"] = std::string(murro::command_name(*match.command));
            else
                reply["command"] = nullptr;
            reply["before"] = match.text_before;
        } else {
            reply["error"] = "unknown request kind " + kind;
        }
        std::cout << reply.dump(-1, ' ', false, json::error_handler_t::replace) << '\n'
                  << std::flush;
    }
    return 0;
}
