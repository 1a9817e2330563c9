// A compositor that stalls for longer than the keyboard's bound while a session types:
// its keys are handed on once it runs again, so they must not be typed a second time
// another way, and later commands must not erase by counts that no longer hold. Run by
// e2e_typing_load.sh in the real GTK field with MURRO_SWAY_PID naming the compositor.
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "dictation/typing.h"
#include "dictation/voice_commands.h"
#include "support/real_field.h"

namespace murro {
namespace {

using test::read_field;
using test::wait_for_field;

// The field's text once it has not changed for a second and a half.
std::string settled_field() {
    std::string last = read_field();
    for (int quiet = 0; quiet < 15;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        const std::string now = read_field();
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
    return last;
}

TEST(TypingWhenTheCompositorStalls, TextArrivesOnceAndLaterCommandsEraseOnlyWhatIsKnown) {
    const char* sway = std::getenv("MURRO_SWAY_PID");
    ASSERT_NE(sway, nullptr);
    const pid_t compositor = static_cast<pid_t>(std::atoi(sway));
    ASSERT_GT(compositor, 0);

    std::atomic<bool> live{true};
    auto [tx, rx] = make_channel<SegmentReplacement>();
    TypingDeps deps;
    deps.live = &live;
    auto ctx = create_virtual_keyboard(Settings{}, std::move(tx), no_text_service(), deps);
    ASSERT_TRUE(ctx.has_value()) << ctx.error().message;
    ASSERT_TRUE(ctx->backend.device->types_text()) << "the compositor's own keyboard is not in use";
    // The client takes up the new keyboard before anything is counted on.
    type_text(ctx->backend, "x");
    ASSERT_EQ(wait_for_field("x"), "x");
    tap_key(ctx->backend, TypingKey::backspace, 1);
    ASSERT_EQ(wait_for_field(""), "");

    (void)apply_final_text(*ctx, "before");
    ASSERT_EQ(wait_for_field("before "), "before ");

    // Stopped while a sentence with new characters is typed, for longer than the
    // keyboard waits (5 s) for its new keymap and then for its keys.
    ASSERT_EQ(::kill(compositor, SIGSTOP), 0);
    std::thread stall([compositor] {
        std::this_thread::sleep_for(std::chrono::seconds(12));
        ::kill(compositor, SIGCONT);
    });
    (void)apply_final_text(*ctx, "typed while the compositor stood still");
    stall.join();
    (void)apply_final_text(*ctx, "after");
    (void)apply_final_text(*ctx, "velmora delete");

    EXPECT_EQ(settled_field(), "before typed while the compositor stood still ");
    close_session_context(*ctx);
}

}  // namespace
}  // namespace murro
