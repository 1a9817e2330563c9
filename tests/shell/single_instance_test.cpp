// The single-instance guard on a private session bus: a later launch is answered while
// the first process's main thread is busy, arguments that are not valid UTF-8 are
// repaired rather than aborting the hand-over, and a working directory that cannot be
// determined goes as empty text.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/process.h"
#include "shell/config.h"
#include "shell/single_instance.h"
#include "support/test_home.h"

namespace murro::shell {
namespace {

struct Received {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::vector<std::string>> calls;
    std::vector<std::string> cwds;
};

TEST(SingleInstance, LaterLaunchIsAnsweredWhileTheMainThreadIsBusy) {
    const std::string id = "test.murro-e2e.guard";
    EXPECT_EQ(single_instance_bus_name(id), "test.murro-e2e.guard.SingleInstance");
    EXPECT_EQ(single_instance_object_path(id), "/test/murro_e2e/guard/SingleInstance");

    Received got;
    InstanceRole role = InstanceRole::handed_over;
    auto first = SingleInstance::acquire(
        id, {"murro"},
        [&](std::vector<std::string> argv, std::string cwd) {
            std::lock_guard lock(got.mu);
            got.calls.push_back(std::move(argv));
            got.cwds.push_back(std::move(cwd));
            got.cv.notify_all();
        },
        role);
    ASSERT_TRUE(first) << first.error().message;
    ASSERT_EQ(role, InstanceRole::primary);

    // This thread stays blocked (in run_process) while the hand-over happens: nothing
    // of the guard may depend on it.
    auto outcome = run_process(
        {"gdbus", "call", "--session", "--dest", "test.murro-e2e.guard.SingleInstance",
         "--object-path", "/test/murro_e2e/guard/SingleInstance", "--method",
         "org.SingleInstance.DBus.ExecuteCallback", "['murro', '--startup']", "/somewhere"},
        RunOptions{.timeout = std::chrono::seconds(20)});
    ASSERT_TRUE(outcome) << outcome.error().message;
    EXPECT_TRUE(outcome->success()) << describe_outcome(*outcome);

    // A later launch in its own right, with an argument that is not UTF-8.
    InstanceRole second_role = InstanceRole::primary;
    auto second = SingleInstance::acquire(id, {"murro", "bad-\xff-arg"}, nullptr, second_role);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second_role, InstanceRole::handed_over);

    // A later launch whose working directory was removed under it sends none.
    const auto here = std::filesystem::current_path();
    char gone[] = "/tmp/murro-cwd-XXXXXX";
    ASSERT_NE(::mkdtemp(gone), nullptr);
    ASSERT_EQ(::chdir(gone), 0);
    ASSERT_EQ(::rmdir(gone), 0);
    InstanceRole third_role = InstanceRole::primary;
    auto third = SingleInstance::acquire(id, {"murro"}, nullptr, third_role);
    std::filesystem::current_path(here);
    ASSERT_TRUE(third) << third.error().message;
    EXPECT_EQ(third_role, InstanceRole::handed_over);

    std::unique_lock lock(got.mu);
    ASSERT_TRUE(
        got.cv.wait_for(lock, std::chrono::seconds(10), [&] { return got.calls.size() == 3; }));
    EXPECT_EQ(got.calls[0], (std::vector<std::string>{"murro", "--startup"}));
    EXPECT_EQ(got.cwds[0], "/somewhere");
    EXPECT_EQ(got.calls[1], (std::vector<std::string>{"murro", "bad-\xef\xbf\xbd-arg"}));
    EXPECT_EQ(got.cwds[1], here.string());
    EXPECT_EQ(got.cwds[2], "");
}

// With no usable session bus, the lock file keeps one instance: a later launch ends
// (and the log says it could not hand its arguments over) until the first one goes.
TEST(SingleInstance, WithoutABusTheLockFileKeepsOneInstance) {
    test::TestHome home;
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    const std::string saved = bus ? bus : "";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + home.path("no-bus").string()).c_str(), 1);
    const auto lock = home.path("run/murro.lock");
    const std::string id = "test.murro-e2e.nobus";

    auto roles = [&](int launches) {
        std::vector<InstanceRole> out;
        std::vector<std::unique_ptr<SingleInstance>> guards;
        for (int i = 0; i < launches; ++i) {
            InstanceRole role = InstanceRole::handed_over;
            auto guard = SingleInstance::acquire(id, {"murro"}, nullptr, role, lock);
            EXPECT_TRUE(guard) << guard.error().message;
            if (guard) guards.push_back(std::move(*guard));
            out.push_back(role);
        }
        return out;
    };
    EXPECT_EQ(roles(3),
              (std::vector<InstanceRole>{InstanceRole::primary, InstanceRole::already_running,
                                         InstanceRole::already_running}));
    // All of them gone: the next launch runs.
    EXPECT_EQ(roles(1), std::vector<InstanceRole>{InstanceRole::primary});
    if (bus)
        ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    else
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");

    const auto log = home.log_messages();
    ASSERT_EQ(log.size(), 4u);
    for (size_t i : {1, 2}) {
        EXPECT_NE(log[i].find("murro is already running — this launch ends without handing over "
                              "its arguments"),
                  std::string::npos)
            << log[i];
    }
    EXPECT_NE(log[3].find("keeps this the only instance"), std::string::npos) << log[3];
}

// An instance that started without a usable bus holds the lock and listens to the
// keyboards; a launch that finds the bus must not run beside it. It gives the name back,
// so every later launch ends the same way while that instance runs, and the first launch
// with the bus after it has gone runs.
TEST(SingleInstance, ALaunchWithTheBusEndsWhileOneWithoutItRuns) {
    test::TestHome home;
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    ASSERT_NE(bus, nullptr);
    const std::string saved = bus;
    const auto lock = home.path("run/murro.lock");
    const std::string id = "test.murro-e2e.mixed";
    auto launch = [&](InstanceRole& role) {
        role = InstanceRole::handed_over;
        auto guard = SingleInstance::acquire(id, {"murro"}, nullptr, role, lock);
        EXPECT_TRUE(guard) << guard.error().message;
        return guard ? std::move(*guard) : nullptr;
    };

    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + home.path("no-bus").string()).c_str(), 1);
    InstanceRole without_bus;
    auto running = launch(without_bus);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1);
    EXPECT_EQ(without_bus, InstanceRole::primary);

    InstanceRole second;
    InstanceRole third;
    auto ended = launch(second);
    auto ended_too = launch(third);  // the name is free again: not handed to the second
    EXPECT_EQ(second, InstanceRole::already_running);
    EXPECT_EQ(third, InstanceRole::already_running);

    ended.reset();
    ended_too.reset();
    running.reset();
    InstanceRole after;
    auto next = launch(after);
    EXPECT_EQ(after, InstanceRole::primary);

    const auto log = home.log_messages();
    size_t told = 0;
    for (const auto& line : log)
        told += line.find("single-instance: murro is already running without the session bus (" +
                          lock.string() +
                          " is held) — this launch ends without handing over "
                          "its arguments") != std::string::npos;
    EXPECT_EQ(told, 2u);
}

}  // namespace
}  // namespace murro::shell
