// Batches against the loopback service stand-in: which requests go out in which order
// with which events, the closing state, the flush's log lines and its time bound.
#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "host/tasks.h"
#include "service_stand_in.h"
#include "support/test_home.h"
#include "tidy/batches.h"

namespace murro {
namespace {

using namespace std::chrono_literals;
using test::Reply;

// Wraps an already JSON-encoded text value in the chat reply shape, so R"("Hi")" becomes
// {"data":{"messages":[{"text":"Hi"}]}}; a tidy answer is a JSON object escaped inside that
// string, as in tidy_reply below.
std::string messages(const std::string& text_json) {
    return R"({"data":{"messages":[{"text":)" + text_json + "}]}}";
}

// Events as the pages would get them, in order.
struct Events {
    // Guards list because background batches emit from their own thread while the test thread
    // takes.
    std::mutex mutex;
    std::vector<std::string> list;
    // The emitter captures this, so the Events object must outlive every hook copy that holds it;
    // each event is stored as "name payload".
    host::EmitFn fn() {
        return [this](std::string_view name, std::string payload) {
            std::lock_guard lock(mutex);
            list.push_back(std::string(name) + " " + payload);
        };
    }
    // Returns and empties the list, so each check sees only the events since the previous take.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(list, {});
    }
};

class BatchTest : public ::testing::Test {
  protected:
    void SetUp() override {
        test::clear_proxy_env();
        // The site is copied into the fixture so hooks_.site points at a member that lives as long
        // as the test.
        site_ = service_.site();
        hooks_.emit = events_.fn();
        // The hook reads recording_ at each call, so a test can flip it between flushes to change
        // the closing state from listening to idle.
        hooks_.recording = [this] { return recording_.load(); };
        hooks_.site = &site_;
    }
    std::string log_text() { return home_.log(); }

    test::TestHome home_;
    test::ServiceStandIn service_;
    ServiceSite site_;
    Events events_;
    std::atomic<bool> recording_{true};
    BatchHooks hooks_;
};

TEST_F(BatchTest, TranslateAndTidyMatrix) {
    struct Case {
        std::optional<std::string> translate_to;
        bool auto_tidy;
        std::vector<std::string> events;
        std::vector<std::string> flows;  // flow ids in request order
        std::string lang_header;         // of the tidy request
        std::string text;
        std::string tone;
    };
    // The tidy flow's reply carries clean text and a tone; the translate reply has surrounding
    // spaces that the expected text "Übersetzt." shows are trimmed.
    const std::string tidy_reply = messages(R"("{\"clean\":\"Tidy.\",\"tone\":\"calm\"}")");
    const std::string translate_reply = messages(R"("  Übersetzt. ")");
    // The tidy request's language header follows the translation target when there is one ("de")
    // and the settings' language otherwise ("fr"); with no tidy request the empty header is never
    // checked.
    const std::vector<Case> cases = {
        {"de",
         true,
         {R"(dictation {"state":"translating"})", R"(dictation {"state":"tidying"})"},
         {test::kTestTranslateFlow, test::kTestTidyFlow},
         "de",
         "Tidy.",
         "calm"},
        {"de",
         false,
         {R"(dictation {"state":"translating"})"},
         {test::kTestTranslateFlow},
         "",
         "Übersetzt.",
         ""},
        {std::nullopt,
         true,
         {R"(dictation {"state":"tidying"})"},
         {test::kTestTidyFlow},
         "fr",
         "Tidy.",
         "calm"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.translate_to.value_or("none") + (c.auto_tidy ? " tidy" : ""));
        const size_t before = service_.requests().size();
        // One scripted reply per expected request, chosen by which flow that request should name.
        std::vector<Reply> replies;
        for (const auto& flow : c.flows)
            replies.push_back(
                Reply::json(flow == test::kTestTidyFlow ? tidy_reply : translate_reply));
        service_.script("/api/v1/chat/next", replies);
        // Positional options: key "K", language "fr", an empty third field, then the translation
        // target and the auto-tidy switch.
        BatchOptions settings{"K", "fr", "", c.translate_to, c.auto_tidy};
        ServiceClient client("K", site_);
        auto r = translate_then_tidy(events_.fn(), client, "one two three", settings);
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_EQ(r->text, c.text);
        EXPECT_EQ(r->tone, c.tone);
        EXPECT_EQ(events_.take(), c.events);
        const auto sent = service_.requests();
        ASSERT_EQ(sent.size() - before, c.flows.size());
        for (size_t i = 0; i < c.flows.size(); ++i) {
            const auto& req = sent[before + i];
            EXPECT_NE(req.body.find(c.flows[i]), std::string::npos) << req.body;
            if (c.flows[i] == test::kTestTidyFlow) {
                EXPECT_EQ(req.header("x-murro-lang"), c.lang_header);
                // The tidy request of a translation rewrites the translation.
                if (c.translate_to) {
                    EXPECT_NE(req.body.find(R"("userInput":"Übersetzt.\n\n[Rewrite)"),
                              std::string::npos);
                }
            } else {
                EXPECT_NE(
                    req.body.find(R"("userInput":"Target language: de\n\nText:\none two three")"),
                    std::string::npos);
            }
        }
    }
}

// Two flushes with the same hooks: the first runs while recording and closes with listening, the
// second after recording stops and closes with idle; the second reply has no tone and is still
// applied.
TEST_F(BatchTest, FlushAppliesTheResultThenClosesWithTheRunningState) {
    service_.script("/api/v1/chat/next",
                    {Reply::json(messages(R"("{\"clean\":\"One, two.\",\"tone\":\"x\"}")")),
                     Reply::json(messages(R"("{\"clean\":\"Same.\"}")"))});
    const BatchOptions settings{"K", "en", "", std::nullopt, true};
    std::vector<std::string> applied;
    const auto apply = [&](std::string_view t) {
        applied.emplace_back(t);
        events_.fn()("applied", std::string(t));
    };
    run_flush(hooks_, settings, "one two", apply);
    EXPECT_EQ(events_.take(),
              (std::vector<std::string>{R"(dictation {"state":"tidying"})", "applied One, two.",
                                        R"(dictation {"state":"listening"})"}));
    recording_ = false;
    run_flush(hooks_, settings, "same", apply);
    EXPECT_EQ(events_.take(),
              (std::vector<std::string>{R"(dictation {"state":"tidying"})", "applied Same.",
                                        R"(dictation {"state":"idle"})"}));
}

// A translate reply whose text starts with "Error:" is treated as refused: no tidy request
// follows, the apply callback never runs, the failure is logged and no bearer token reaches the
// log.
TEST_F(BatchTest, FailedFlushLogsAndKeepsTheRawText) {
    service_.script("/api/v1/chat/next", {Reply::json(messages(R"("Error: quota exceeded")"))});
    bool applied = false;
    run_flush(hooks_, {"K", "en", "", "de", true}, "hello",
              [&](std::string_view) { applied = true; });
    EXPECT_FALSE(applied);
    EXPECT_EQ(service_.requests().size(), 1u);  // no tidy after a refused translation
    EXPECT_EQ(events_.take(), (std::vector<std::string>{R"(dictation {"state":"translating"})",
                                                        R"(dictation {"state":"listening"})"}));
    EXPECT_NE(log_text().find("] flush FAILED: translate flow returned an error reply: Error: "
                              "quota exceeded\n"),
              std::string::npos)
        << log_text();
    EXPECT_EQ(log_text().find("Bearer"), std::string::npos);
}

// Two stalled replies cover both the translate and any tidy request; the 30 s check is a loose
// ceiling around the 1.5 s flush bound.
TEST_F(BatchTest, StalledServiceEndsTheFlushWithinItsBound) {
    service_.script("/api/v1/chat/next", {Reply::stalled(), Reply::stalled()});
    hooks_.flush_bound = 1500ms;
    recording_ = false;
    const auto start = std::chrono::steady_clock::now();
    run_flush(hooks_, {"K", "en", "", "de", true}, "hello", [](std::string_view) {});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    EXPECT_EQ(events_.take(), (std::vector<std::string>{R"(dictation {"state":"translating"})",
                                                        R"(dictation {"state":"idle"})"}));
    EXPECT_NE(log_text().find("] flush FAILED: "), std::string::npos);
    service_.release_stalls();
}

// The closing event differs by outcome: tidied with the reply's tone (empty for prose) when
// delivered, listening or idle on a failed request, and idle whenever recording has stopped.
TEST_F(BatchTest, BackgroundBatchDeliversAndClosesWithTidiedOrIdle) {
    struct Case {
        bool recording;
        Reply reply;
        bool delivered;
        std::string closing;
    };
    const std::vector<Case> cases = {
        {true, Reply::json(messages(R"("{\"clean\":\"Hi.\",\"tone\":\"warm\"}")")), true,
         R"(dictation {"state":"tidied","tone":"warm"})"},
        {true, Reply::json(messages(R"("prose, not a tidy answer")")), true,
         R"(dictation {"state":"tidied","tone":""})"},
        {false, Reply::json(messages(R"("{\"clean\":\"Hi.\"}")")), true,
         R"(dictation {"state":"idle"})"},
        {true, Reply::status_only(500), false, R"(dictation {"state":"listening"})"},
        {false, Reply::status_only(500), false, R"(dictation {"state":"idle"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.closing);
        recording_ = c.recording;
        service_.script("/api/v1/chat/next", {c.reply});
        std::promise<void> done;
        std::atomic<bool> delivered{false};
        // A per-case copy of the hooks so the wrapped emitter can signal this case's promise.
        BatchHooks hooks = hooks_;
        hooks.emit = [&, emit = events_.fn()](std::string_view name, std::string payload) {
            emit(name, payload);
            // The first event other than tidying is the closing one; waiting for it is how the
            // test knows the background batch has ended.
            if (payload != R"({"state":"tidying"})") done.set_value();
        };
        start_background_batch(hooks, {"K", "en", "", std::nullopt, true}, "hi",
                               [&](std::string text) {
                                   delivered = true;
                                   EXPECT_FALSE(text.empty());
                                   // Returning false reports the result as dropped; the closing
                                   // event still follows delivery.
                                   return false;  // the session has gone: dropped
                               });
        ASSERT_EQ(done.get_future().wait_for(60s), std::future_status::ready);
        EXPECT_EQ(delivered.load(), c.delivered);
        EXPECT_EQ(events_.take(),
                  (std::vector<std::string>{R"(dictation {"state":"tidying"})", c.closing}));
    }
}

TEST_F(BatchTest, BackgroundBatchThatCannotStartStillCloses) {
    // Every task place taken (downloads, a sign-in, other batches): the batch is refused,
    // sends nothing, and ends like a failed one.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    size_t held = 0;
    while (host::spawn_task("holder", [released] { released.wait(); })) ++held;
    ASSERT_GT(held, 0u);
    for (const bool running : {true, false}) {
        recording_ = running;
        bool delivered = false;
        // A refused batch is handled before start_background_batch returns, so the events can be
        // checked at once without waiting.
        start_background_batch(hooks_, {"K", "en", "", std::nullopt, true}, "hi",
                               [&](std::string) { return delivered = true; });
        EXPECT_FALSE(delivered);
        EXPECT_EQ(events_.take(),
                  (std::vector<std::string>{running ? R"(dictation {"state":"listening"})"
                                                    : R"(dictation {"state":"idle"})"}));
    }
    // Lets the holder tasks end so later tests can start tasks again.
    release.set_value();
    EXPECT_TRUE(service_.requests().empty());
    EXPECT_NE(log_text().find("] flush FAILED: cannot start task text batch: 16 tasks are already "
                              "running\n"),
              std::string::npos)
        << log_text();
}

}  // namespace
}  // namespace murro
