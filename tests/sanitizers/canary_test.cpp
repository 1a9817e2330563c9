// The sanitizer stages pass only while nothing is reported, so they are only worth
// something if the options and suppressions they run with still let a fault in our own
// code through. Each row makes one fault in a child of this program, which runs with the
// stage's options (only the report's destination changed) and must be reported.
#include <glib.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/process.h"

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr const char* kOptions = "TSAN_OPTIONS";
#elif defined(__SANITIZE_ADDRESS__)
constexpr const char* kOptions = "ASAN_OPTIONS";
#else
constexpr const char* kOptions = "";
#endif

std::string self_path() {
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// Two of our threads write one int without a lock.
[[gnu::noinline]] void race_on_our_memory() {
    static int shared = 0;
    std::thread other([] { shared++; });
    shared++;
    other.join();
}

// Memory GLib allocated, written by two of our threads without a lock: the stage's
// options leave GLib's own memory calls unchecked, not our accesses to its blocks.
[[gnu::noinline]] void race_on_glib_memory() {
    auto* shared = static_cast<volatile int*>(g_malloc0(sizeof(int)));
    std::thread other([shared] { *shared = *shared + 1; });
    *shared = *shared + 1;
    other.join();
    g_free(const_cast<int*>(shared));
}

// Two of our threads copy into one buffer: the write is the C library's memcpy, which
// the checker sees only through its interceptor, as it does memset, read and snprintf.
char copy_target[64];
volatile size_t copy_length = sizeof copy_target;  // not known at compile time: a real call
[[gnu::noinline]] void race_through_memcpy() {
    static const char source[sizeof copy_target] = "a block our code copies";
    std::thread other([] { std::memcpy(copy_target, source, copy_length); });
    std::memcpy(copy_target, source, copy_length);
    other.join();
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wuse-after-free"
[[gnu::noinline]] void use_after_free() {
    auto* block = static_cast<volatile char*>(std::malloc(16));
    std::free(const_cast<char*>(block));
    std::printf("%d\n", block[3]);
}
#pragma GCC diagnostic pop

int run_fault(const std::string& name) {
    if (name == "race") race_on_our_memory();
    else if (name == "glib-race") race_on_glib_memory();
    else if (name == "memcpy-race") race_through_memcpy();
    else if (name == "use-after-free") use_after_free();
    else return 2;
    return 0;
}

struct Row {
    const char* fault;
    const char* report;
};

[[maybe_unused]] void expect_reported(const Row& row) {
    const char* inherited = std::getenv(kOptions);
    murro::RunOptions options;
    options.capture_stdout = true;
    options.max_output = 1 << 20;
    options.timeout = std::chrono::seconds(60);
    options.environment = {
        {kOptions, std::string(inherited ? inherited : "") + ":log_path=stdout:exitcode=66"},
        {"MURRO_SANITIZER_FAULT", std::string(row.fault)},
    };
    auto outcome = murro::run_process({self_path()}, options);
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_NE(outcome->output.find(row.report), std::string::npos)
        << row.fault << " was not reported; the child said:\n" << outcome->output;
    EXPECT_FALSE(outcome->success()) << row.fault;
}

TEST(SanitizerCanary, AFaultInOurCodeIsStillReported) {
#if defined(__SANITIZE_THREAD__)
    for (const Row row : {Row{"race", "data race"}, Row{"glib-race", "data race"},
                          Row{"memcpy-race", "data race"}}) {
        expect_reported(row);
    }
#elif defined(__SANITIZE_ADDRESS__)
    expect_reported({"use-after-free", "heap-use-after-free"});
#else
    GTEST_SKIP() << "built without a sanitizer";
#endif
}

}  // namespace

int main(int argc, char** argv) {
    if (const char* fault = std::getenv("MURRO_SANITIZER_FAULT")) return run_fault(fault);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
