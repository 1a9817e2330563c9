// The chat request texts and the readers of the service's replies, as tables.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tidy/replies.h"

namespace murro {
namespace {

using ojson = nlohmann::ordered_json;

// The built-in prompt is pinned by its byte length and both ends. The chat body always carries an
// empty state member beside the flow id and the escaped user input.
TEST(RequestTexts, BodiesAndInputsAreByteExact) {
    EXPECT_EQ(default_tidy_prompt().size(), 208u);
    EXPECT_TRUE(default_tidy_prompt().starts_with("Rewrite this dictated speech as clean"));
    EXPECT_TRUE(
        default_tidy_prompt().ends_with("Don't translate, add, answer, or over-formalise."));

    EXPECT_EQ(
        chat_request_body("F", "a \"b\"\n\\ \x01 é / <"),
        "{\"flowId\":\"F\",\"state\":\"\",\"userInput\":\"a \\\"b\\\"\\n\\\\ \\u0001 é / <\"}");
    // Dictated text cut mid-character still makes a body.
    EXPECT_EQ(chat_request_body("F", "ok \xc3"),
              "{\"flowId\":\"F\",\"state\":\"\",\"userInput\":\"ok \xef\xbf\xbd\"}");

    struct Case {
        const char* prompt;
        const char* instruction;  // null: the built-in one
    };
    // A blank prompt falls back to the built-in instruction, including ideographic space mixed
    // with newline and tab. So does the lone invalid byte 0xff. A real prompt is trimmed of its
    // outer spaces. The dictated text keeps its inner double space untouched.
    for (const Case& c : {Case{"", nullptr}, Case{"   ", nullptr}, Case{"\u3000\n\t", nullptr},
                          Case{"  make it formal  ", "make it formal"}, Case{"\xff", nullptr}}) {
        // The expected instruction is the trimmed custom one, or else the default. It is wrapped
        // after a blank line in the bracketed rewrite label.
        const std::string want = c.instruction ? c.instruction : std::string(default_tidy_prompt());
        EXPECT_EQ(tidy_user_input("hello  world", c.prompt),
                  "hello  world\n\n[Rewrite instruction: " + want + "]")
            << c.prompt;
    }
    // The translate input puts the language code and the text under fixed labels, separated by a
    // blank line and a newline.
    EXPECT_EQ(translate_user_input("de", "hallo welt"), "Target language: de\n\nText:\nhallo welt");
}

// Messages are scanned from the newest. Non-objects are skipped. In each message the first member
// present decides, and text is checked before content whatever their order in the object. So a
// non-string or null there sends the scan on to an older message. A non-array gives nullopt.
TEST(ReplyTextField, NewestMessageWithAStringWins) {
    struct Case {
        const char* messages;
        std::optional<std::string> text;
    };
    const Case cases[] = {
        {R"([{"text":"A"},{"content":"B"}])", "B"},
        {R"([{"text":"A"},{"text":5,"content":"B"}])", "A"},  // first present member decides
        {R"([{"message":"M"},{"content":null}])", "M"},
        {R"([{"text":"A"},"string",7,null,[]])", "A"},
        {R"([{"role":"user"}])", std::nullopt},
        {R"([])", std::nullopt},
        {R"([{"content":"C","text":"T"}])", "T"},
        {R"({"text":"not an array"})", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(reply_text_field(ojson::parse(c.messages)), c.text) << c.messages;

    // The text is dug out of data.messages. Any missing or wrongly typed level on the way gives
    // nullopt rather than an error.
    EXPECT_EQ(flow_reply_text(ojson::parse(R"({"data":{"messages":[{"text":"x"}]}})")), "x");
    for (const char* reply : {R"({})", R"({"data":{}})", R"({"data":{"messages":{}}})",
                              R"({"data":[]})", R"([1])", R"("x")"})
        EXPECT_EQ(flow_reply_text(ojson::parse(reply)), std::nullopt) << reply;
}

// Accepted forms are an object with a string clean and an optional string tone, or an array of one
// or two strings. Plain JSON whitespace may surround them, but a byte-order mark or form feed may
// not. Duplicate top-level keys are refused, while duplicates inside other members are ignored.
TEST(ParseTidied, AcceptedFormsAndFailures) {
    struct Case {
        const char* text;
        bool ok;
        const char* clean = "";
        const char* tone = "";
    };
    const Case cases[] = {
        {R"({"clean":"Hello there.","tone":"friendly"})", true, "Hello there.", "friendly"},
        {R"({"clean":"Hello there."})", true, "Hello there.", ""},
        {" \t\r\n{\"tone\":\"x\",\"clean\":\"c\",\"other\":{\"a\":1,\"a\":2}}\n ", true, "c", "x"},
        {R"(["Hello there."])", true, "Hello there.", ""},
        {R"(["c","t"])", true, "c", "t"},
        {R"(["c","t","u"])", false},
        {R"([])", false},
        {R"([1])", false},
        {R"({"clean":"c","tone":null})", false},
        {R"({"clean":null})", false},
        {R"({"tone":"t"})", false},
        {R"({"clean":"a","clean":"b"})", false},
        {R"({"clean":"a","tone":"x","tone":"y"})", false},
        {R"({"clean":"a"} x)", false},
        {R"("just text")", false},
        {"Hello there, this is prose.", false},
        {"\xef\xbb\xbf{\"clean\":\"c\"}", false},
        {"\f{\"clean\":\"c\"}", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto t = parse_tidied(c.text);
        ASSERT_EQ(t.has_value(), c.ok) << (t ? t->clean : t.error().message);
        if (c.ok) {
            EXPECT_EQ(t->clean, c.clean);
            EXPECT_EQ(t->tone, c.tone);
        }
    }
    // The error for a repeated key names the field in backticks.
    EXPECT_EQ(parse_tidied(R"({"clean":"a","clean":"b"})").error().message,
              "duplicate field `clean`");
    // Nesting up to 256 levels is read; deeper is refused, also far deeper.
    const auto nested = [](size_t depth) {
        // One object level plus depth-1 arrays gives depth levels in all. For example, nested(256)
        // is the object and 255 brackets, so exactly 256 levels.
        return R"({"clean":"c","x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') +
               "}";
    };
    EXPECT_TRUE(parse_tidied(nested(256)));
    EXPECT_EQ(parse_tidied(nested(257)).error().message, "nested deeper than 256 levels");
    // A million levels must come back as a refusal as well, not just the one-past-the-limit case.
    EXPECT_FALSE(parse_tidied(nested(1000000)));
}

// The child process measures its own peak resident size from the fork. It exits 0 only when the
// reply is refused and the peak grew by under 64 * 1024. On Linux ru_maxrss counts kilobytes, so
// the limit is 64 MiB, sixteen times the 4 MiB input.
TEST(ParseTidied, DeepNestingIsRefusedWithoutBuildingIt) {
    // A reply at the body limit (4 MiB) that is nothing but nesting must cost a few times
    // its size, not a hundred. Measured in a child, whose peak starts where it forks.
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the thread checker's shadow of every byte touched counts in the peak";
#endif
    // 2 << 20 gives 2 MiB of opening and 2 MiB of closing brackets, 4 MiB together.
    const std::string deep = std::string(2 << 20, '[') + std::string(2 << 20, ']');
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports only through its exit code. _exit skips atexit handlers, so the test
    // framework's teardown does not run twice.
    if (child == 0) {
        rusage before{}, after{};
        ::getrusage(RUSAGE_SELF, &before);
        const bool refused = !parse_tidied(deep);
        ::getrusage(RUSAGE_SELF, &after);
        ::_exit(refused && after.ru_maxrss - before.ru_maxrss < 64 * 1024 ? 0 : 1);
    }
    // The parent passes only on a normal exit with status 0. A crash or kill in the child shows up
    // as a non-exited status.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

// A refusal is an empty or whitespace-only text, including U+3000. It is also "error:" or "sorry -
// i don't have information" after leading whitespace, case-insensitively. The dash may be a hyphen
// or an em dash, but only an ASCII apostrophe counts. The prefix must start the text.
TEST(IsRefusal, PrefixesAtTheStartOnly) {
    struct Case {
        std::string text;
        bool refusal;
    };
    const Case cases[] = {
        {"", true},
        {" \n\u3000 ", true},
        {"Error: quota exceeded", true},
        {"ERROR: quota", true},
        {"  error:", true},
        {"The error: none", false},
        {"Error - no colon", false},
        {"Sorry \u2014 I don't have information about that", true},
        {"  Sorry - I don't have information about that", true},
        {"SORRY - I DON'T HAVE INFORMATION", true},
        {"Sorry, I don't have information", false},
        {"Sorry \u2014 I don\u2019t have information", false},  // typographic apostrophe
        {"Ошибка: error:", false},
        {"Hello there.", false},
        // The prefix must fit in the first 64 characters; a long text still matches.
        {"error:" + std::string(500, 'x'), true},
    };
    for (const auto& c : cases) EXPECT_EQ(is_refusal(c.text), c.refusal) << c.text;
    // The fixed error prefix is kept even when the reply is empty, so the message is never blank.
    EXPECT_EQ(translate_reply_error("").message, "translate flow returned an error reply: ");
    EXPECT_EQ(translate_reply_error("Error: quota exceeded").message,
              "translate flow returned an error reply: Error: quota exceeded");
}

}  // namespace
}  // namespace murro
