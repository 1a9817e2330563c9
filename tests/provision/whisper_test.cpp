/*
 * Checks that whisper.cpp links and runs: its system info mentions WHISPER, and loading a missing
 * model fails by returning null.
 */
#include <gtest/gtest.h>
#include <whisper.h>

#include <string>

TEST(Whisper, LinksAndReportsItsSystemInfo) {
    const std::string info = whisper_print_system_info();
    EXPECT_NE(info.find("WHISPER"), std::string::npos) << info;
    // No model: loading fails cleanly instead of crashing.
    whisper_context_params p = whisper_context_default_params();
    p.use_gpu = false;
    p.flash_attn = false;
    EXPECT_EQ(whisper_init_from_file_with_params("/nonexistent/ggml-small.bin", p), nullptr);
}
