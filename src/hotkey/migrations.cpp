#include "hotkey/migrations.h"

#include <initializer_list>

#include "state/log.h"

namespace murro::hotkey {
namespace {

// The defaults of older versions, in the order they were replaced. Each rewrite runs
// once per settings file, on the record as the previous one left it, so an old "Alt"
// becomes "F9" and then the double tap in the same start.
struct Migration {
    bool Settings::*done;
    std::initializer_list<const char*> old_defaults;
    const char* line;
    const char* replacement;
};

const Migration kMigrations[] = {
    {&Settings::hotkey_migrated,
     {"alt"},
     R"(hotkey: migrating legacy default "Alt" -> "F9")",
     "F9"},
    {&Settings::hotkey_migrated_f9_back,
     {"f8"},
     R"(hotkey: migrating F8-era default "F8" -> "F9")",
     "F9"},
    {&Settings::hotkey_migrated_dctrl,
     {"f9", "f8"},
     "hotkey: migrating single-key default -> double-tap Ctrl",
     "DoubleCtrl"},
};

}  // namespace

void run_hotkey_migrations(Settings& s, HotkeyState& state) {
    for (const auto& m : kMigrations) {
        if (s.*m.done) continue;
        for (const char* old : m.old_defaults) {
            if (!hotkey_text_is(s.hotkey, old)) continue;
            write_log_line(m.line);
            s.hotkey = m.replacement;
            break;
        }
        s.*m.done = true;
        (void)save_settings(s);
    }
    if (!state.apply(s.hotkey)) {
        (void)state.apply("DoubleCtrl");
        s.hotkey = "DoubleCtrl";
        (void)save_settings(s);
    }
}

}  // namespace murro::hotkey
