/*
 * Checks that the ONNX Runtime loader finds the bundled library beside the test binary, reports
 * its version and yields a working API table. It also checks that a list of absent candidates ends
 * in an error message, not a crash.
 */
#include <gtest/gtest.h>

#include "transducer/ort_runtime.h"

namespace murro {
namespace {

TEST(OrtRuntime, LoadsThePinnedReleaseBesideTheExecutable) {
    auto rt = ort_runtime();
    ASSERT_TRUE(rt) << rt.error().message;
    EXPECT_EQ((*rt)->version, "1.24.3");
    EXPECT_NE((*rt)->library_path.find("/bin/libonnxruntime.so.1"), std::string::npos);
    EXPECT_EQ(ort_library_candidates().front(), (*rt)->library_path);

    const OrtApi* api = (*rt)->api;
    OrtEnv* env = nullptr;
    // A real CreateEnv call shows the API table works, not just that the library opened.
    ASSERT_TRUE(ort_check(api, api->CreateEnv(ORT_LOGGING_LEVEL_WARNING, "murro-test", &env)));
    ASSERT_NE(env, nullptr);
    api->ReleaseEnv(env);
}

TEST(OrtRuntime, MissingLibraryIsAnErrorNotACrash) {
    auto r = load_ort_runtime({"/nonexistent/libonnxruntime.so.1", "libmurro-no-such-ort.so.1"});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("ONNX Runtime library not found"), std::string::npos);
}

}  // namespace
}  // namespace murro
