// The hotkey inside the program: its commands through the dispatcher, and a double tap
// on a stand-in keyboard carried through the real scan, listener and main-loop hand-over
// into the toggle (signed in) or the overlay (not signed in).
#include <glib.h>
#include <gtest/gtest.h>

#include <linux/input-event-codes.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "dictation/typing/typing.h"
#include "evdev_fixture.h"
#include "host/application.h"
#include "host/dictation_toggle.h"
#include "hotkey/devices.h"
#include "hotkey/state.h"
#include "main/dispatcher.h"
#include "main/hotkey_wiring.h"
#include "shell/main_thread.h"
#include "shell/reply.h"
#include "state/token.h"
#include "support/test_home.h"
#include "support/typing_replayer.h"

namespace murro {
namespace {

using json = nlohmann::json;
using test::eventually;

// The shell's operations, recorded.
class RecordingApp : public host::App {
  public:
    // Returns a copy taken under the lock, so the test thread can read while another thread
    // records.
    std::vector<std::string> ops() {
        std::lock_guard lock(mu_);
        return ops_;
    }
    void emit(std::string_view, std::string) override {}
    void request_exit(int) override {}
    // Only "overlay" is reported as present, so only that window can be acted on.
    bool has_window(std::string_view label) override { return label == "overlay"; }
    void center(std::string_view l) override { note("center", l); }
    void show(std::string_view l) override { note("show", l); }
    void hide(std::string_view l) override { note("hide", l); }
    void minimize(std::string_view l) override { note("minimize", l); }
    void unminimize(std::string_view l) override { note("unminimize", l); }
    void set_focus(std::string_view l) override { note("set_focus", l); }
    void set_always_on_top(std::string_view l, bool) override { note("on_top", l); }
    void set_size(std::string_view l, host::Size) override { note("set_size", l); }
    void set_position(std::string_view l, int, int) override { note("set_position", l); }
    void set_ignore_pointer(std::string_view l, bool) override { note("ignore_pointer", l); }
    // Sizes and monitors are unknown, so no placement data is ever available.
    std::optional<host::Size> outer_size(std::string_view) override { return std::nullopt; }
    std::optional<host::Monitor> primary_monitor() override { return std::nullopt; }

  private:
    void note(const char* op, std::string_view label) {
        std::lock_guard lock(mu_);
        ops_.push_back(std::string(op) + " " + std::string(label));
    }
    std::mutex mu_;
    std::vector<std::string> ops_;
};

// What a command's reply carried; on success text is the JSON result, such as "null" for
// set_capturing.
struct Answer {
    bool ok = false;
    std::string text;
};

// Dispatches a command as if sent from the overlay window. The reply callback writes into a shared
// Answer, which stays alive as long as the Reply does.
Answer call(const Dispatcher& d, std::string cmd, json args) {
    auto answer = std::make_shared<Answer>();
    shell::Invocation inv;
    inv.cmd = std::move(cmd);
    inv.args = std::move(args);
    inv.window = "overlay";
    inv.reply = std::make_shared<shell::Reply>([answer](bool ok, std::string text) {
        answer->ok = ok;
        answer->text = std::move(text);
    });
    EXPECT_TRUE(d.dispatch(inv));
    // If no reply has been sent by this point, the returned copy keeps ok false and an empty text.
    inv.reply.reset();
    return *answer;
}

// Reads the process-wide hotkey state, which every test in this program shares, so an earlier
// test's trigger can still be installed here.
std::vector<uint32_t> installed() {
    auto t = hotkey::hotkey_state().trigger();
    return {t.list().begin(), t.list().end()};
}

// set_hotkey parses and installs before it saves. A refused text or bad arguments leave the file's
// bytes and the F9 trigger as they were. A failed save is reported as a failure, yet the new
// trigger stays installed.
TEST(HotkeyCommands, SetHotkeyInstallsThenStores) {
    test::TestHome home;
    Dispatcher d;
    register_all_commands(d, CommandEnv{});
    const auto settings_file = home.config() / "settings.json";

    ASSERT_TRUE(call(d, "set_hotkey", {{"hotkey", "F9"}}).ok);
    EXPECT_EQ(load_settings().hotkey, "F9");
    // The raw bytes are kept, so each refused call can be checked to leave the file byte-for-byte
    // unchanged.
    const std::string before = test::read_file(settings_file);

    struct Refused {
        json args;
        std::string text;
    } refused[] = {
        {{{"hotkey", "Ctrl+Q+W+E"}}, "Use 1 to 3 keys"},
        {{{"hotkey", "ctl"}}, "unknown key CTL"},
        {{{"hotkey", "F25"}}, "bad key F25"},
        {json::object(), "command set_hotkey missing required key hotkey"},
        {{{"hotkey", 5}},
         "invalid args `hotkey` for command `set_hotkey`: invalid type: integer `5`, expected a "
         "string"},
    };
    for (const auto& r : refused) {
        SCOPED_TRACE(r.args.dump());
        const Answer a = call(d, "set_hotkey", r.args);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.text, r.text);
        EXPECT_EQ(test::read_file(settings_file), before);
        EXPECT_EQ(installed(), std::vector<uint32_t>{120});
    }

    // Spaces are no part of the keys but stay in the stored text.
    ASSERT_TRUE(call(d, "set_hotkey", {{"hotkey", " ctrl +  alt "}}).ok);
    EXPECT_EQ(installed(), (std::vector<uint32_t>{17, 18}));
    EXPECT_EQ(load_settings().hotkey, " ctrl +  alt ");

    // A failed save is the reply; the new trigger stays installed.
    std::filesystem::remove(settings_file);
    // A directory at the settings path makes the next save fail.
    std::filesystem::create_directory(settings_file);
    const Answer a = call(d, "set_hotkey", {{"hotkey", "DoubleCtrl"}});
    EXPECT_FALSE(a.ok);
    EXPECT_FALSE(a.text.empty());
    EXPECT_TRUE(hotkey::hotkey_state().trigger().double_tap);
}

// Argument errors come back as the dispatcher's messages. A valid call replies with the text null
// and sets the shared state's suspension on or off.
TEST(HotkeyCommands, SetCapturingSuspends) {
    Dispatcher d;
    register_all_commands(d, CommandEnv{});
    EXPECT_EQ(call(d, "set_capturing", json::object()).text,
              "command set_capturing missing required key on");
    EXPECT_EQ(call(d, "set_capturing", {{"on", "yes"}}).text,
              "invalid args `on` for command `set_capturing`: invalid type: string \"yes\", "
              "expected a boolean");
    const Answer on = call(d, "set_capturing", {{"on", true}});
    EXPECT_TRUE(on.ok);
    EXPECT_EQ(on.text, "null");
    EXPECT_TRUE(hotkey::hotkey_state().capture_suspended());
    EXPECT_TRUE(call(d, "set_capturing", {{"on", false}}).ok);
    EXPECT_FALSE(hotkey::hotkey_state().capture_suspended());
}

// Reads each descriptor link in /proc/self/fd to learn whether this process holds the node open;
// the tests use this to know the scanner has opened a device. A link that fails to read, such as a
// descriptor closed during the walk, gives an empty path and does not match.
bool node_open(const std::filesystem::path& node) {
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec) == node) return true;
    }
    return false;
}

// Runs the main loop until pred holds.
bool loop_until(const std::function<bool()>& pred) {
    // Runs every ready main-context source without blocking before checking pred, so work handed
    // to the main thread runs on this thread.
    return eventually([&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return pred();
    });
}

TEST(HotkeyEndToEnd, DoubleTapReachesTheMainLoop) {
    test::TestHome home;
    test::EvdevDir fx;
    test::DeviceSpec kb;
    kb.name = "AT Translated Set 2 keyboard";
    kb.keys = test::keyboard_keys();
    fx.add_fifo("event0", kb);
    test::Feeder feeder(fx.node("event0"));

    // Makes this thread the main thread, so the is_main check below refers to the loop this test
    // drives.
    shell::MainThread::install();
    RecordingApp app;
    host::store_app_handle(&app);
    std::atomic<int> toggles{0};
    std::atomic<bool> toggled_on_main{true};
    host::register_dictation_toggle([&] {
        // The flag stays true only if every toggle call ran on the main thread; a single call from
        // another thread leaves it false.
        toggled_on_main = toggled_on_main && shell::MainThread::is_main();
        ++toggles;
    });

    // Start-up's order: the scan first, then the migrations install the trigger.
    start_hotkey_scanner(fx.dir());
    // The bytes must not be written before a listener holds event0 open.
    ASSERT_TRUE(eventually([&] { return node_open(fx.node("event0")); }));
    Settings s = load_settings();
    install_hotkey_at_start(s);
    ASSERT_TRUE(hotkey::hotkey_state().trigger().double_tap);
    // The stored token makes the hotkey call the toggle; without it the overlay is shown, as the
    // second half checks.
    ASSERT_TRUE(store_token("test-key"));

    // Code 29 maps to Ctrl (17). Every record has time 0, so two taps written together are 0 ms
    // apart, a double tap.
    const std::string ctrl_tap = test::key(29, 1) + test::key(29, 0);
    feeder.write(ctrl_tap + ctrl_tap);
    // The toggle is handed to the main loop, so it only runs while loop_until iterates the
    // context.
    ASSERT_TRUE(loop_until([&] { return toggles == 1; }));
    EXPECT_TRUE(toggled_on_main);
    EXPECT_TRUE(app.ops().empty());

    // Signed out: the overlay comes up instead, and is given the focus.
    delete_token();
    // Code 97 also maps to 17, so a tap of each key pairs into one double tap.
    feeder.write(ctrl_tap + test::key(97, 1) + test::key(97, 0));  // left then right Ctrl
    ASSERT_TRUE(loop_until([&] { return app.ops().size() == 2; }));
    // Exactly these two operations, in this order, and the toggle count stays at 1.
    EXPECT_EQ(app.ops(), (std::vector<std::string>{"show overlay", "set_focus overlay"}));
    EXPECT_EQ(toggles, 1);

    const std::string log = home.log();
    const auto fired_in = log.find("hotkey: fired (signed_in=true)\n");
    const auto fired_out = log.find("hotkey: fired (signed_in=false)\n");
    EXPECT_NE(fired_in, std::string::npos) << log;
    EXPECT_NE(fired_out, std::string::npos) << log;
    // The signed-in fire must be logged before the signed-out one.
    EXPECT_LT(fired_in, fired_out);
}

// A click can move the text cursor: a button of the user's own mouse, read by the real
// scan and pointer listener, makes a session let go of what it typed before.
TEST(HotkeyEndToEnd, AClickOfTheUsersMouseLetsTheSessionGoOfItsText) {
    test::TestHome home;
    test::EvdevDir fx;
    test::DeviceSpec mouse;
    mouse.name = "Logitech USB Optical Mouse";
    mouse.types = {EV_KEY, EV_REL};
    mouse.keys = {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE};
    fx.add_fifo("event0", mouse);
    test::Feeder feeder(fx.node("event0"));
    // The scanner opens the mouse node, and its listener feeds clicks to the typing code.
    start_hotkey_scanner(fx.dir());
    ASSERT_TRUE(eventually([&] { return node_open(fx.node("event0")); }));

    test::TypingJournal journal;
    test::ScriptedRunner runner{journal};
    std::atomic<bool> live{true};
    // The backend types through the scripted runner, which records every step in the journal
    // instead of typing.
    auto backend = open_typing_backend(test::recording_typing_deps(journal, runner, live));
    ASSERT_TRUE(backend.has_value());
    sync_live_line(*backend, "hello");
    // Before any click, the synced line is not let go.
    EXPECT_FALSE(let_go_if_overtyped(*backend));

    // A motion report, then a left press and release. The listener reads on its own thread, so the
    // check below has to poll.
    feeder.write(test::record(EV_REL, REL_X, 4) + test::record(EV_SYN, SYN_REPORT, 0) +
                 test::key(BTN_LEFT, 1) + test::key(BTN_LEFT, 0));
    ASSERT_TRUE(eventually([&] { return let_go_if_overtyped(*backend); }));
    sync_live_line(*backend, "");  // erases nothing: "hello" may no longer end at the cursor
    test::SimulatedDocument doc("Dear Bob, ");
    doc.replay(journal);
    // The empty sync typed nothing, so replaying the journal after "Dear Bob, " leaves "hello" in
    // place.
    EXPECT_EQ(doc.text(), "Dear Bob, hello");
    EXPECT_NE(home.log().find("type: a click came after ours — 0 segments and the live line "
                              "stay as they are, never erased or replaced\n"),
              std::string::npos)
        << home.log();
    close_typing_backend(*backend);
}

// The user types "ps" or clicks right before "delete", and the listener that reads that
// device has not yet read it: the erase waits until it has, and then leaves our text and
// theirs alone; a listener held back past the bound leaves them alone too.
TEST(HotkeyEndToEnd, AnEraseWaitsForKeysAndClicksTheListenersHaveNotYetRead) {
    test::TestHome home;
    test::EvdevDir fx;
    test::DeviceSpec kb;
    kb.name = "AT Translated Set 2 keyboard";
    kb.keys = test::keyboard_keys();
    fx.add_fifo("event0", kb);
    // Copied from kb so every other spec field matches; only name, types and keys differ.
    test::DeviceSpec mouse = kb;
    mouse.name = "Logitech USB Optical Mouse";
    mouse.types = {EV_KEY, EV_REL};
    mouse.keys = {BTN_LEFT, BTN_RIGHT, BTN_MIDDLE};
    fx.add_fifo("event1", mouse);
    test::Feeder keys(fx.node("event0"));
    test::Feeder clicks(fx.node("event1"));
    start_hotkey_scanner(fx.dir());
    ASSERT_TRUE(eventually([&] { return node_open(fx.node("event0")); }));
    ASSERT_TRUE(eventually([&] { return node_open(fx.node("event1")); }));
    // Makes every listener read pass through the shared gate; while the gate is closed, a listener
    // with input waiting stays held.
    hotkey::set_read_hold_hook([] { test::read_gate().pass(); });

    const struct {
        const char* what;
        bool click;
        bool held_past_bound;
        const char* logged;
    } rows[] = {
        {"a key read late", false, false, "type: other typing came after ours"},
        {"a click read late", true, false, "type: a click came after ours"},
        {"a key not read in time", false, true,
         "type: the keyboards and pointers were not read within 500 ms"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Removing the log means find() below only sees this row's lines.
        std::filesystem::remove(home.config() / "murro.log");
        test::TypingJournal journal;
        test::ScriptedRunner runner{journal};
        std::atomic<bool> live{true};
        auto deps = test::recording_typing_deps(journal, runner, live);
        // Only the listeners held past it may meet the bound, however busy the machine.
        if (!row.held_past_bound) deps.timings.input_catch_up = std::chrono::seconds(30);
        auto backend = open_typing_backend(deps);
        ASSERT_TRUE(backend.has_value());
        ASSERT_TRUE(commit_live_line(*backend, "hello world").has_value());
        // The number of journal entries before the user's input and the erase, so the replay can
        // place "ps" between our text and whatever the erase adds.
        const size_t ours = journal.entries().size();

        // Closed before writing, so the bytes arrive but the listener stays held.
        test::read_gate().set_open(false);
        if (row.click)
            clicks.write(test::key(BTN_LEFT, 1) + test::key(BTN_LEFT, 0));
        else
            keys.write(test::key(KEY_P, 1) + test::key(KEY_P, 0) + test::key(KEY_S, 1) +
                       test::key(KEY_S, 0));
        // The erase must start only once a listener is held at the gate.
        ASSERT_TRUE(eventually([] { return test::read_gate().someone_waits(); }));
        std::thread opener;
        // Within-bound rows open the gate 50 ms into the erase, so the erase must wait for the
        // listener and then see the late input. The held row keeps the gate closed until the erase
        // has returned.
        if (!row.held_past_bound)
            opener = std::thread([] {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                test::read_gate().set_open(true);
            });
        erase_last_segment(*backend);  // "delete"
        if (opener.joinable()) opener.join();
        // Opened in every row, so the held listener goes on before the next row or teardown.
        test::read_gate().set_open(true);

        // The user's "ps" reached the field right after our text; a click typed nothing.
        test::SimulatedDocument doc("Dear Bob, ");
        const auto entries = journal.entries();
        for (size_t i = 0; i < ours; ++i) doc.apply(entries[i]);
        if (!row.click) doc.type("ps");
        // Our entries first, then the user's typing, then whatever the erase added; the expected
        // text shows the erase changed nothing.
        for (size_t i = ours; i < entries.size(); ++i) doc.apply(entries[i]);
        EXPECT_EQ(doc.text(), row.click ? "Dear Bob, hello world " : "Dear Bob, hello world ps");
        // No backspace anywhere in the journal: the erase pressed none.
        EXPECT_EQ(journal.presses(KEY_BACKSPACE), 0u);
        EXPECT_NE(home.log().find(std::string(row.logged) +
                                  " — 1 segments and the live line stay as they are, never "
                                  "erased or replaced\n"),
                  std::string::npos)
            << home.log();
        close_typing_backend(*backend);
    }
    // The hook is process-wide, so it is cleared once the rows are done.
    hotkey::set_read_hold_hook(nullptr);
}

}  // namespace
}  // namespace murro

// This must come before gtest's init, since it may restart the program. argv is passed on
// unchanged, so gtest's flags survive the restart.
int main(int argc, char** argv) {
    murro::test::run_under_evdev_shim(argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
