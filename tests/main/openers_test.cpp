// The page openers and the tour clip player against recording stand-ins on PATH.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "main/dispatcher.h"
#include "main/openers.h"
#include "shell/reply.h"

namespace murro {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class Openers : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
        // literal.
        char tmpl[] = "/tmp/murro-openers-XXXXXX";
        dir_ = mkdtemp(tmpl);
        bin_ = dir_ / "bin";
        fs::create_directories(bin_);
        // getenv returns null when PATH is unset; an empty string is saved instead.
        old_path_ = getenv("PATH") ? getenv("PATH") : "";
        setenv("PATH", (bin_.string() + ":/usr/bin:/bin").c_str(), 1);
        setenv("HOME", dir_.c_str(), 1);
        register_all_commands(d_, CommandEnv{});
    }
    void TearDown() override {
        setenv("PATH", old_path_.c_str(), 1);
        unsetenv("MURRO_RESOURCE_DIR");
        fs::remove_all(dir_);
    }
    // A stand-in that appends its name and arguments to calls.txt and exits with code.
    void stand_in(const std::string& name, int code) {
        // For example, stand_in("gio", 0) followed by running "gio open URL" appends the line "gio
        // open URL" to calls.txt and exits 0. owner_all makes the script executable.
        const fs::path p = bin_ / name;
        std::ofstream(p) << "#!/bin/sh\necho \"" << name << " $*\" >> '"
                         << (dir_ / "calls.txt").string() << "'\nexit " << code << "\n";
        fs::permissions(p, fs::perms::owner_all);
    }
    // Dispatches and blocks for up to 20 seconds on the answer, whether the command runs on main
    // or as a task.
    std::pair<bool, std::string> call(const std::string& cmd, json args = json::object()) {
        struct Box {
            std::mutex mu;
            std::condition_variable cv;
            bool done = false, ok = false;
            std::string text;
        };
        auto box = std::make_shared<Box>();
        // Aggregate order is command, arguments, window, reply.
        shell::Invocation inv{cmd, std::move(args), "overlay",
                              std::make_shared<shell::Reply>([box](bool ok, std::string text) {
                                  std::lock_guard lock(box->mu);
                                  box->done = true;
                                  box->ok = ok;
                                  box->text = std::move(text);
                                  box->cv.notify_all();
                              })};
        EXPECT_TRUE(d_.dispatch(inv));
        // Drops the test's own reference so that a reply nobody else holds is settled by its
        // destructor instead of leaving the wait to time out.
        inv.reply.reset();
        std::unique_lock lock(box->mu);
        EXPECT_TRUE(box->cv.wait_for(lock, std::chrono::seconds(20), [&] { return box->done; }));
        return {box->ok, box->text};
    }
    fs::path dir_, bin_;
    std::string old_path_;
    Dispatcher d_;
};

TEST_F(Openers, LaunchersAreTriedInTurnUntilOneSucceeds) {
    // xdg-open fails and gio succeeds, so the log shows exactly those two and gnome-open is never
    // run.
    stand_in("xdg-open", 1);
    stand_in("gio", 0);
    stand_in("gnome-open", 0);
    EXPECT_EQ(call("open_wallet"), std::make_pair(true, std::string("null")));
    EXPECT_EQ(slurp(dir_ / "calls.txt"),
              "xdg-open " + wallet_page_url() + "\ngio open " + wallet_page_url() + "\n");
    EXPECT_TRUE(wallet_page_url().ends_with("/wallet"));
    EXPECT_TRUE(support_page_url().ends_with("/support"));

    // Nothing works: still null, every launcher was tried.
    fs::remove(dir_ / "calls.txt");
    // Every launcher exits 3, so all four run in order, and kde-open gets "--" before the URL. The
    // reply is still a successful null.
    for (const char* n : {"xdg-open", "gio", "gnome-open", "kde-open"}) stand_in(n, 3);
    EXPECT_EQ(call("open_home"), std::make_pair(true, std::string("null")));
    EXPECT_EQ(slurp(dir_ / "calls.txt"), "xdg-open " + home_page_url() + "\ngio open " +
                                             home_page_url() + "\ngnome-open " + home_page_url() +
                                             "\nkde-open -- " + home_page_url() + "\n");
    // open_mic_settings opens nothing.
    fs::remove(dir_ / "calls.txt");
    EXPECT_EQ(call("open_mic_settings"), std::make_pair(true, std::string("null")));
    EXPECT_FALSE(fs::exists(dir_ / "calls.txt"));
}

TEST_F(Openers, TourClipsPlayThroughThePlayerWithAProperFileUri) {
    // The space in the directory name checks the %20 in the player's URI.
    const fs::path res = dir_ / "res dir";
    fs::create_directories(res / "tour" / "en");
    std::ofstream(res / "tour" / "en" / "tr_hotkey.mp3") << "mp3";
    setenv("MURRO_RESOURCE_DIR", res.c_str(), 1);

    stand_in("gst-launch-1.0", 0);
    // "en-US" is cleaned to "enU", which has no directory, so the reply names the cleaned path
    // that was not found.
    EXPECT_EQ(call("play_tour_clip", {{"lang", "en-US"}, {"step", "tr_hotkey"}}).second,
              "clip not found: " + (res / "tour/enU/tr_hotkey.mp3").string());
    EXPECT_EQ(call("play_tour_clip", {{"lang", "en"}, {"step", "tr_hotkey"}}),
              std::make_pair(true, std::string("null")));
    EXPECT_EQ(slurp(dir_ / "calls.txt"), "gst-launch-1.0 -q playbin uri=file://" + dir_.string() +
                                             "/res%20dir/tour/en/tr_hotkey.mp3\n");

    // A player that fails is reported, not hidden behind a success.
    stand_in("gst-launch-1.0", 1);
    auto failed = call("play_tour_clip", {{"lang", "en"}, {"step", "tr_hotkey"}});
    EXPECT_FALSE(failed.first);
    EXPECT_TRUE(failed.second.starts_with("the clip player failed: ")) << failed.second;

    // No player at all.
    fs::remove(bin_ / "gst-launch-1.0");
    setenv("PATH", bin_.c_str(), 1);
    auto missing = call("play_tour_clip", {{"lang", "en"}, {"step", "tr_hotkey"}});
    EXPECT_FALSE(missing.first);
    EXPECT_TRUE(missing.second.starts_with("cannot start the clip player: ")) << missing.second;
}

}  // namespace
}  // namespace murro
