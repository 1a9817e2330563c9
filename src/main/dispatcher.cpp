/*
 * Turns page invocations into calls on registered command bodies and sends each result back,
 * either as JSON text that resolves the call or as a rejection message. CommandArgs wraps the
 * call's JSON arguments behind typed readers whose errors already carry the page-facing text, and
 * ReplyValue flattens every reply kind to JSON text when it is constructed. Dispatcher::dispatch
 * looks up the name and wraps the body in a runner closure. It either runs that closure at once on
 * the calling thread or hands it to host::spawn_task, rejecting the reply itself when the task
 * cannot start.
 */
#include "main/dispatcher.h"

#include <fmt/format.h>

#include "common/json_text.h"
#include "host/tasks.h"

namespace murro {

using json = nlohmann::json;

// Compact output (indent -1), and invalid UTF-8 in strings is replaced with U+FFFD instead of
// throwing, so serialising a reply does not fail on bad text.
ReplyValue::ReplyValue(const json& v)
    : text_(v.dump(-1, ' ', false, json::error_handler_t::replace)) {}
ReplyValue::ReplyValue(const nlohmann::ordered_json& v)
    : text_(v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) {}

std::string type_mismatch(const json& value, std::string_view expected) {
    return fmt::format("invalid type: {}, expected {}", json_kind_text(value), expected);
}

CommandArgs::CommandArgs(std::string command, json args)
    : command_(std::move(command)), args_(std::move(args)) {}

// Arguments that are not an object (null, an array) make every key look absent, so the required
// readers report it as missing.
const json* CommandArgs::find(std::string_view key) const {
    if (!args_.is_object()) return nullptr;
    auto it = args_.find(key);
    return it == args_.end() ? nullptr : &*it;
}

Error CommandArgs::invalid(std::string_view key, std::string_view what) const {
    return Error{fmt::format("invalid args `{}` for command `{}`: {}", key, command_, what)};
}

Error CommandArgs::missing(std::string_view key) const {
    return Error{fmt::format("command {} missing required key {}", command_, key)};
}

// A present non-string value gives "invalid args `key` for command `cmd`: " followed by the
// type_mismatch text naming what arrived.
Result<std::string> CommandArgs::text(std::string_view key) const {
    const json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    if (!v->is_string()) return std::unexpected(invalid(key, type_mismatch(*v, "a string")));
    return v->get<std::string>();
}

Result<bool> CommandArgs::flag(std::string_view key) const {
    const json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    if (!v->is_boolean()) return std::unexpected(invalid(key, type_mismatch(*v, "a boolean")));
    return v->get<bool>();
}

Result<bool> CommandArgs::optional_flag(std::string_view key) const {
    const json* v = find(key);
    // Null counts as absent here and gives false, whereas flag rejects a null as not a boolean.
    if (!v || v->is_null()) return false;
    if (!v->is_boolean()) return std::unexpected(invalid(key, type_mismatch(*v, "a boolean")));
    return v->get<bool>();
}

Result<std::vector<std::string>> CommandArgs::text_list(std::string_view key) const {
    const json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    // One non-string element rejects the whole list; an empty array yields an empty vector.
    if (!v->is_array()) return std::unexpected(invalid(key, type_mismatch(*v, "a sequence")));
    std::vector<std::string> out;
    for (const auto& e : *v) {
        if (!e.is_string()) return std::unexpected(invalid(key, type_mismatch(e, "a string")));
        out.push_back(e.get<std::string>());
    }
    return out;
}

Result<json> CommandArgs::value(std::string_view key) const {
    const json* v = find(key);
    if (!v) return std::unexpected(missing(key));
    return *v;
}

void Dispatcher::add(std::string name, RunOn where, CommandBody body) {
    // Assigning through operator[] makes a repeated name replace the earlier command.
    commands_[std::move(name)] = Command{where, std::move(body)};
}

bool Dispatcher::has(std::string_view name) const {
    return commands_.find(name) != commands_.end();
}

std::vector<std::string> Dispatcher::names() const {
    std::vector<std::string> out;
    for (const auto& [name, _] : commands_) out.push_back(name);
    return out;
}

bool Dispatcher::dispatch(shell::Invocation& call) const {
    auto it = commands_.find(call.cmd);
    if (it == commands_.end()) return false;
    const Command& command = it->second;
    // The arguments are moved out of the invocation and shared, so a runner copied into a task
    // keeps them alive after dispatch returns.
    auto args = std::make_shared<CommandArgs>(call.cmd, std::move(call.args));
    shell::ReplyPtr reply = call.reply;
    auto run = [body = command.body, args, reply] {
        // The failure value is only a placeholder; it is always overwritten by the body's result
        // or by the catch.
        Result<ReplyValue> result = fail("command failed");
        try {
            result = body(*args);
        } catch (const std::exception& e) {
            // A body must not throw; if one does, the page gets the reason, not a hang.
            result = fail(fmt::format("{} failed: {}", args->command(), e.what()));
        }
        if (result)
            reply->resolve_json(result->text());
        else
            reply->reject(result.error().message);
    };
    // Main-thread commands are answered before dispatch returns.
    if (command.where == RunOn::main) {
        run();
        return true;
    }
    auto started = host::spawn_task(call.cmd, std::move(run));
    // When the thread cannot start, the reply is rejected here with the spawn error; true is still
    // returned because the name was known.
    if (!started) reply->reject(started.error().message);
    return true;
}

}  // namespace murro
