#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "state/settings.h"
#include "test_home.h"

namespace murro {
namespace {

using test::read_file;
using test::TestHome;
using test::write_file;

const std::string kDefaultFile =
    "{\n"
    "  \"hotkey\": \"DoubleCtrl\",\n"
    "  \"speak_language\": \"en\",\n"
    "  \"ui_language\": \"en\",\n"
    "  \"auto_tidy\": false,\n"
    "  \"indicator_style\": \"cursor\",\n"
    "  \"command_word\": \"velmora\",\n"
    "  \"tidy_batch_chars\": 180,\n"
    "  \"translate_to\": \"\",\n"
    "  \"tidy_prompt\": \"\",\n"
    "  \"show_tone\": true,\n"
    "  \"launch_at_login\": true,\n"
    "  \"hotkey_migrated\": false,\n"
    "  \"hotkey_migrated_f9_back\": false,\n"
    "  \"hotkey_migrated_dctrl\": false\n"
    "}";

TEST(SettingsWriter, DefaultFileIsByteExact) {
    EXPECT_EQ(settings_file_text(default_settings()), kDefaultFile);
    EXPECT_EQ(std::count(kDefaultFile.begin(), kDefaultFile.end(), '\n'), 15);  // 16 lines
}

TEST(SettingsWriter, EscapesAndCompactForm) {
    Settings s;
    s.command_word = "say \"go\"\nnow\\ é\x01\x7f";
    s.tidy_prompt = "\b\t\f\r";
    const std::string text = settings_file_text(s);
    EXPECT_NE(text.find(R"("command_word": "say \"go\"\nnow\\ é\u0001)"
                        "\x7f\""),
              std::string::npos);
    EXPECT_NE(text.find(R"("tidy_prompt": "\b\t\f\r")"), std::string::npos);
    auto back = parse_settings(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);

    EXPECT_EQ(
        settings_compact_json(default_settings()),
        R"({"hotkey":"DoubleCtrl","speak_language":"en","ui_language":"en","auto_tidy":false,)"
        R"("indicator_style":"cursor","command_word":"velmora","tidy_batch_chars":180,)"
        R"("translate_to":"","tidy_prompt":"","show_tone":true,"launch_at_login":true,)"
        R"("hotkey_migrated":false,"hotkey_migrated_f9_back":false,"hotkey_migrated_dctrl":false})");
}

// Each text either fails (whole record falls back to the defaults) or gives the defaults
// changed only as the case says.
struct ReadCase {
    const char* name;
    std::string text;
    bool ok;
    std::function<void(Settings&)> expect = [](Settings&) {};
};

TEST(SettingsReader, Rules) {
    const std::vector<ReadCase> cases = {
        {"empty", "", false},
        {"white space only", " \n\t\r ", false},
        {"byte-order mark", "\xEF\xBB\xBF{}", false},
        {"empty object", "{}", true},
        {"empty array", "[]", true},
        {"array of one", R"(["F9"])", true, [](Settings& s) { s.hotkey = "F9"; }},
        {"array of 14", R"(["a","b","c",true,"d","e",7,"f","g",false,false,true,true,true])", true,
         [](Settings& s) {
             s = Settings{"a", "b", "c",   true,  "d",  "e",  7,
                          "f", "g", false, false, true, true, true};
         }},
        {"array of 15", R"(["a","b","c",true,"d","e",7,"f","g",false,false,true,true,true,1])",
         false},
        {"duplicate key", R"({"hotkey":"F9","hotkey":"F9"})", false},
        {"count -1", R"({"tidy_batch_chars":-1})", false},
        {"count 180.0", R"({"tidy_batch_chars":180.0})", false},
        {"count 1e3", R"({"tidy_batch_chars":1e3})", false},
        {"count string", R"({"tidy_batch_chars":"180"})", false},
        {"count null", R"({"tidy_batch_chars":null})", false},
        {"count max", R"({"tidy_batch_chars":18446744073709551615})", true,
         [](Settings& s) { s.tidy_batch_chars = UINT64_MAX; }},
        {"count over max", R"({"tidy_batch_chars":18446744073709551616})", false},
        {"text null", R"({"hotkey":null})", false},
        {"flag as number", R"({"auto_tidy":1})", false},
        {"only auto_tidy", R"({"auto_tidy": true})", true, [](Settings& s) { s.auto_tidy = true; }},
        {"unknown nested", R"({"x":{"a":[1,{"b":null}]},"y":[],"ui_language":"he"})", true,
         [](Settings& s) { s.ui_language = "he"; }},
        {"unknown malformed", R"({"x":[1,},"ui_language":"he"})", false},
        {"unknown bad escape", R"({"x":"\q"})", false},
        {"case differs", R"({"Hotkey":"F9"})", true},
        {"trailing newline", "{\"hotkey\":\"F9\"}\n", true, [](Settings& s) { s.hotkey = "F9"; }},
        {"trailing text", "{} x", false},
        {"trailing comma", R"({"hotkey":"F9",})", false},
        {"top-level string", R"("x")", false},
        {"top-level number", "1", false},
        {"top-level null", "null", false},
        {"escapes decoded", R"({"command_word":"a\u00e9\ud83d\ude00\/"})", true,
         [](Settings& s) { s.command_word = "aé😀/"; }},
        {"lone surrogate", R"({"command_word":"\ud83d"})", false},
        {"raw control char", "{\"command_word\":\"a\tb\"}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = parse_settings(c.text);
        ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().message);
        if (c.ok) {
            Settings want;
            c.expect(want);
            EXPECT_EQ(*got, want);
        }
    }
}

TEST(SettingsReader, WrongTopLevelKindNamesTheStruct) {
    auto got = read_settings_arg(nlohmann::json("hello"));
    ASSERT_FALSE(got);
    EXPECT_NE(got.error().message.find("struct Settings"), std::string::npos);
    auto arr = read_settings_arg(nlohmann::json::parse(
        R"(["F9","fr","he",true,"dot","bob",5,"en","p",false,false,true,false,true])"));
    ASSERT_TRUE(arr);
    EXPECT_EQ(arr->speak_language, "fr");
    EXPECT_EQ(arr->tidy_batch_chars, 5u);
}

TEST(SettingsFile, LoadSaveRoundTripAndFallbacks) {
    TestHome home;
    const auto path = home.config() / "settings.json";
    EXPECT_EQ(load_settings(), default_settings());  // missing

    Settings s;
    s.hotkey = "Ctrl+Alt+D";
    s.tidy_prompt = "línea \"uno\"\ndos";
    ASSERT_TRUE(save_settings(s));
    EXPECT_EQ(load_settings(), s);
    const std::string text = read_file(path);
    EXPECT_EQ(text.back(), '}');

    // Only the settings file remains in the directory: nothing temporary is left behind.
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(home.config())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);

    write_file(path, "{\"hotkey\":\"\xff\"}");  // not UTF-8
    EXPECT_EQ(load_settings(), default_settings());
}

TEST(SettingsFile, FailedSaveKeepsThePreviousFile) {
    TestHome home;
    Settings s;
    s.hotkey = "F8";
    ASSERT_TRUE(save_settings(s));
    const std::string before = read_file(home.config() / "settings.json");

    // A write that fails part-way (here: a file-size limit, which stops root too) must
    // fail the save and leave the previous file whole, not truncated.
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    rlimit tiny = old;
    tiny.rlim_cur = 10;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tiny), 0);
    Settings t;
    t.hotkey = "F7";
    auto st = save_settings(t);
    ::setrlimit(RLIMIT_FSIZE, &old);

    EXPECT_FALSE(st);
    EXPECT_EQ(read_file(home.config() / "settings.json"), before);
    EXPECT_EQ(load_settings().hotkey, "F8");
    int entries = 0;
    for (auto& e : std::filesystem::directory_iterator(home.config())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1);  // the temporary file is gone too
}

TEST(SettingsFile, SaveFailsWhenTheDirectoryCannotBeMade) {
    TestHome home;
    write_file(home.root() / ".config", "a file where the directory should be");
    auto st = save_settings(default_settings());
    ASSERT_FALSE(st);
    EXPECT_FALSE(st.error().message.empty());
}

}  // namespace
}  // namespace murro
