#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "main/entry.h"
#include "support/desktop_exec.h"
#include "support/test_home.h"

namespace murro {
namespace {

using test::read_file;
using test::TestHome;

TEST(Entry, FlagsMatchWholeArguments) {
    const std::vector<std::string> args = {"/usr/bin/murro", "--startup=1", "--mic-probe"};
    EXPECT_TRUE(has_flag(args, "--mic-probe"));
    EXPECT_FALSE(has_flag(args, "--startup"));
    EXPECT_FALSE(has_flag({"--caret-probex"}, "--caret-probe"));
    EXPECT_TRUE(has_flag({"--caret-probe"}, "--caret-probe"));  // the program path counts too
}

TEST(Entry, CaretProbeSeconds) {
    struct Case {
        std::vector<std::string> args;
        uint64_t n;
    };
    const std::vector<Case> cases = {
        {{"murro", "--caret-probe", "3"}, 3},
        {{"murro", "--caret-probe"}, 10},
        {{"murro", "--caret-probe", "+7"}, 7},
        {{"murro", "--caret-probe", "-1"}, 10},
        {{"murro", "--caret-probe", "abc"}, 10},
        {{"murro", "--caret-probe", "18446744073709551615"}, 18446744073709551615ull},
        {{"murro", "--caret-probe", "18446744073709551616"}, 10},
        {{"murro", "--caret-probe", "0"}, 0},
        {{"murro", "--caret-probe", ""}, 10},
        {{"murro", "--caret-probe", "+"}, 10},
        {{"murro", "--caret-probe", "-"}, 10},
        {{"murro", "--caret-probe", " 5"}, 10},
        {{"murro", "5", "--caret-probe"}, 10},
    };
    for (const auto& c : cases) EXPECT_EQ(caret_probe_seconds(c.args), c.n) << c.args.back();
}

TEST(Entry, CaretProbeLinesAndSaturation) {
    TestHome home;
    std::vector<std::chrono::milliseconds> sleeps;
    run_caret_probe(2, [&](auto d) { sleeps.push_back(d); });
    EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(500)));
    const std::string log = home.log();
    EXPECT_NE(log.find("] caret-probe: START\n"), std::string::npos);
    EXPECT_NE(log.find("] caret-probe: caret probing is Windows-only (no UIA here)\n"),
              std::string::npos);
    const std::string end = "] caret-probe: END\n";
    EXPECT_EQ(log.rfind(end), log.size() - end.size());

    // 2N must saturate rather than wrap to a small number: stop after a few sleeps.
    struct Stop {};
    int count = 0;
    try {
        run_caret_probe(UINT64_MAX / 2 + 1, [&](auto) {
            if (++count == 3) throw Stop{};
        });
    } catch (Stop) {
    }
    EXPECT_EQ(count, 3);
}

TEST(Entry, SmokeSeconds) {
    EXPECT_EQ(smoke_seconds(nullptr), 15u);
    EXPECT_EQ(smoke_seconds("+5"), 5u);
    EXPECT_EQ(smoke_seconds("abc"), 15u);
    EXPECT_EQ(smoke_seconds(""), 15u);
    EXPECT_EQ(smoke_seconds("0"), 0u);
    EXPECT_EQ(smoke_seconds("\xff"), 15u);
    EXPECT_EQ(smoke_seconds("-1"), 15u);
    EXPECT_EQ(smoke_seconds("18446744073709551616"), 15u);
    EXPECT_EQ(smoke_seconds("18446744073709551615"), UINT64_MAX);
}

TEST(Entry, SmokeRecordingTimeNeverTurnsNegative) {
    using std::chrono::seconds;
    const struct {
        uint64_t secs;
        seconds want;
    } rows[] = {
        {0, seconds(0)},
        {15, seconds(15)},
        {uint64_t{1} << 62, seconds(int64_t{1} << 62)},
        // Beyond the clock's range: as long as it can count, never a wrap to no wait.
        {uint64_t{1} << 63, seconds::max()},
        {UINT64_MAX, seconds::max()},
    };
    for (const auto& row : rows) EXPECT_EQ(smoke_recording_time(row.secs), row.want) << row.secs;
}

TEST(Entry, AutostartEntryBytes) {
    EXPECT_EQ(autostart_entry_text("/opt/murro/murro"),
              "[Desktop Entry]\nType=Application\nVersion=1.0\nName=murro\n"
              "Comment=murrostartup script\nExec=/opt/murro/murro --startup\n"
              "StartupNotify=false\nTerminal=false");
    // Reserved characters are quoted as the desktop-entry format asks, and the string
    // level doubles the backslashes that quoting added.
    EXPECT_NE(autostart_entry_text("/home/a b/My $App\"/murro")
                  .find("\nExec=\"/home/a b/My \\\\$App\\\\\"/murro\" --startup\n"),
              std::string::npos);
    EXPECT_NE(autostart_entry_text("/x/100%/murro").find("Exec=/x/100%%/murro --startup"),
              std::string::npos);
}

TEST(Entry, AutostartExecReadsBackAsThePath) {
    const std::string paths[] = {
        "/opt/murro/murro",
        "/home/a b/My $App\"/murro",
        "/x/100%/murro",
        "\f/leading-form-feed",  // the key file rules drop white space before a value
        "\v/leading-vertical-tab",
        "/tab\there/and\vvertical",
        "/back\\slash`tick'quote~home",
        " /leading space",
        "/ends with space ",
        "/new\nline\r",
        "",
    };
    for (const auto& path : paths) {
        SCOPED_TRACE(path);
        const auto line = test::desktop_exec_line(autostart_entry_text(path));
        ASSERT_TRUE(line);
        const auto args = test::desktop_exec_args(*line);
        ASSERT_TRUE(args) << *line;
        EXPECT_EQ(*args, (std::vector<std::string>{path, "--startup"})) << *line;
    }
}

TEST(Entry, AutostartRewriteRules) {
    TestHome home;
    // No .config yet: nothing is written and nothing is created.
    EXPECT_FALSE(rewrite_autostart_entry("/bin/murro"));
    EXPECT_FALSE(std::filesystem::exists(home.root() / ".config"));

    std::filesystem::create_directories(home.root() / ".config");
    ::setenv("XDG_CONFIG_HOME", (home.root() / "elsewhere").c_str(), 1);  // not consulted
    ASSERT_TRUE(rewrite_autostart_entry("/bin/murro"));
    const auto path = home.root() / ".config/autostart/murro.desktop";
    EXPECT_EQ(read_file(path), autostart_entry_text("/bin/murro"));
    // Rewritten whole at every start, even over a changed file.
    test::write_file(path,
                     "user edit that is much longer than the entry itself "
                     "............................................................................."
                     "..................................................................");
    ASSERT_TRUE(rewrite_autostart_entry("/bin/murro2"));
    EXPECT_EQ(read_file(path), autostart_entry_text("/bin/murro2"));
    ::unsetenv("XDG_CONFIG_HOME");

    // What a start killed mid-write left beside the entry goes at the next start; a live
    // writer's file and other names stay.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ASSERT_GT(gone, 0);
    ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
    const auto dir = path.parent_path();
    const auto leftover = dir / fmt::format(".murro.desktop.{}.0.tmp", gone);
    const auto live = dir / fmt::format(".murro.desktop.{}.0.tmp", ::getpid());
    const auto other = dir / "other.desktop";
    for (const auto& p : {leftover, live, other}) test::write_file(p, "partial");
    ASSERT_TRUE(rewrite_autostart_entry("/bin/murro"));
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_TRUE(std::filesystem::exists(live));
    EXPECT_TRUE(std::filesystem::exists(other));
}

// The entry runs as the user at every login: under a umask that takes nothing away it
// is still 0644 and its directory writable by the owner only; a wider file left there
// is narrowed by the rewrite.
TEST(Entry, AutostartEntryIsWritableByTheOwnerOnlyWhateverTheUmask) {
    TestHome home;
    std::filesystem::create_directories(home.root() / ".config");
    const auto path = home.root() / ".config/autostart/murro.desktop";
    const mode_t old_umask = ::umask(0);
    const bool first = rewrite_autostart_entry("/bin/murro");
    ::chmod(path.c_str(), 0666);
    const bool again = rewrite_autostart_entry("/bin/murro");
    ::umask(old_umask);
    ASSERT_TRUE(first);
    ASSERT_TRUE(again);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(::stat(path.parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 022, 0u) << std::oct << (st.st_mode & 07777);
}

TEST(Entry, AutostartExecPathPrefersAppImage) {
    ::setenv("APPIMAGE", "/apps/murro.AppImage", 1);
    EXPECT_EQ(autostart_exec_path(), "/apps/murro.AppImage");
    // Set but empty counts as unset: the entry must start something.
    ::setenv("APPIMAGE", "", 1);
    EXPECT_NE(autostart_exec_path().find("entry_test"), std::string::npos);
    ::unsetenv("APPIMAGE");
    EXPECT_NE(autostart_exec_path().find("entry_test"), std::string::npos);
}

}  // namespace
}  // namespace murro
