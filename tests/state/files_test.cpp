/*
 * Tests the per-user state helpers: resolving the config and data directories from a DirEnv,
 * creating them privately, the timestamped log, and the token store with its backup. Each test
 * builds a TestHome, the home the helpers resolve to, and reads back what the code left there
 * through home.config(), home.data(), home.log() and read_file. The checks cover file modes,
 * contents and log lines, not just return values. Several tests plant a directory, FIFO, symlink
 * or device at a path and check that the code neither follows it, nor blocks on it, nor reads it
 * without end.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "state/dirs.h"
#include "state/log.h"
#include "state/token.h"
#include "support/test_home.h"

namespace murro {
namespace {

using test::read_file;
using test::TestHome;
using test::write_file;

// Passwd lookup that finds no home, used as a DirEnv's fourth member.
std::optional<std::string> none() {
    return std::nullopt;
}

TEST(Dirs, ResolutionRules) {
    // env holds home, XDG config, XDG data and the passwd lookup, in that order; config and data
    // are the expected full paths, or nullopt when no home can be found.
    struct Case {
        const char* name;
        DirEnv env;
        std::optional<std::string> config, data;
    };
    // pw(h) builds a passwd lookup that returns h; pw("") is an entry with an empty home, which
    // gives no directories.
    auto pw = [](std::string h) { return [h] { return std::optional<std::string>(h); }; };
    // XDG values count only when absolute, and home falls back to passwd when empty or unset. Even
    // absolute XDG values give nothing when no home is found ("no home at all", "passwd empty"),
    // and bytes that are not UTF-8 pass through unchanged.
    const std::vector<Case> cases = {
        {"home only", {"/h", {}, {}, none}, "/h/.config/murro", "/h/.local/share/murro"},
        {"xdg absolute", {"/h", "/c", "/d", none}, "/c/murro", "/d/murro"},
        {"xdg relative ignored",
         {"/h", "rel/c", "rel/d", none},
         "/h/.config/murro",
         "/h/.local/share/murro"},
        {"xdg empty ignored", {"/h", "", "", none}, "/h/.config/murro", "/h/.local/share/murro"},
        {"empty home uses passwd",
         {"", {}, {}, pw("/pw")},
         "/pw/.config/murro",
         "/pw/.local/share/murro"},
        {"unset home uses passwd", {{}, "/c", {}, pw("/pw")}, "/c/murro", "/pw/.local/share/murro"},
        {"no home at all", {"", "/c", "/d", none}, std::nullopt, std::nullopt},
        {"passwd empty", {{}, "/c", "/d", pw("")}, std::nullopt, std::nullopt},
        {"non-UTF-8 bytes kept",
         {"/h\xff", {}, {}, none},
         "/h\xff/.config/murro",
         "/h\xff/.local/share/murro"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto cfg = config_dir(c.env);
        auto data = data_dir(c.env);
        // Paths are compared as strings, so a nullopt result and an expected path can meet in one
        // EXPECT.
        EXPECT_EQ(cfg ? std::optional<std::string>(cfg->string()) : std::nullopt, c.config);
        EXPECT_EQ(data ? std::optional<std::string>(data->string()) : std::nullopt, c.data);
    }
}

TEST(Dirs, ProductDirectoriesArePrivate) {
    TestHome home;
    // The log line is expected to create the config directory, and create_dirs the data tree below
    // it; both must end up 0700.
    write_log_line("start: x");
    ASSERT_TRUE(create_dirs(home.data() / "models/nemotron-multi"));
    struct stat st {};
    ASSERT_EQ(::stat(home.config().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(home.data().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // .local is an intermediate directory, so it keeps the default mode: 0777 less the umask.
    ASSERT_EQ(::stat((home.root() / ".local").c_str(), &st), 0);
    EXPECT_EQ(
        st.st_mode & 0777, 0777u & ~[] {
            mode_t m = ::umask(0);
            ::umask(m);
            return m;
        }());
}

TEST(Log, TimePrefix) {
    // Only the time of day shows: 90061 is one day plus 3661 seconds, so it prints 01:01:01.
    // Negative input prints as midnight.
    EXPECT_EQ(log_time_prefix(90061), "[01:01:01] ");
    EXPECT_EQ(log_time_prefix(86399), "[23:59:59] ");
    EXPECT_EQ(log_time_prefix(0), "[00:00:00] ");
    EXPECT_EQ(log_time_prefix(-5), "[00:00:00] ");
    EXPECT_EQ(log_time_prefix(86400 * 20000 + 9 * 3600 + 5 * 60 + 3), "[09:05:03] ");
}

// The log's lines without their time prefixes.
std::vector<std::string> log_messages(const TestHome& home) {
    // Each entry starts with a 9-character "[hh:mm:ss" and "] ", so the message starts at pos+11
    // and ends before the newline that closes it. For "[00:00:01] a\n", end - pos - 12 drops 11
    // prefix characters and the newline.
    std::vector<std::string> out;
    const std::string text = home.log();
    size_t pos = 0;
    while (pos < text.size()) {
        // Entries split only at a newline followed by "[", so a message with a bare newline stays
        // one entry.
        const size_t nl = text.find("\n[", pos);
        const size_t end = nl == std::string::npos ? text.size() : nl + 1;
        EXPECT_EQ(text[pos], '[');
        EXPECT_EQ(text.substr(pos + 9, 2), "] ");
        out.push_back(text.substr(pos + 11, end - pos - 12));
        pos = end;
    }
    return out;
}

TEST(Log, AppendsLinesAndSuppressesRepeats) {
    TestHome home;
    write_log_line("a: multi\nline");
    // Only a message equal to the one just before it is dropped: the second "mic: a" goes, but the
    // one after "mic: b" is kept.
    for (const char* m : {"mic: a", "mic: a", "mic: b", "mic: a"}) log_on_change(m);
    EXPECT_EQ(log_messages(home),
              (std::vector<std::string>{"a: multi\nline", "mic: a", "mic: b", "mic: a"}));
    const std::string text = home.log();
    EXPECT_EQ(text.back(), '\n');
}

// The log holds what the user dictated: made owner-only under a umask that takes
// nothing away, and a log left readable by others is narrowed by the next line.
TEST(Log, IsOwnerOnlyWhateverTheUmask) {
    TestHome home;
    // A umask of 0 takes nothing away, so the 0600 must come from the log writer itself.
    const mode_t old_umask = ::umask(0);
    write_log_line("start: first");
    ::umask(old_umask);
    struct stat st {};
    ASSERT_EQ(::stat(home.log_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    ASSERT_EQ(::chmod(home.log_file().c_str(), 0644), 0);
    write_log_line("start: second");
    ASSERT_EQ(::stat(home.log_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(log_messages(home), (std::vector<std::string>{"start: first", "start: second"}));
}

TEST(Log, UnwritableLogIsIgnored) {
    TestHome home;
    // The log path is a directory: the line is dropped (the process says so once on
    // standard error, which the end-to-end caret probe test checks).
    std::filesystem::create_directories(home.config() / "murro.log");
    // The write gives nothing to check; the test checks that the directory is still there.
    write_log_line("x: y");
    EXPECT_TRUE(std::filesystem::is_directory(home.config() / "murro.log"));
    // A planted link is not written through, and a FIFO does not hold the writer up.
    std::filesystem::remove(home.config() / "murro.log");
    write_file(home.root() / "victim", "kept");
    std::filesystem::create_symlink(home.root() / "victim", home.config() / "murro.log");
    // The victim still reading "kept" shows that the link was not written through.
    write_log_line("x: y");
    EXPECT_EQ(read_file(home.root() / "victim"), "kept");
    std::filesystem::remove(home.config() / "murro.log");
    ASSERT_EQ(::mkfifo((home.config() / "murro.log").c_str(), 0600), 0);
    // Nothing is asserted here: the test passes only if this call returns instead of waiting for a
    // reader on the FIFO.
    write_log_line("x: y");
}

TEST(Token, FallsBackToBackupAndRestoresPrimary) {
    TestHome home;
    // The primary holds only white space, so it counts as missing; the backup's key comes back
    // with the spaces around it trimmed, a non-ASCII one included.
    write_file(home.config() / "token", " \t\u3000\n");  // blank, with an ideographic space
    write_file(home.data() / "token.bak", "  key-123\xe2\x80\x83\n");
    auto t = load_token();
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, "key-123");
    // The restored primary holds the trimmed key with no newline, gets mode 0600, and one log line
    // records the restore.
    EXPECT_EQ(read_file(home.config() / "token"), "key-123");
    EXPECT_EQ(log_messages(home),
              std::vector<std::string>{"token: primary missing — restored from backup"});
    struct stat st {};
    ASSERT_EQ(::stat((home.config() / "token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Primary present: the backup is never read or logged about.
    write_file(home.data() / "token.bak", "other");
    // The backup now differs, yet the load still returns the primary's value and adds no log line.
    EXPECT_EQ(load_token(), "key-123");
    EXPECT_EQ(log_messages(home).size(), 1u);
}

TEST(Token, MissingOrInvalidGivesNone) {
    TestHome home;
    EXPECT_FALSE(load_token());
    // A primary that is not UTF-8, with no backup, gives none and writes no log file.
    write_file(home.config() / "token", "\xff\xfe");
    EXPECT_FALSE(load_token());
    EXPECT_FALSE(std::filesystem::exists(home.config() / "murro.log"));
    delete_token();  // nothing there: quiet
}

TEST(Token, UnreadableFilesGiveNoneAndNeverHang) {
    namespace fs = std::filesystem;
    // Each case puts the same kind of node at both primary and backup, so the fallback cannot
    // rescue the load. Oversize is 100 KiB, and the device is a link to /dev/zero, which never
    // ends.
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> cases = {
        {"directory", [](const fs::path& p) { fs::create_directories(p); }},
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"oversize", [](const fs::path& p) { write_file(p, std::string(100 * 1024, 'k')); }},
        {"device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); }},
    };
    for (const auto& [what, make] : cases) {
        SCOPED_TRACE(what);
        TestHome home;
        fs::create_directories(home.config());
        fs::create_directories(home.data());
        make(home.config() / "token");
        make(home.data() / "token.bak");
        // A load that blocked on the FIFO or read the device without end would hang here instead
        // of failing.
        EXPECT_FALSE(load_token());
    }
}

TEST(Token, SignOutDuringALoadStaysSignedOut) {
    TestHome home;
    // 300 rounds give the restoring load and the delete many chances to interleave.
    for (int round = 0; round < 300; ++round) {
        ASSERT_TRUE(store_token("key"));
        // With only the backup left, the loader thread's load writes the primary back.
        std::filesystem::remove(home.config() / "token");  // a load restores it from the backup
        std::thread loader([] { (void)load_token(); });
        delete_token();
        loader.join();
        // The load came before the delete (which removed what it restored) or after it
        // (and found nothing): either way no key is left after signing out.
        ASSERT_FALSE(std::filesystem::exists(home.config() / "token")) << "round " << round;
        ASSERT_FALSE(std::filesystem::exists(home.data() / "token.bak")) << "round " << round;
    }
}

TEST(Token, StoreWritesBothOwnerOnlyAndDeleteRemovesBoth) {
    TestHome home;
    ::umask(0);  // even with no umask the key files stay owner-only
    auto st = store_token("sk-abc");
    ::umask(022);
    ASSERT_TRUE(st) << st.error().message;
    for (const auto& p : {home.config() / "token", home.data() / "token.bak"}) {
        EXPECT_EQ(read_file(p), "sk-abc");
        struct stat s {};
        ASSERT_EQ(::stat(p.c_str(), &s), 0);
        EXPECT_EQ(s.st_mode & 0777, 0600u);
    }
    // After a successful store, the temporary file next to the primary is gone.
    EXPECT_FALSE(std::filesystem::exists(home.config() / "token.tmp"));
    delete_token();
    EXPECT_FALSE(std::filesystem::exists(home.config() / "token"));
    EXPECT_FALSE(std::filesystem::exists(home.data() / "token.bak"));
}

TEST(Token, StaleTemporaryFileCannotLeakTheKey) {
    TestHome home;
    std::filesystem::create_directories(home.config());
    // A symlink planted as token.tmp must not receive the key...
    const auto target = home.root() / "stolen";
    // token.tmp is a link to a name that does not exist yet; the atomic write must not create that
    // target.
    std::filesystem::create_symlink(target, home.config() / "token.tmp");
    ASSERT_TRUE(write_file_atomic(home.config() / "token", "secret"));
    EXPECT_FALSE(std::filesystem::exists(target));
    // ...and a world-readable leftover does not lend its mode to the new file.
    write_file(home.config() / "token.tmp", "old");
    ::chmod((home.config() / "token.tmp").c_str(), 0666);
    ASSERT_TRUE(write_file_atomic(home.config() / "token", "secret2"));
    struct stat s {};
    ASSERT_EQ(::stat((home.config() / "token").c_str(), &s), 0);
    EXPECT_EQ(s.st_mode & 0777, 0600u);
    EXPECT_EQ(read_file(home.config() / "token"), "secret2");
}

TEST(Token, AtomicWriteFailsCleanlyWithoutParent) {
    TestHome home;
    write_file(home.root() / "blocker", "file");
    // The parent path runs through a regular file, so no directory can be made: the write fails
    // and leaves no partial tree.
    auto st = write_file_atomic(home.root() / "blocker/sub/token", "k");
    ASSERT_FALSE(st);
    EXPECT_FALSE(std::filesystem::exists(home.root() / "blocker/sub"));
    // The primary write failing is sign-in's error, and the backup is then not written.
    std::filesystem::remove_all(home.root() / ".config");
    // With .config a file, the primary cannot be written, so store_token fails and must not write
    // the backup either.
    write_file(home.root() / ".config", "file");
    EXPECT_FALSE(store_token("k"));
    EXPECT_FALSE(std::filesystem::exists(home.data() / "token.bak"));
}

}  // namespace
}  // namespace murro
