// A thread the system refuses comes back as an error. The refusal is real: a child
// process whose address space is capped at what it already uses has no room for a
// new thread's stack.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/thread.h"

namespace murro {
namespace {

// VmSize of this process in bytes, 0 when unreadable.
rlim_t address_space_in_use() {
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmSize:") {
            rlim_t kib = 0;
            status >> kib;
            return kib * 1024;
        }
        status.ignore(1 << 20, '\n');
    }
    return 0;
}

TEST(StartThread, StartsAndRuns) {
    int ran = 0;
    auto thread = start_thread([&ran](int n) { ran = n; }, 7);
    ASSERT_TRUE(thread.has_value());
    thread->join();
    EXPECT_EQ(ran, 7);
}

TEST(StartThread, ARefusedThreadIsAnErrorNotTheEndOfTheProcess) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Exit codes: 0 refused as an error, 1 every thread was had after all (no
        // proof), 2 no limit could be set, 3 an error without a text. An exception
        // leaving start_thread would abort (134).
        const rlim_t used = address_space_in_use();
        const rlimit cap{used + (256 << 10), used + (256 << 10)};
        if (used == 0 || ::setrlimit(RLIMIT_AS, &cap) != 0) ::_exit(2);
        // A stack that an ended thread left in the C library's cache needs no new room:
        // threads that stay alive take those first.
        for (int i = 0; i < 64; ++i) {
            const Status started = start_detached_thread([] { ::pause(); });
            if (!started) ::_exit(started.error().message.empty() ? 3 : 0);
        }
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace murro
