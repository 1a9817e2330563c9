#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "state/instance_lock.h"
#include "support/test_home.h"

namespace murro {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

DirEnv env_with_home(const fs::path& home) {
    return DirEnv{home.string(), std::nullopt, std::nullopt, [] { return std::nullopt; }};
}

// The runtime directory only when nobody else can plant or swap a file in it; else
// the configuration directory.
TEST(InstanceLock, PathPrefersAPrivateRuntimeDirectory) {
    TempDir tmp;
    const auto run = tmp.path() / "run";
    const auto shared = tmp.path() / "shared";
    fs::create_directories(run);
    fs::create_directories(shared);
    ::chmod(run.c_str(), 0700);
    ::chmod(shared.c_str(), 0775);
    write_file(tmp.path() / "file", "");
    const auto home = tmp.path() / "home";
    const auto fallback = home / ".config/murro/murro.lock";
    struct Case {
        const char* what;
        std::optional<std::string> runtime;
        std::optional<fs::path> want;
    };
    const std::vector<Case> cases = {
        {"private runtime directory", run.string(), run / "murro.lock"},
        {"unset", std::nullopt, fallback},
        {"empty", "", fallback},
        {"relative", "run", fallback},
        {"writable by the group", shared.string(), fallback},
        {"a file", (tmp.path() / "file").string(), fallback},
        {"missing", (tmp.path() / "gone").string(), fallback},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(instance_lock_path(env_with_home(home), c.runtime), c.want);
    }
    EXPECT_EQ(instance_lock_path(DirEnv{"", {}, {}, [] { return std::nullopt; }}, std::nullopt),
              std::nullopt);
}

// A runtime directory this process cannot write to (a read-only mount; without root,
// a directory without write permission) would leave every launch without the lock.
TEST(InstanceLock, PathPassesOverARuntimeDirectoryItCannotWrite) {
    TempDir tmp;
    const auto run = tmp.path() / "run";
    fs::create_directories(run);
    ::chmod(run.c_str(), 0700);
    const auto home = tmp.path() / "home";
    // In a child: the mount goes with its private mount namespace.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (::geteuid() == 0) {
            if (::unshare(CLONE_NEWNS) != 0 ||
                ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", run.c_str(), "tmpfs", MS_RDONLY, "mode=700") != 0)
                ::_exit(77);
        } else {
            ::chmod(run.c_str(), 0500);
        }
        const auto got = instance_lock_path(env_with_home(home), run.string());
        ::_exit(got == home / ".config/murro/murro.lock" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the lock stayed in the read-only runtime directory";
}

TEST(InstanceLock, OneHolderAtATimeAndOwnerOnly) {
    TempDir tmp;
    const auto path = tmp.path() / "run/murro.lock";
    const mode_t old_umask = ::umask(0);
    auto first = InstanceLock::try_acquire(path);
    ::umask(old_umask);
    ASSERT_EQ(first.outcome(), InstanceLock::Outcome::held) << first.error();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // flock is per open file: a second open, even in this process, finds it taken.
    EXPECT_EQ(InstanceLock::try_acquire(path).outcome(), InstanceLock::Outcome::busy);
    first = InstanceLock::try_acquire(tmp.path() / "other.lock");  // lets go of the first
    auto again = InstanceLock::try_acquire(path);
    EXPECT_EQ(again.outcome(), InstanceLock::Outcome::held) << again.error();

    // A lock file left readable by others is narrowed by whoever takes it.
    const auto wide = tmp.path() / "wide.lock";
    write_file(wide, "");
    ::chmod(wide.c_str(), 0666);
    EXPECT_EQ(InstanceLock::try_acquire(wide).outcome(), InstanceLock::Outcome::held);
    ASSERT_EQ(::stat(wide.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// Whatever was planted at the name is refused: a link is not followed (its target is
// neither made nor touched) and a FIFO does not hold the launch up.
TEST(InstanceLock, APlantedNodeIsRefused) {
    TempDir tmp;
    const auto victim = tmp.path() / "victim";
    const auto dangling = tmp.path() / "made-by-the-link";
    write_file(victim, "kept");
    fs::create_symlink(victim, tmp.path() / "link.lock");
    fs::create_symlink(dangling, tmp.path() / "dangling.lock");
    ASSERT_EQ(::mkfifo((tmp.path() / "fifo.lock").c_str(), 0600), 0);
    fs::create_directories(tmp.path() / "dir.lock");
    for (const char* name : {"link.lock", "dangling.lock", "fifo.lock", "dir.lock"}) {
        SCOPED_TRACE(name);
        auto lock = InstanceLock::try_acquire(tmp.path() / name);
        EXPECT_EQ(lock.outcome(), InstanceLock::Outcome::failed);
        EXPECT_NE(lock.error().find(name), std::string::npos) << lock.error();
    }
    EXPECT_EQ(read_file(victim), "kept");
    EXPECT_FALSE(fs::exists(dangling));
}

}  // namespace
}  // namespace murro
