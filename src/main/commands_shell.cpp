// The commands whose work lives in the shell and the local state.
#include <sys/stat.h>

#include <fmt/format.h>

#include "common/version.h"
#include "host/url_opener.h"
#include "main/dispatcher.h"
#include "main/openers.h"
#include "main/windows.h"
#include "state/settings.h"
#include "state/token.h"
#include "tidy/replies.h"

namespace murro {

using json = nlohmann::json;

// commands_dictation.cpp: a running dictation restarts to take new settings.
void restart_dictation_if_running(host::App* app);

// The commands that need app capture it as a raw pointer; hide and minimize check it for null, and
// set_settings passes it on as it is.
void register_shell_commands(Dispatcher& d, const CommandEnv& env) {
    host::App* app = env.app;

    d.add("app_version", RunOn::main,
          [](const CommandArgs&) -> Result<ReplyValue> { return json(std::string(app_version)); });

    d.add("default_tidy_prompt", RunOn::main,
          [](const CommandArgs&) -> Result<ReplyValue> { return json(default_tidy_prompt()); });

    d.add("get_settings", RunOn::main, [](const CommandArgs&) -> Result<ReplyValue> {
        // The settings are loaded afresh on every call, so the page sees whatever save_settings
        // last stored.
        return RawJson{settings_compact_json(load_settings())};
    });

    d.add("set_settings", RunOn::main, [app](const CommandArgs& a) -> Result<ReplyValue> {
        auto value = a.value("settings");
        if (!value) return std::unexpected(value.error());
        auto settings = read_settings_arg(*value);
        // A value that cannot be read as settings is reported as invalid args naming "settings",
        // with the parser's message after the colon.
        if (!settings) return std::unexpected(a.invalid("settings", settings.error().message));
        if (auto saved = save_settings(*settings); !saved) return std::unexpected(saved.error());
        // Reached only after the save succeeded, so a failed save leaves a running dictation
        // untouched.
        restart_dictation_if_running(app);
        return json(nullptr);
    });

    d.add("signed_in", RunOn::main,
          [](const CommandArgs&) -> Result<ReplyValue> { return json(load_token().has_value()); });

    d.add("sign_out", RunOn::main, [](const CommandArgs&) -> Result<ReplyValue> {
        // Nothing from delete_token is checked, so sign-out always answers null.
        delete_token();
        return json(nullptr);
    });

    d.add("open_home", RunOn::main, [](const CommandArgs&) -> Result<ReplyValue> {
        // The opener's outcome is not inspected; the page gets null either way.
        host::open_url(home_page_url());
        return json(nullptr);
    });
    d.add("open_wallet", RunOn::main, [](const CommandArgs&) -> Result<ReplyValue> {
        host::open_url(wallet_page_url());
        return json(nullptr);
    });
    d.add("open_support", RunOn::main, [](const CommandArgs&) -> Result<ReplyValue> {
        host::open_url(support_page_url());
        return json(nullptr);
    });
    // There is no microphone-settings panel to open on this platform.
    d.add("open_mic_settings", RunOn::main,
          [](const CommandArgs&) -> Result<ReplyValue> { return json(nullptr); });

    d.add("hide_overlay", RunOn::main, [app](const CommandArgs&) -> Result<ReplyValue> {
        // With a null app the command does nothing but still answers null.
        if (app) hide_overlay(*app);
        return json(nullptr);
    });
    d.add("minimize_overlay", RunOn::main, [app](const CommandArgs&) -> Result<ReplyValue> {
        if (app) minimize_overlay(*app);
        return json(nullptr);
    });

    // A task, not the main thread, because play_clip waits for the player to finish.
    d.add("play_tour_clip", RunOn::task, [](const CommandArgs& a) -> Result<ReplyValue> {
        auto lang = a.text("lang");
        if (!lang) return std::unexpected(lang.error());
        auto step = a.text("step");
        if (!step) return std::unexpected(step.error());
        // Both parts are filtered before the path is built, e.g. lang "../en" becomes "en".
        auto path = resolve_tour_clip(*lang, *step);
        if (!path) return std::unexpected(path.error());
        struct stat st {};
        // A missing file is rejected with its path, e.g. "clip not found: …/tour/en/x.mp3", before
        // any player is started.
        if (::stat(path->c_str(), &st) != 0)
            return fail(fmt::format("clip not found: {}", path->string()));
        // Unlike a silent success, a player that cannot play tells the tour to move on
        // with its own pacing instead of racing through the narration.
        if (auto played = play_clip(*path); !played) return std::unexpected(played.error());
        return json(nullptr);
    });
}

}  // namespace murro
