#include "hotkey/migrations.h"

#include "state/log.h"

namespace murro::hotkey {

void run_hotkey_migrations(Settings& s, HotkeyState& state) {
    if (!s.hotkey_migrated) {
        if (hotkey_text_is(s.hotkey, "alt")) {
            write_log_line(R"(hotkey: migrating legacy default "Alt" -> "F9")");
            s.hotkey = "F9";
        }
        s.hotkey_migrated = true;
        (void)save_settings(s);
    }
    if (!s.hotkey_migrated_f9_back) {
        if (hotkey_text_is(s.hotkey, "f8")) {
            write_log_line(R"(hotkey: migrating F8-era default "F8" -> "F9")");
            s.hotkey = "F9";
        }
        s.hotkey_migrated_f9_back = true;
        (void)save_settings(s);
    }
    if (!s.hotkey_migrated_dctrl) {
        if (hotkey_text_is(s.hotkey, "f9") || hotkey_text_is(s.hotkey, "f8")) {
            write_log_line("hotkey: migrating single-key default -> double-tap Ctrl");
            s.hotkey = "DoubleCtrl";
        }
        s.hotkey_migrated_dctrl = true;
        (void)save_settings(s);
    }
    if (!state.apply(s.hotkey)) {
        (void)state.apply("DoubleCtrl");
        s.hotkey = "DoubleCtrl";
        (void)save_settings(s);
    }
}

}  // namespace murro::hotkey
