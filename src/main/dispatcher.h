#pragma once
// The IPC command dispatcher: every call a page makes through murroBridge.invoke that
// is not one of the shell's own operations arrives here by exact, case-sensitive name.
//
// Adding the commands of a subsystem (the registration point):
//   1. Write src/main/commands_<area>.cpp defining
//        void register_<area>_commands(Dispatcher& d, const CommandEnv& env);
//      and in it, for each command:
//        d.add("model_status", RunOn::main, [](const CommandArgs& a) -> Result<ReplyValue> {
//            auto langs = a.text_list("langs");      // read arguments in table order;
//            if (!langs) return std::unexpected(langs.error());  // errors carry the page's text
//            return nlohmann::json{{"installed", true}, {"pendingMb", 0}};
//        });
//      RunOn::main runs the body on the GTK main thread inside the dispatcher (it blocks
//      the loop while it runs); RunOn::task runs it on a thread of its own and answers
//      when it returns (for work that waits on the network, a download or playback).
//      A body returns the reply value (nlohmann::json, ordered_json, or RawJson{text}
//      for JSON text already written; nlohmann::json(nullptr) for "null") or an Error,
//      whose message the page receives as the rejection text.
//   2. Declare and call it in src/main/command_table.cpp (one line each); the file is
//      picked up by src/main/CMakeLists.txt (commands_*.cpp).
// Events to the pages: env.emit("model-progress", R"({"pct":5,"done":false})") from any
// thread; the payload is JSON text. env.emit is a plain std::function, so code under
// src/<area> can take it as a parameter without depending on GTK.
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "host/application.h"
#include "host/events.h"
#include "shell/shell.h"

namespace murro {

// What command bodies may use besides their arguments.
struct CommandEnv {
    host::App* app = nullptr;  // windows, exit; never null in the program
    host::EmitFn emit;         // events to every window, in emission order
};

// The named arguments of one call. Each reader gives the page's rejection text when
// the argument is missing or of the wrong type.
class CommandArgs {
  public:
    CommandArgs(std::string command, nlohmann::json args);

    Result<std::string> text(std::string_view key) const;
    Result<bool> flag(std::string_view key) const;
    Result<bool> optional_flag(std::string_view key) const;  // absent or null: false
    Result<std::vector<std::string>> text_list(std::string_view key) const;
    // Any JSON value (required); for arguments with a reader of their own.
    Result<nlohmann::json> value(std::string_view key) const;

    // "invalid args `key` for command `cmd`: what", for readers of their own.
    Error invalid(std::string_view key, std::string_view what) const;
    Error missing(std::string_view key) const;

    const std::string& command() const { return command_; }
    const nlohmann::json& all() const { return args_; }

  private:
    const nlohmann::json* find(std::string_view key) const;
    std::string command_;
    nlohmann::json args_;
};

// "invalid type: string \"x\", expected a boolean" and the like.
std::string type_mismatch(const nlohmann::json& value, std::string_view expected);

// A reply value: JSON (nlohmann::json, or ordered_json where key order matters), or
// JSON text already written (RawJson), passed to the page as it is.
struct RawJson {
    std::string text;
};
class ReplyValue {
  public:
    ReplyValue(const nlohmann::json& v);                     // NOLINT: implicit by design
    ReplyValue(const nlohmann::ordered_json& v);             // NOLINT
    ReplyValue(RawJson raw) : text_(std::move(raw.text)) {}  // NOLINT
    const std::string& text() const { return text_; }

  private:
    std::string text_;
};

enum class RunOn { main, task };
using CommandBody = std::function<Result<ReplyValue>(const CommandArgs&)>;

class Dispatcher {
  public:
    // Registers a command; a second registration of a name replaces the first.
    void add(std::string name, RunOn where, CommandBody body);
    bool has(std::string_view name) const;
    std::vector<std::string> names() const;

    // The shell's invoke handler: false (without answering) for an unknown name;
    // otherwise the reply is answered, or handed to the task that will answer it.
    bool dispatch(shell::Invocation& call) const;

  private:
    struct Command {
        RunOn where;
        CommandBody body;
    };
    std::map<std::string, Command, std::less<>> commands_;
};

// Fills the dispatcher with every subsystem's commands (src/main/command_table.cpp).
void register_all_commands(Dispatcher& d, const CommandEnv& env);

}  // namespace murro
