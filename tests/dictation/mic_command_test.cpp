// The mic_status command through the dispatcher, probing with the real default: this
// executable run again with --mic-probe (handled by main below, as the program does).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "dictation/audio/probe.h"
#include "main/dispatcher.h"
#include "shell/reply.h"
#include "support/alsa_home.h"

namespace murro {

void register_mic_commands(Dispatcher& d, const CommandEnv& env);

namespace {

struct Answer {
    bool handled = false;
    bool ok = false;
    std::string text;
};

Answer call(nlohmann::json args) {
    Dispatcher d;
    register_mic_commands(d, CommandEnv{});
    Answer a;
    shell::Invocation inv;
    inv.cmd = "mic_status";
    inv.args = std::move(args);
    inv.window = "overlay";
    inv.reply = std::make_shared<shell::Reply>([&a](bool ok, std::string text) {
        a.ok = ok;
        a.text = std::move(text);
    });
    a.handled = d.dispatch(inv);
    return a;
}

TEST(MicStatusCommand, ProbesTheRealDeviceAndLogsTheOutcome) {
    test::AlsaHome home;  // no configuration: no input device
    auto a = call({{"force", true}});
    ASSERT_TRUE(a.handled);
    ASSERT_TRUE(a.ok) << a.text;
    EXPECT_EQ(a.text, R"({"ok":false,"denied":false})");
    EXPECT_NE(home.log().find("mic: cannot open the microphone — no input device\n"),
              std::string::npos);

    home.use_plugin("pace false");
    a = call({{"force", nullptr}});  // null counts as false: the cached answer is still fresh
    EXPECT_EQ(a.text, R"({"ok":false,"denied":false})");
    a = call({{"force", true}});
    EXPECT_EQ(a.text, R"({"ok":true,"denied":false})");
    EXPECT_NE(home.log().find("mic: available\n"), std::string::npos);
}

TEST(MicStatusCommand, ForceMustBeAFlag) {
    auto a = call({{"force", "yes"}});
    ASSERT_TRUE(a.handled);
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.text.rfind("invalid args `force` for command `mic_status`: ", 0), 0u) << a.text;
}

}  // namespace
}  // namespace murro

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--mic-probe") == 0) {
            auto st = murro::mic_probe_child();
            if (st) return 0;
            std::printf("%s\n", st.error().message.c_str());
            return 2;
        }
    }
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
