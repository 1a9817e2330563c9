// The command dispatcher: exact names, argument rules and their texts, main versus
// task commands, and the bodies of the shell's own commands that need no display.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "main/dispatcher.h"
#include "main/openers.h"
#include "shell/reply.h"
#include "state/settings.h"
#include "state/token.h"
#include "support/recording_app.h"
#include "support/test_home.h"

namespace murro {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// Shared record that the reply callback fills in. The mutex guards every field because task
// commands answer from another thread. `count` lets a test check that a call was settled exactly
// once, not just that it was settled.
struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    int count = 0;
    bool ok = false;
    std::string text;
    std::thread::id thread;

    // Blocks until at least one answer has arrived or the limit passes, and returns false on
    // timeout. Tests wrap it in ASSERT so they stop before reading a text that was never set.
    bool wait(std::chrono::seconds limit = std::chrono::seconds(10)) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, limit, [&] { return count > 0; });
    }
};

// One call through the dispatcher; the answer is collected (any thread).
struct Call {
    // Held through a shared_ptr so the reply lambda can still write into it after the Call has
    // been returned and copied.
    std::shared_ptr<Answer> answer = std::make_shared<Answer>();
    // The dispatcher's own return value: whether it recognised the command name at all.
    bool handled = false;
};

// Builds an Invocation for the "overlay" window and dispatches it. The Invocation, and with it
// this side's reference to the Reply, dies when call returns. A reply nobody else kept is then
// dropped, which rejects it. Main commands have already answered by then; task commands must be
// waited on.
Call call(const Dispatcher& d, std::string cmd, json args = json::object()) {
    Call c;
    auto answer = c.answer;
    shell::Invocation inv;
    inv.cmd = std::move(cmd);
    inv.args = std::move(args);
    inv.window = "overlay";
    // Captures the Answer pointer rather than the Call, so the callback stays valid on whichever
    // thread it runs.
    inv.reply = std::make_shared<shell::Reply>([answer](bool ok, std::string text) {
        std::lock_guard lock(answer->mu);
        ++answer->count;
        answer->ok = ok;
        answer->text = std::move(text);
        answer->thread = std::this_thread::get_id();
        answer->cv.notify_all();
    });
    c.handled = d.dispatch(inv);
    return c;
}

// Each test gets its own test home and a fresh Dispatcher with every command registered. The empty
// CommandEnv means there is no app behind the commands.
class TempHome : public ::testing::Test {
  protected:
    void SetUp() override { register_all_commands(d_, CommandEnv{}); }
    test::TestHome home_;
    // Binds to home_.root(), which works only because home_ is declared, and so constructed,
    // before this member.
    const fs::path& dir_ = home_.root();
    Dispatcher d_;
};

// Three probe commands cover the three argument readers: a required flag, an optional flag and a
// list of texts. Each one returns the reader's error unchanged, so the reply text is exactly the
// reader's message.
TEST(Dispatcher, ArgumentRulesAndTheirTexts) {
    Dispatcher d;
    d.add("set_capturing", RunOn::main, [](const CommandArgs& a) -> Result<ReplyValue> {
        auto on = a.flag("on");
        if (!on) return std::unexpected(on.error());
        return json(*on);
    });
    d.add("mic_status", RunOn::main, [](const CommandArgs& a) -> Result<ReplyValue> {
        // Per the cases below, both an absent key and an explicit null read as false.
        auto force = a.optional_flag("force");
        if (!force) return std::unexpected(force.error());
        return json(*force);
    });
    d.add("model_status_multi", RunOn::main, [](const CommandArgs& a) -> Result<ReplyValue> {
        auto langs = a.text_list("langs");
        if (!langs) return std::unexpected(langs.error());
        return json(langs->size());
    });

    // One row per call: the arguments, the expected ok, and the exact reply text. Successful
    // values come back as their JSON dump, e.g. `true` gives "true" and a two-element list gives
    // "2". The `{"extra",1}` row shows that unknown keys are ignored.
    struct Case {
        const char* cmd;
        json args;
        bool ok;
        std::string text;
    } cases[] = {
        {"set_capturing", json::object(), false, "command set_capturing missing required key on"},
        {"set_capturing",
         {{"on", "yes"}},
         false,
         "invalid args `on` for command `set_capturing`: invalid type: string \"yes\", expected a "
         "boolean"},
        {"set_capturing", {{"on", true}, {"extra", 1}}, true, "true"},
        {"mic_status", json::object(), true, "false"},
        {"mic_status", {{"force", nullptr}}, true, "false"},
        {"mic_status", {{"force", true}}, true, "true"},
        {"mic_status",
         {{"force", 1}},
         false,
         "invalid args `force` for command `mic_status`: invalid type: integer `1`, expected a "
         "boolean"},
        {"model_status_multi", {{"langs", {"en", "he"}}}, true, "2"},
        {"model_status_multi",
         {{"langs", {"en", 3}}},
         false,
         "invalid args `langs` for command `model_status_multi`: invalid type: integer `3`, "
         "expected a string"},
    };
    // No wait is needed here: these commands run on main and answer before dispatch returns, so
    // count is already 1.
    for (const auto& c : cases) {
        auto r = call(d, c.cmd, c.args);
        ASSERT_TRUE(r.handled) << c.cmd;
        ASSERT_EQ(r.answer->count, 1) << c.cmd;
        EXPECT_EQ(r.answer->ok, c.ok) << c.cmd << " " << c.args.dump();
        EXPECT_EQ(r.answer->text, c.text) << c.cmd << " " << c.args.dump();
    }
}

TEST(Dispatcher, NamesMatchExactlyAndUnknownNamesAreNotAnswered) {
    Dispatcher d;
    d.add("sign_in", RunOn::main,
          [](const CommandArgs&) -> Result<ReplyValue> { return json(nullptr); });
    // A changed case, a trailing space, a prefix, the empty name and a trailing newline all miss.
    // There is no trimming or case folding.
    for (const char* name : {"Sign_in", "sign_in ", "sign_i", "", "sign_in\n"}) {
        auto r = call(d, name);
        EXPECT_FALSE(r.handled) << name;
        // Unhandled calls are left to the shell, which rejects them with the not-found
        // text; the dropped reply still settles the call exactly once.
        EXPECT_EQ(r.answer->count, 1);
        EXPECT_FALSE(r.answer->ok);
    }
    EXPECT_TRUE(call(d, "sign_in").handled);
}

TEST(Dispatcher, TaskCommandsAnswerFromTheirOwnThreadOnce) {
    Dispatcher d;
    // The delay makes the answer arrive after dispatch has returned, so the test genuinely has to
    // wait for it.
    d.add("slow", RunOn::task, [](const CommandArgs&) -> Result<ReplyValue> {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        // RawJson text is passed through untouched. An nlohmann::json object would have been
        // dumped with sorted keys as {"a":2,"b":1}.
        return RawJson{R"({"b":1,"a":2})"};
    });
    d.add("throws", RunOn::task,
          [](const CommandArgs&) -> Result<ReplyValue> { return json::parse("{"); });
    auto r = call(d, "slow");
    ASSERT_TRUE(r.handled);
    ASSERT_TRUE(r.answer->wait());
    EXPECT_TRUE(r.answer->ok);
    EXPECT_EQ(r.answer->text, R"({"b":1,"a":2})");  // raw JSON keeps its key order
    EXPECT_NE(r.answer->thread, std::this_thread::get_id());

    auto t = call(d, "throws");
    ASSERT_TRUE(t.answer->wait());
    EXPECT_FALSE(t.answer->ok);
    EXPECT_NE(t.answer->text.find("throws failed"), std::string::npos) << t.answer->text;
    // A short pause before rechecking count gives any second settlement a chance to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(t.answer->count, 1);
}

// The first resolve or reject wins and later ones are ignored. A Reply destroyed without an answer
// rejects with kDroppedReplyText.
TEST(Reply, AnsweredExactlyOnceAndDroppedRepliesReject) {
    int count = 0;
    std::string last;
    bool last_ok = true;
    {
        shell::Reply r([&](bool ok, std::string text) {
            ++count;
            last_ok = ok;
            last = text;
        });
        // Settles the reply with "1"; the reject and second resolve after it change nothing.
        r.resolve_json("1");
        r.reject("late");
        r.resolve_json("2");
    }
    EXPECT_EQ(count, 1);
    EXPECT_TRUE(last_ok);
    EXPECT_EQ(last, "1");
    {
        // Never answered, so its destructor at the end of this block is what settles it.
        shell::Reply r([&](bool ok, std::string text) {
            ++count;
            last_ok = ok;
            last = text;
        });
    }
    EXPECT_EQ(count, 2);
    EXPECT_FALSE(last_ok);
    EXPECT_EQ(last, shell::kDroppedReplyText);
}

TEST_F(TempHome, ShellCommandsWithoutADisplay) {
    auto v = call(d_, "app_version");
    // The version comes back as a JSON string, hence the quotes inside the text.
    EXPECT_EQ(v.answer->text, "\"1.0.5\"");

    auto p = call(d_, "default_tidy_prompt");
    ASSERT_TRUE(p.answer->ok);
    // The reply is JSON, so it is parsed back to the plain string before its length and opening
    // are checked.
    const std::string prompt = json::parse(p.answer->text).get<std::string>();
    EXPECT_EQ(prompt.size(), 208u);
    EXPECT_TRUE(prompt.starts_with("Rewrite this dictated speech")) << prompt;

    auto m = call(d_, "open_mic_settings");
    EXPECT_EQ(m.answer->text, "null");

    // Settings: defaults in the compact form and key order, then a round trip.
    auto g = call(d_, "get_settings");
    ASSERT_TRUE(g.answer->ok);
    // Compared byte for byte with the compact form, so key order and spacing are part of the
    // contract.
    EXPECT_EQ(g.answer->text, settings_compact_json(default_settings()));
    EXPECT_TRUE(g.answer->text.starts_with(R"({"hotkey":"DoubleCtrl","speak_language":"en")"))
        << g.answer->text;

    json changed = json::parse(g.answer->text);
    changed["speak_language"] = "he";
    // The spaces around the hotkey survive the round trip: set_settings stores the value without
    // trimming it.
    changed["hotkey"] = " Ctrl + Alt ";
    auto s = call(d_, "set_settings", {{"settings", changed}});
    ASSERT_TRUE(s.answer->ok) << s.answer->text;
    EXPECT_EQ(s.answer->text, "null");
    EXPECT_EQ(load_settings().speak_language, "he");
    EXPECT_EQ(load_settings().hotkey, " Ctrl + Alt ");

    auto missing = call(d_, "set_settings");
    EXPECT_EQ(missing.answer->text, "command set_settings missing required key settings");
    // A string where an object is required. The error carries the parser's message, which names
    // struct Settings.
    auto wrong = call(d_, "set_settings", {{"settings", "x"}});
    EXPECT_FALSE(wrong.answer->ok);
    EXPECT_TRUE(
        wrong.answer->text.starts_with("invalid args `settings` for command `set_settings`: "))
        << wrong.answer->text;
    EXPECT_NE(wrong.answer->text.find("struct Settings"), std::string::npos) << wrong.answer->text;
    // Still "he" from the earlier save: a rejected set_settings writes nothing.
    EXPECT_EQ(load_settings().speak_language, "he");  // nothing saved

    // Token: signed_in follows the token files; sign_out removes both.
    EXPECT_EQ(call(d_, "signed_in").answer->text, "false");
    ASSERT_TRUE(store_token("key-123"));
    EXPECT_EQ(call(d_, "signed_in").answer->text, "true");
    EXPECT_EQ(call(d_, "sign_out").answer->text, "null");
    EXPECT_EQ(call(d_, "signed_in").answer->text, "false");
    // sign_out removes both the token file and its backup, not just one.
    EXPECT_FALSE(fs::exists(*token_path()));
    EXPECT_FALSE(fs::exists(*token_backup_path()));
}

TEST_F(TempHome, TourClipNamesAreCleanedAndMissingClipsNamed) {
    // The expected outputs fix the cleaning exactly. None of the cleaned names keeps a slash or
    // "..", so a name cannot leave its directory.
    EXPECT_EQ(clean_clip_lang("en-US"), "enU");
    EXPECT_EQ(clean_clip_lang("../he"), "he");
    EXPECT_EQ(clean_clip_lang("ab1cd"), "abc");
    EXPECT_EQ(clean_clip_step("../x"), "x");
    // Underscores survive while the slashes and dots between the parts are dropped, giving
    // "tr_hotkeyetc".
    EXPECT_EQ(clean_clip_step("tr_hotkey/../../etc"), "tr_hotkeyetc");

    const fs::path res = dir_ / "res";
    fs::create_directories(res / "tour" / "en");
    // Clips are looked up under MURRO_RESOURCE_DIR. resolve_tour_clip returns the path even though
    // x.mp3 was never created.
    setenv("MURRO_RESOURCE_DIR", res.c_str(), 1);
    auto path = resolve_tour_clip("en", "../x");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, res / "tour/en/x.mp3");

    // The command has to be waited on, and the rejection names the full cleaned path that was
    // missing.
    auto r = call(d_, "play_tour_clip", {{"lang", "en"}, {"step", "../x"}});
    ASSERT_TRUE(r.answer->wait());
    EXPECT_FALSE(r.answer->ok);
    EXPECT_EQ(r.answer->text, "clip not found: " + (res / "tour/en/x.mp3").string());

    auto no_step = call(d_, "play_tour_clip", {{"lang", "en"}});
    ASSERT_TRUE(no_step.answer->wait());
    EXPECT_EQ(no_step.answer->text, "command play_tour_clip missing required key step");

    // Space, the UTF-8 bytes of é and '#' are percent-encoded; slashes stay as they are.
    EXPECT_EQ(file_uri("/tmp/a b/é#.mp3"), "file:///tmp/a%20b/%C3%A9%23.mp3");
    unsetenv("MURRO_RESOURCE_DIR");
}

}  // namespace
}  // namespace murro

namespace murro {
namespace {

// A RecordingApp in the CommandEnv gives the dictation commands an app to call, and lets the test
// read back what they told it.
TEST(DictationCommands, ToggleAndRunningThroughTheDispatcher) {
    test::TestHome home;
    test::RecordingApp app;
    Dispatcher d;
    CommandEnv env;
    env.app = &app;
    register_all_commands(d, env);

    auto running = call(d, "dictation_running");
    ASSERT_TRUE(running.handled);
    EXPECT_EQ(running.answer->text, "false");

    // No speech model here: the toggle answers null and tells the pages by an event.
    auto toggle = call(d, "dictation_toggle");
    // With no speech model the toggle still succeeds with null. The failure reaches the pages only
    // as the recorded dictation event.
    ASSERT_TRUE(toggle.handled);
    EXPECT_TRUE(toggle.answer->ok);
    EXPECT_EQ(toggle.answer->text, "null");
    EXPECT_EQ(
        app.dictation_payloads(),
        (std::vector<std::string>{
            R"({"state":"error","message":"Speech model isn't downloaded yet.","code":"model"})"}));

    // Saving settings while no dictation runs only saves.
    app.clear();
    // A settings object with a single key is accepted and saved.
    auto saved = call(d, "set_settings", {{"settings", {{"speak_language", "fr"}}}});
    EXPECT_EQ(saved.answer->text, "null");
    EXPECT_EQ(load_settings().speak_language, "fr");
    // With no dictation running, saving makes no call on the app at all.
    EXPECT_TRUE(app.log().empty());
}

}  // namespace
}  // namespace murro
