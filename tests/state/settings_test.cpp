#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "state/settings.h"
#include "support/test_home.h"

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
        {"NUL after the value", std::string("{}\0{", 3), false},
        {"count -0", R"({"tidy_batch_chars":-0})", true,
         [](Settings& s) { s.tidy_batch_chars = 0; }},
        {"count beyond a double", R"({"tidy_batch_chars":1e999})", false},
        {"unknown beyond a double",
         R"({"x":[1e999,-1E+999,)" + std::string(400, '9') + R"(],"hotkey":"F9"})", true,
         [](Settings& s) { s.hotkey = "F9"; }},
        {"unknown beyond a double, then malformed", R"({"x":1e999,"y":--1e999})", false},
        {"nesting 128", "{\"x\":" + std::string(128, '[') + std::string(128, ']') + "}", true},
        {"nesting 129", "{\"x\":" + std::string(129, '[') + std::string(129, ']') + "}", false},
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

// Whatever stands where settings.json should be, a load ends with the defaults: it
// neither aborts (a directory), nor blocks (a FIFO), nor reads without end (a device).
TEST(SettingsFile, WhateverStandsAtThePathGivesTheDefaults) {
    namespace fs = std::filesystem;
    Settings big;
    big.tidy_prompt = std::string(2 * 1024 * 1024, 'p');
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> cases = {
        {"directory", [](const fs::path& p) { fs::create_directories(p); }},
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
        {"oversize", [&](const fs::path& p) { write_file(p, settings_file_text(big)); }},
    };
    for (const auto& [what, make] : cases) {
        SCOPED_TRACE(what);
        TestHome home;
        fs::create_directories(home.config());
        make(home.config() / "settings.json");
        EXPECT_EQ(load_settings(), default_settings());
    }

    // What a load would refuse is never written.
    TestHome home;
    Settings s;
    s.hotkey = "F8";
    ASSERT_TRUE(save_settings(s));
    auto st = save_settings(big);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message.find("too large"), std::string::npos);
    EXPECT_EQ(load_settings(), s);
}

// A file that exists but cannot be read as settings is the user's work: the first save
// keeps its bytes as settings.json.bad and says so once in the log; a later bad file
// does not replace the kept one.
TEST(SettingsFile, UnreadableFileIsKeptBeforeASaveReplacesIt) {
    namespace fs = std::filesystem;
    const std::string oversize = "{\"tidy_prompt\":\"" + std::string(2 * 1024 * 1024, 'q') + "\"}";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"malformed", "{\"hotkey\": \"F9\",\n  oops"},
        {"not UTF-8", "{\"hotkey\":\"\xff\"}"},
        {"wrong type", R"({"auto_tidy":"yes"})"},
        {"oversize", oversize},
    };
    for (const auto& [what, bytes] : cases) {
        SCOPED_TRACE(what);
        TestHome home;
        const auto path = home.config() / "settings.json";
        const auto bad = home.config() / "settings.json.bad";
        write_file(path, bytes);
        ::chmod(path.c_str(), 0640);
        Settings s;
        s.hotkey = "F7";
        ASSERT_TRUE(save_settings(s));
        EXPECT_EQ(read_file(bad), bytes);
        EXPECT_EQ(load_settings(), s);
        ASSERT_TRUE(save_settings(s));  // a good file is not kept again
        const std::string log = read_file(home.config() / "murro.log");
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
        EXPECT_NE(log.find("settings: settings.json could not be read; kept as settings.json.bad"),
                  std::string::npos)
            << log;

        // Once: a second bad file is replaced, the first one stays.
        write_file(path, "[1,2,3");
        ASSERT_TRUE(save_settings(s));
        EXPECT_EQ(read_file(bad), bytes);
        EXPECT_EQ(load_settings(), s);
    }

    // Files a load reads, or that hold nothing, leave no .bad.
    for (const std::string bytes : {"", R"({"hotkey":"F9"})"}) {
        TestHome home;
        write_file(home.config() / "settings.json", bytes);
        ASSERT_TRUE(save_settings(default_settings()));
        EXPECT_FALSE(fs::exists(home.config() / "settings.json.bad"));
        EXPECT_FALSE(fs::exists(home.config() / "murro.log"));
    }
}

// A settings.json that links elsewhere (a dotfiles folder) stays a link: the save
// replaces the file it points at, beside it, with that file's mode.
TEST(SettingsFile, SaveThroughASymlinkKeepsTheLinkAndTheMode) {
    namespace fs = std::filesystem;
    TestHome home;
    const auto real = home.root() / "dotfiles/murro.json";
    const auto hop = home.root() / "dotfiles/current.json";
    write_file(real, R"({"hotkey":"F9"})");
    ::chmod(real.c_str(), 0600);
    fs::create_directories(home.config());
    fs::create_symlink("murro.json", hop);  // relative to dotfiles/
    fs::create_symlink("../../dotfiles/current.json", home.config() / "settings.json");

    Settings s;
    s.hotkey = "F6";
    ASSERT_TRUE(save_settings(s));
    EXPECT_TRUE(fs::is_symlink(home.config() / "settings.json"));
    EXPECT_TRUE(fs::is_symlink(hop));
    EXPECT_EQ(read_file(real), settings_file_text(s));
    struct stat st {};
    ASSERT_EQ(::lstat(real.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(load_settings(), s);
    // Nothing was written beside the link.
    EXPECT_EQ(std::distance(fs::directory_iterator(home.config()), fs::directory_iterator()), 1);

    // A plain file keeps its mode too; a link to nothing yet gets its file made.
    const auto plain = home.config() / "settings.json";
    fs::remove(plain);
    write_file(plain, "{}");
    ::chmod(plain.c_str(), 0604);
    ASSERT_TRUE(save_settings(s));
    ASSERT_EQ(::lstat(plain.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0604u);

    fs::remove(plain);
    fs::create_symlink(home.root() / "dotfiles/new.json", plain);
    ASSERT_TRUE(save_settings(s));
    EXPECT_TRUE(fs::is_symlink(plain));
    EXPECT_EQ(read_file(home.root() / "dotfiles/new.json"), settings_file_text(s));
}

// A save killed between writing its temporary file and renaming it leaves that file
// behind; the next start removes it, and only files of that exact form whose writer
// is gone.
TEST(SettingsFile, LeftoversOfKilledSavesAreRemovedAtStart) {
    namespace fs = std::filesystem;
    TestHome home;
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);

    const auto dir = home.config();
    const auto real_dir = home.root() / "dotfiles";
    write_file(dir / "settings.json", "{}");
    const std::vector<std::pair<fs::path, bool>> files = {
        {dir / fmt::format(".settings.json.{}.0.tmp", gone), false},
        {dir / fmt::format(".settings.json.{}.17.tmp", gone), false},
        {dir / fmt::format(".settings.json.{}.3.tmp", ::getpid()), true},  // a live writer
        {dir / ".settings.json.tmp", true},
        {dir / fmt::format(".settings.json.{}.x.tmp", gone), true},
        {dir / fmt::format(".token.{}.0.tmp", gone), true},
        {dir / "notes.tmp", true},
    };
    for (const auto& [file, stays] : files) write_file(file, "partial");
    remove_settings_leftovers();
    for (const auto& [file, stays] : files) EXPECT_EQ(fs::exists(file), stays) << file;

    // Through a link, the leftovers sit beside the file it points at.
    fs::remove(dir / "settings.json");
    write_file(real_dir / "murro.json", "{}");
    fs::create_symlink(real_dir / "murro.json", dir / "settings.json");
    const auto leftover = real_dir / fmt::format(".murro.json.{}.4.tmp", gone);
    write_file(leftover, "partial");
    remove_settings_leftovers();
    EXPECT_FALSE(fs::exists(leftover));
    EXPECT_TRUE(fs::exists(real_dir / "murro.json"));
}

// A link is followed only to a regular file or to nothing. At a device (as root, a link
// to /dev/null would take the system's node away), a FIFO or a directory the load gives
// the defaults without blocking, and every save is refused with a log line, leaving the
// node as it was. The device is a private node with /dev/null's numbers.
TEST(SettingsFile, ANodeThatIsNoFileIsNeverReplaced) {
    namespace fs = std::filesystem;
    struct Case {
        const char* what;
        bool linked;
        mode_t type;
        const char* kind;
    };
    const std::vector<Case> cases = {
        {"link to a device", true, S_IFCHR, "a device"},
        {"link to a FIFO", true, S_IFIFO, "a FIFO"},
        {"link to a directory", true, S_IFDIR, "a directory"},
        {"a FIFO in its place", false, S_IFIFO, "a FIFO"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestHome home;
        fs::create_directories(home.config());
        const auto path = home.config() / "settings.json";
        const auto node = c.linked ? home.root() / "node" : path;
        if (c.type == S_IFDIR) {
            fs::create_directories(node);
        } else if (::mknod(node.c_str(), c.type | 0666, c.type == S_IFCHR ? makedev(1, 3) : 0) !=
                   0) {
            ASSERT_EQ(errno, EPERM) << "mknod: " << std::strerror(errno);
            continue;  // devices need root
        }
        if (c.linked) fs::create_symlink(node, path);

        EXPECT_EQ(load_settings(), default_settings());
        Settings s;
        s.hotkey = "F6";
        auto st = save_settings(s);
        ASSERT_FALSE(st);
        const std::string why = fmt::format("{} is {}, not a regular file", node.string(), c.kind);
        EXPECT_NE(st.error().message.find(why), std::string::npos) << st.error().message;
        EXPECT_EQ(home.log_messages(), std::vector<std::string>{"settings: not saved: " + why});

        struct stat after {};
        ASSERT_EQ(::lstat(node.c_str(), &after), 0);
        EXPECT_EQ(after.st_mode & S_IFMT, c.type);
        if (c.type == S_IFCHR) {
            EXPECT_EQ(after.st_rdev, makedev(1, 3));
        }
        EXPECT_EQ(fs::is_symlink(path), c.linked);
        remove_settings_leftovers();
        EXPECT_EQ(load_settings(), default_settings());
    }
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
