// The hotkey's commands and its places in start-up.
//   set_hotkey: installs the new trigger first, then stores the text as given.
//   set_capturing: mutes the trigger while the page records a new hotkey.

#include <fmt/format.h>

#include "common/thread.h"
#include "dictation/typing/typing.h"
#include "hotkey/devices.h"
#include "hotkey/migrations.h"
#include "hotkey/state.h"
#include "main/dispatcher.h"
#include "main/hotkey_wiring.h"
#include "state/log.h"

namespace murro {

void start_hotkey_scanner(const std::filesystem::path& root) {
    // What the user types on their own keyboards is theirs: a session stops counting
    // over its earlier text once a key lands after it, or a click may have moved the
    // cursor away from it.
    hotkey::set_text_key_hook(&note_user_keystroke);
    hotkey::set_click_hook(&note_user_click);
    // Before an erase, what the kernel already holds for the listeners is counted too.
    set_user_input_catch_up(&hotkey::catch_up_listeners);
    const Status started = start_detached_thread(hotkey::hotkey_scanner, root);
    if (!started)
        write_log_line(
            fmt::format("hotkey: cannot start the device scan: {}", started.error().message));
}

void install_hotkey_at_start(Settings& settings) {
    hotkey::run_hotkey_migrations(settings);
}

void register_hotkey_commands(Dispatcher& d, const CommandEnv&) {
    d.add("set_hotkey", RunOn::main, [](const CommandArgs& a) -> Result<ReplyValue> {
        auto text = a.text("hotkey");
        if (!text) return std::unexpected(text.error());
        if (auto st = hotkey::apply_hotkey(*text); !st) return std::unexpected(st.error());
        // Installed; now stored exactly as the page gave it.
        Settings s = load_settings();
        s.hotkey = *text;
        if (auto st = save_settings(s); !st) return std::unexpected(st.error());
        return nlohmann::json(nullptr);
    });
    d.add("set_capturing", RunOn::main, [](const CommandArgs& a) -> Result<ReplyValue> {
        auto on = a.flag("on");
        if (!on) return std::unexpected(on.error());
        hotkey::suspend_capture(*on);
        return nlohmann::json(nullptr);
    });
}

}  // namespace murro
