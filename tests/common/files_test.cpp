// Whole writes and whole-file replacement on a real file system.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/files.h"
#include "common/json_text.h"

namespace murro {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/murro-files-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { fs::remove_all(dir_); }
    size_t entries() const {
        return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {}));
    }
    fs::path dir_;
};

void on_signal(int) {}

TEST(WriteAll, SignalsAndShortWritesLoseNothing) {
    // A handler without SA_RESTART makes a blocked pipe write return early (short or
    // EINTR); every byte must still arrive, in order.
    struct sigaction sa {};
    sa.sa_handler = on_signal;
    struct sigaction old {};
    ASSERT_EQ(::sigaction(SIGUSR1, &sa, &old), 0);
    int p[2];
    ASSERT_EQ(::pipe(p), 0);
    std::string data(1 << 20, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7 % 251);

    std::atomic<bool> done{false};
    int result = -1;
    std::thread writer([&] {
        result = write_all(p[1], data);
        done = true;
    });
    std::string got;
    char buf[4096];
    while (got.size() < data.size()) {
        if (!done) ::pthread_kill(writer.native_handle(), SIGUSR1);
        const ssize_t n = ::read(p[0], buf, sizeof buf);
        ASSERT_GT(n, 0);
        got.append(buf, static_cast<size_t>(n));
    }
    writer.join();
    EXPECT_EQ(result, 0);
    EXPECT_TRUE(got == data);
    ::close(p[0]);
    // A closed reader is an error number, never a crash (SIGPIPE is ignored in the
    // program; here it is blocked for this thread).
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &block, nullptr);
    EXPECT_EQ(write_all(p[1], "x"), EPIPE);
    ::close(p[1]);
    ::sigaction(SIGUSR1, &old, nullptr);
}

TEST_F(TempDir, ReplaceWritesWholeFilesAndLeavesNoTemporary) {
    const auto path = dir_ / "settings.json";
    ASSERT_TRUE(replace_file(path, "one"));
    ASSERT_TRUE(replace_file(path, std::string(100000, 'x')));
    EXPECT_EQ(slurp(path), std::string(100000, 'x'));
    EXPECT_EQ(entries(), 1u);

    // The umask narrows the default mode; an exact mode ignores it.
    const mode_t old = ::umask(077);
    ASSERT_TRUE(replace_file(path, "a"));
    ::umask(0);
    ReplaceOptions secret;
    secret.mode = 0600;
    secret.exact_mode = true;
    ASSERT_TRUE(replace_file(dir_ / "token", "k", secret));
    ::umask(old);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir_ / "token").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(TempDir, ReplaceNeverWritesThroughASymlink) {
    const auto outside = dir_ / "outside";
    fs::create_directory(outside);
    // A symlink planted as the fixed temporary name is removed, not followed.
    fs::create_symlink(outside / "stolen", dir_ / "token.tmp");
    ReplaceOptions options;
    options.temp_name = "token.tmp";
    ASSERT_TRUE(replace_file(dir_ / "token", "secret", options));
    EXPECT_FALSE(fs::exists(outside / "stolen"));
    EXPECT_FALSE(fs::exists(dir_ / "token.tmp"));
    // A symlink as the target itself is replaced by the file; what it pointed at stays.
    std::ofstream(outside / "kept") << "kept";
    fs::create_symlink(outside / "kept", dir_ / "entry");
    ASSERT_TRUE(replace_file(dir_ / "entry", "new"));
    EXPECT_FALSE(fs::is_symlink(dir_ / "entry"));
    EXPECT_EQ(slurp(dir_ / "entry"), "new");
    EXPECT_EQ(slurp(outside / "kept"), "kept");
}

TEST_F(TempDir, FailedReplaceLeavesTheOldFile) {
    const auto path = dir_ / "settings.json";
    ASSERT_TRUE(replace_file(path, "old"));
    // The target is a non-empty directory: the rename fails, the temporary goes.
    fs::create_directory(dir_ / "dir");
    std::ofstream(dir_ / "dir" / "f") << "f";
    auto st = replace_file(dir_ / "dir", "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what, "cannot rename");
    EXPECT_NE(st.error().message().find("cannot rename "), std::string::npos);
    EXPECT_EQ(entries(), 2u);
    // No parent directory: nothing is created.
    st = replace_file(dir_ / "missing" / "f", "x");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().what, "cannot create");
    EXPECT_EQ(st.error().err, ENOENT);
    EXPECT_EQ(slurp(path), "old");
    EXPECT_EQ(entries(), 2u);
}

TEST_F(TempDir, RenameDurablyMovesIntoPlace) {
    std::ofstream(dir_ / "m.bin.part") << "model";
    ASSERT_TRUE(rename_durably(dir_ / "m.bin.part", dir_ / "m.bin"));
    EXPECT_EQ(slurp(dir_ / "m.bin"), "model");
    EXPECT_FALSE(fs::exists(dir_ / "m.bin.part"));
    auto st = rename_durably(dir_ / "gone", dir_ / "m.bin");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().err, ENOENT);
}

TEST(JsonText, EscapesQuotesBackslashAndControlCharacters) {
    struct Case {
        std::string in, out;
    };
    const std::vector<Case> cases = {
        {"", R"("")"},
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"\x7f/\xD7\xA9", "\"\x7f/\xD7\xA9\""},  // DEL, slash and UTF-8 as they are
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json_string(c.in), c.out);
        std::string appended = "x";
        append_json_string(appended, c.in);
        EXPECT_EQ(appended, "x" + c.out);
    }
}

}  // namespace
}  // namespace murro
