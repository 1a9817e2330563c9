// The model commands through the dispatcher: replies, argument errors, and a download
// task answering from its own thread after its "model-progress" event.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "main/dispatcher.h"
#include "shell/reply.h"
#include "support/models_home.h"

namespace murro {

// Declared here so the test can register the model commands on a Dispatcher of its own.
void register_models_commands(Dispatcher& d, const CommandEnv& env);

namespace {

// Holds one command's answer and the events it emitted. The mutex guards every field because a
// task may answer and emit from its own thread.
struct Call {
    std::mutex mutex;
    std::condition_variable cv;
    bool answered = false;
    bool ok = false;
    std::string text;
    std::vector<std::string> events;

    // Dispatches and waits for the answer (tasks answer from their own thread).
    void run(const std::string& cmd, nlohmann::json args) {
        Dispatcher d;
        CommandEnv env;
        // Each event is recorded as its name, a space and the payload, which the tests then
        // compare as whole strings.
        env.emit = [this](std::string_view name, std::string payload) {
            std::lock_guard lock(mutex);
            events.push_back(std::string(name) + " " + payload);
        };
        register_models_commands(d, env);
        shell::Invocation inv;
        inv.cmd = cmd;
        inv.args = std::move(args);
        inv.window = "overlay";
        inv.reply = std::make_shared<shell::Reply>([this](bool good, std::string t) {
            std::lock_guard lock(mutex);
            answered = true;
            ok = good;
            text = std::move(t);
            cv.notify_all();
        });
        // On a false dispatch or no answer within 60 seconds, the ASSERT returns from run only.
        // The caller's later checks then fail on the unset fields.
        ASSERT_TRUE(d.dispatch(inv));
        inv.reply.reset();
        std::unique_lock lock(mutex);
        // The predicate guards against spurious wake-ups and against an answer that came before
        // this wait began.
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return answered; }));
    }
};

TEST(ModelCommands, StatusReplies) {
    test::ModelsHome home;
    Call a;
    a.run("model_status", nlohmann::json::object());
    EXPECT_TRUE(a.ok);
    // A fresh home defaults to English, which needs the four transducer files, 2476 MB.
    EXPECT_EQ(a.text, R"({"installed":false,"pendingMb":2476})");

    Call b;
    b.run("model_status_multi", {{"langs", {"de", "he"}}});
    EXPECT_TRUE(b.ok);
    // "de" and "he" together need the transducer, ggml-small.bin and the Hebrew file: 2476 + 466 +
    // 834 = 3776.
    EXPECT_EQ(b.text, R"({"installed":false,"pendingMb":3776})");

    // A missing langs, a langs string and a langs array holding a number must each fail both
    // commands. The message must name langs, and no event may be emitted.
    for (const auto& bad : {nlohmann::json::object(), nlohmann::json{{"langs", "he"}},
                            nlohmann::json{{"langs", {"he", 3}}}}) {
        for (const char* cmd : {"model_status_multi", "download_model_multi"}) {
            SCOPED_TRACE(std::string(cmd) + " " + bad.dump());
            Call c;
            c.run(cmd, bad);
            EXPECT_FALSE(c.ok);
            EXPECT_NE(c.text.find("langs"), std::string::npos) << c.text;
            EXPECT_TRUE(c.events.empty());
        }
    }
}

TEST(ModelCommands, DownloadTasksAnswerNullWhenNothingIsMissing) {
    test::ModelsHome home;
    Call multi;
    multi.run("download_model_multi", {{"langs", nlohmann::json::array()}});
    EXPECT_TRUE(multi.ok) << multi.text;
    // With nothing to fetch, the task still emits one done event and answers with JSON null.
    EXPECT_EQ(multi.text, "null");
    EXPECT_EQ(multi.events, std::vector<std::string>{R"(model-progress {"pct":100,"done":true})"});

    // Hebrew needs only the two whisper files, so writing both leaves the settings' own download
    // with nothing to do.
    home.settings("he", "");
    test::write_file(home.models() / "ggml-small.bin", "s");
    test::write_file(home.models() / "ggml-ivrit-turbo.bin", "h");
    Call single;
    single.run("download_model", nlohmann::json::object());
    EXPECT_TRUE(single.ok) << single.text;
    EXPECT_EQ(single.text, "null");
    EXPECT_EQ(single.events, std::vector<std::string>{R"(model-progress {"pct":100,"done":true})"});
}

}  // namespace
}  // namespace murro
