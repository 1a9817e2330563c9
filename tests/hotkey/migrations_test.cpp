// Start-up's hotkey migrations against a real settings file in a private HOME.
#include <gtest/gtest.h>

#include "hotkey/migrations.h"
#include "support/test_home.h"

namespace murro::hotkey {
namespace {

// One start-up scenario. before holds the stored text and the three flags; hotkey_after, log and
// installed are the text, the migration lines and the trigger that must follow.
struct MigrationCase {
    const char* name;
    Settings before;
    std::string hotkey_after;
    std::vector<std::string> log;  // the migration lines, in order
    Trigger installed;
};

// m1, m2 and m3 set hotkey_migrated, hotkey_migrated_f9_back and hotkey_migrated_dctrl in that
// order; every other field keeps its default.
Settings with(std::string hotkey, bool m1 = false, bool m2 = false, bool m3 = false) {
    Settings s;
    s.hotkey = std::move(hotkey);
    s.hotkey_migrated = m1;
    s.hotkey_migrated_f9_back = m2;
    s.hotkey_migrated_dctrl = m3;
    return s;
}

TEST(HotkeyMigrations, Table) {
    const std::string alt = R"(hotkey: migrating legacy default "Alt" -> "F9")";
    const std::string f8 = R"(hotkey: migrating F8-era default "F8" -> "F9")";
    const std::string dctrl = "hotkey: migrating single-key default -> double-tap Ctrl";
    const Trigger double_tap{true, 1, {17}};
    const Trigger f9{false, 1, {120}};
    // The rows show the chain. Alt (trimmed, any case) or F8 with no flags set moves to F9 and
    // then to DoubleCtrl, logging one line per step. A step whose flag is already set is skipped,
    // so Alt after the first step stays Alt. Text that does not parse falls back to DoubleCtrl
    // with no line.
    const MigrationCase cases[] = {
        {"first start, defaults", with("DoubleCtrl"), "DoubleCtrl", {}, double_tap},
        {"old Alt goes through F9 to the double tap",
         with(" alt "),
         "DoubleCtrl",
         {alt, dctrl},
         double_tap},
        {"old F8", with("F8"), "DoubleCtrl", {f8, dctrl}, double_tap},
        {"F9 chosen after the last migration stays", with("F9", true, true, true), "F9", {}, f9},
        {"F8 after the second migration",
         with("f8", true, true, false),
         "DoubleCtrl",
         {dctrl},
         double_tap},
        {"Alt after the first migration stays Alt",
         with("Alt", true, false, false),
         "Alt",
         {},
         Trigger{false, 1, {18}}},
        {"unparsable text falls back",
         with("Ctrl+ctl", true, true, true),
         "DoubleCtrl",
         {},
         double_tap},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets a fresh private HOME, so the settings file and the log start absent and
        // empty.
        test::TestHome home;
        HotkeyState state;
        Settings s = c.before;
        run_hotkey_migrations(s, state);
        EXPECT_EQ(s.hotkey, c.hotkey_after);
        // Every row ends with all three flags set, whatever it started with.
        EXPECT_TRUE(s.hotkey_migrated && s.hotkey_migrated_f9_back && s.hotkey_migrated_dctrl);
        const Trigger t = state.trigger();
        EXPECT_EQ(t.double_tap, c.installed.double_tap);
        EXPECT_EQ(std::vector<uint32_t>(t.list().begin(), t.list().end()),
                  std::vector<uint32_t>(c.installed.list().begin(), c.installed.list().end()));
        EXPECT_EQ(home.log_messages(), c.log);
        // What is on disk is the record as it ends; nothing to do writes nothing.
        const bool saved = !(c.before.hotkey_migrated && c.before.hotkey_migrated_f9_back &&
                             c.before.hotkey_migrated_dctrl) ||
                           c.before.hotkey != c.hotkey_after;
        // The file must exist exactly when a flag had to be set or the text changed. The "F9
        // chosen" row changes neither, so nothing is written. The unparsable row has every flag
        // set but a new text, so it is saved.
        EXPECT_EQ(std::filesystem::exists(home.config() / "settings.json"), saved);
        if (saved) {
            // Loading the file back must equal the in-memory settings, which shows the save wrote
            // every field.
            EXPECT_EQ(load_settings(), s);
        }
    }
}

TEST(HotkeyMigrations, AllDoneAndValidTouchesNoFile) {
    test::TestHome home;
    HotkeyState state;
    Settings s = with("Ctrl+Shift+A", true, true, true);
    run_hotkey_migrations(s, state);
    EXPECT_FALSE(std::filesystem::exists(home.config() / "settings.json"));
    // A count of 3 shows the stored combination was installed as it was, without migration.
    EXPECT_EQ(state.trigger().count, 3);
}

// With every save failing, the call still returns normally, rewrites the text in memory and
// installs the fallback trigger.
TEST(HotkeyMigrations, SaveErrorsAreIgnored) {
    test::TestHome home;
    // A directory where the settings file should be: every save fails.
    std::filesystem::create_directories(home.config() / "settings.json");
    HotkeyState state;
    Settings s = with("nonsense");
    run_hotkey_migrations(s, state);
    EXPECT_EQ(s.hotkey, "DoubleCtrl");
    EXPECT_TRUE(state.trigger().double_tap);
}

}  // namespace
}  // namespace murro::hotkey
