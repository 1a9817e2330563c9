// Real typing into a real text field: run inside a headless sway session (see
// e2e_typing_sway.sh) with a GTK text field that has the focus and writes its text to
// the file in MURRO_FIELD_FILE. murro's own type_text runs real wtype, and its paste
// fall-back real wl-copy; wl-paste saves and checks the clipboard. Only the virtual
// keyboard is a stand-in: /dev/uinput does not exist here (and wtype's modifiers do not
// reach GTK), so key presses go to the field, which applies them through its own key
// bindings: Backspace, arrows with and without Shift, Enter, and Ctrl+V pasting the
// compositor's clipboard.
#include <fcntl.h>
#include <linux/input-event-codes.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "dictation/session/voice_commands.h"
#include "dictation/typing/typing.h"
#include "support/document_cases.h"
#include "support/files.h"
#include "support/real_field.h"

namespace murro {
namespace {

namespace fs = std::filesystem;

using test::read_field;
using test::wait_for_field;

// The stand-in for the uinput keyboard: each key press goes to the text field as a line
// on its key FIFO, and the field's answer is awaited, so keys and wtype's text arrive in
// the order the program sent them.
class FieldKeySink final : public KeySink {
  public:
    FieldKeySink() {
        const fs::path work = std::getenv("MURRO_WORK");
        // Read-write opens of a FIFO never block, even when the field is not there.
        keys_ = ::open((work / "keys.fifo").c_str(), O_RDWR | O_CLOEXEC);
        acks_ = ::open((work / "acks.fifo").c_str(), O_RDWR | O_CLOEXEC);
    }
    ~FieldKeySink() override {
        if (keys_ >= 0) ::close(keys_);
        if (acks_ >= 0) ::close(acks_);
    }
    bool write_event(const KeyEvent& e) override {
        if (e.type != EV_KEY || keys_ < 0 || acks_ < 0) return true;
        if (e.code == KEY_LEFTSHIFT) return (shift_ = e.value != 0), true;
        if (e.code == KEY_LEFTCTRL) return (ctrl_ = e.value != 0), true;
        if (e.value != 1) return true;
        const std::string line =
            std::to_string(e.code) + (shift_ ? " 1" : " 0") + (ctrl_ ? " 1\n" : " 0\n");
        if (::write(keys_, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            return false;
        // The field answers "ok\n" once it has applied the key; wait for it, bounded.
        std::string ack;
        while (ack.find('\n') == std::string::npos) {
            pollfd pfd{acks_, POLLIN, 0};
            if (::poll(&pfd, 1, 20000) <= 0) return false;
            char buf[16];
            const ssize_t n = ::read(acks_, buf, sizeof buf);
            if (n <= 0) return false;
            ack.append(buf, static_cast<size_t>(n));
        }
        return true;
    }

  private:
    int keys_ = -1;
    int acks_ = -1;
    bool shift_ = false, ctrl_ = false;
};

// Sets the field's whole text, the cursor at its end, through the key FIFO.
void preset_field(const std::string& text) {
    const std::string path = std::string(std::getenv("MURRO_FIELD_FILE")) + ".preset";
    test::write_file(path, text);
    FieldKeySink sink;
    ASSERT_TRUE(sink.write_event(KeyEvent{EV_KEY, 998, 1}));
}

TypingDeps sway_deps(std::atomic<bool>& live) {
    TypingDeps deps;
    deps.open_keyboard = []() -> Result<std::unique_ptr<KeySink>> {
        return std::make_unique<FieldKeySink>();
    };
    deps.live = &live;
    // A loaded test machine can be slow to hand the clipboard over.
    deps.timings.clipboard_timeout = std::chrono::seconds(30);
    return deps;
}

TEST(TypingUnderSway, TextArrivesAsSentThroughWtypeAndThroughThePaste) {
    std::atomic<bool> live{true};
    ASSERT_EQ(read_field(), "");

    // Whatever the user had on the clipboard before the session.
    ProcessSpec copy;
    copy.argv = {"wl-copy"};
    copy.stdin_bytes = "the user's clipboard";
    copy.timeout = std::chrono::seconds(30);
    ASSERT_TRUE(system_process_runner().run(copy).value().success());

    auto backend = open_typing_backend(sway_deps(live));
    ASSERT_TRUE(backend.has_value()) << backend.error().message;
    EXPECT_EQ(backend->saved_clipboard, std::optional<std::string>("the user's clipboard"));

    std::string want;
    const std::pair<std::string, std::string> texts[] = {
        {"plain ASCII, ok. ", "plain ASCII, ok. "},
        {"שלום עולם ", "שלום עולם "},
        {"👍🏽 café ", "👍🏽 café "},
        {"-known", "-known"},
        {" ", " "},
        {"-", "-"},
        {" tab\there", " tab here"},
    };
    for (const auto& [sent, shown] : texts) {
        type_text(*backend, sent);
        want += shown;
        ASSERT_EQ(wait_for_field(want), want) << "after typing " << sent;
    }

    // The paste fall-back: a wtype on PATH that fails, the real wl-copy, Ctrl+V.
    const std::string old_path = std::getenv("PATH");
    const fs::path failing = fs::path(std::getenv("MURRO_WORK")) / "failing-wtype";
    ::setenv("PATH", (failing.string() + ":" + old_path).c_str(), 1);
    type_text(*backend, " pasted שלום 👍🏽");
    ::setenv("PATH", old_path.c_str(), 1);
    want += " pasted שלום 👍🏽";
    ASSERT_EQ(wait_for_field(want), want);

    // Replacing earlier segments by counting characters back from the end.
    sync_live_line(*backend, "");
    backend->typed = {{"one", 1}, {"two", 2}};
    type_text(*backend, " one two ");
    want += " one two ";
    ASSERT_EQ(wait_for_field(want), want);
    backend->live_line.clear();
    const uint64_t ids[] = {1};
    replace_typed(*backend, ids, "ONE");
    want.replace(want.size() - 8, 3, "ONE");
    EXPECT_EQ(wait_for_field(want), want);

    close_typing_backend(*backend);
    ProcessSpec paste;
    paste.argv = {"wl-paste", "--no-newline"};
    paste.capture_stdout = true;
    paste.timeout = std::chrono::seconds(30);
    EXPECT_EQ(system_process_runner().run(paste).value().output, "the user's clipboard");
}

// Characters beyond U+FFFF anywhere in the case.
bool has_astral(const test::DocumentCase& c) {
    std::string all = c.before;
    for (const auto& step : c.steps) all += step.text;
    return std::any_of(all.begin(), all.end(),
                       [](char ch) { return static_cast<unsigned char>(ch) >= 0xF0; });
}

// The table the simulated document runs (typing_test), in the real GTK field or (with
// MURRO_FIELD_KIND=chromium) the Chromium one: one attempt per row, the exact field text.
TEST(TypingUnderSway, DocumentCasesInTheRealField) {
    const char* kind = std::getenv("MURRO_FIELD_KIND");
    const bool chromium = kind && std::string_view(kind) == "chromium";
    std::atomic<bool> live{true};
    const std::string old_path = std::getenv("PATH");
    const fs::path failing = fs::path(std::getenv("MURRO_WORK")) / "failing-wtype";
    for (const auto& c : test::document_cases()) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(preset_field(c.before));
        ASSERT_EQ(wait_for_field(c.before), c.before);
        auto [tx, rx] = make_channel<SegmentReplacement>();
        auto ctx =
            open_session_context(Settings{}, std::move(tx), no_text_service(), sway_deps(live));
        ASSERT_TRUE(ctx.has_value()) << ctx.error().message;
        // Chromium reads wtype's keymap entries for characters beyond U+FFFF cut to 16
        // bits (an emoji arrives as a private-use character), so those rows reach it
        // through the paste: what is checked here is what erasing leaves.
        if (c.paste || (chromium && has_astral(c)))
            ::setenv("PATH", (failing.string() + ":" + old_path).c_str(), 1);
        test::run_document_steps(*ctx, c);
        ::setenv("PATH", old_path.c_str(), 1);
        // A key after everything: the field has applied all that came before it.
        FieldKeySink().write_event(KeyEvent{EV_KEY, KEY_RESERVED, 1});
        EXPECT_EQ(read_field(), c.after);
        close_session_context(*ctx);
    }
}

}  // namespace
}  // namespace murro
