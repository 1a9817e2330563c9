// The catalogue over one table: settings and files on disk in, installed, pendingMb
// and the download plan out.
#include <gtest/gtest.h>

#include <unistd.h>

#include "models/catalogue.h"
#include "models/download.h"
#include "support/models_home.h"

namespace murro {
namespace {

using test::ModelsHome;

// These are the four transducer files in plan order. Every non-Hebrew row below needs all of them.
const std::vector<std::string> kTransducer = {
    "nemotron-multi/encoder.onnx", "nemotron-multi/encoder.onnx.data",
    "nemotron-multi/decoder_joint.onnx", "nemotron-multi/tokenizer.model"};

// Appends b after a. Because a is taken by value, the caller's list stays as it was.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Files relative to the models directory: "name" holds one byte, "0:name" is empty,
// "@:name" is a symbolic link to nothing.
void lay_out(const ModelsHome& home, const std::vector<std::string>& files) {
    // Each entry is written under the models directory with its prefix stripped first.
    for (const auto& f : files) {
        if (f.starts_with("0:")) {
            test::write_file(home.models() / f.substr(2), "");
        } else if (f.starts_with("@:")) {
            const auto p = home.models() / f.substr(2);
            fs::create_directories(p.parent_path());
            // The link targets a name that is never created, so the path exists as a link but
            // resolves to nothing.
            fs::create_symlink(home.root() / "nowhere", p);
        } else {
            test::write_file(home.models() / f, "x");
        }
    }
}

std::vector<std::string> relative_dests(const ModelsHome& home,
                                        const std::vector<DownloadItem>& plan) {
    std::vector<std::string> out;
    for (const auto& item : plan)
        out.push_back(item.dest.lexically_relative(home.models()).string());
    return out;
}

struct StatusCase {
    const char* what;
    std::string speak;
    std::string translate_to;
    std::vector<std::string> files;
    bool installed;
    uint32_t pending_mb;
    std::vector<std::string> plan;  // download_model's plan, relative to models/
};

TEST(ModelCatalogue, StatusAndPlanForTheSettings) {
    // pending_mb sums the sizes of the missing files, and the rows give them: encoder.onnx 41, its
    // data 2340 and tokenizer 1, so decoder_joint is 2476 - 2340 - 41 - 1 = 94. Small 466 plus
    // Hebrew 834 is 1300, and 2476 + 466 = 2942. Zero-length files and dangling links count as
    // absent, and "he" and "en" must match exactly.
    const std::vector<StatusCase> cases = {
        {"fresh, defaults", "en", "", {}, false, 2476, kTransducer},
        {"Hebrew, fresh", "he", "", {}, false, 1300, {"ggml-small.bin", "ggml-ivrit-turbo.bin"}},
        {"German into English", "de", "en", {}, false, 2942, with(kTransducer, {"ggml-small.bin"})},
        {"English into English is no translation", "en", "en", {}, false, 2476, kTransducer},
        {"EN is not en", "de", "EN", {}, false, 2476, kTransducer},
        {"' en' is not en", "de", " en", {}, false, 2476, kTransducer},
        {"He is not he", "He", "", {}, false, 2476, kTransducer},
        {"all four present", "en", "", kTransducer, true, 0, {}},
        {"Hebrew needs no transducer",
         "he",
         "",
         {"ggml-small.bin", "ggml-ivrit-turbo.bin"},
         true,
         0,
         {}},
        {"Hebrew, translate flag ignored",
         "he",
         "en",
         {"ggml-small.bin"},
         false,
         834,
         {"ggml-ivrit-turbo.bin"}},
        {"translation needs small too", "de", "en", kTransducer, false, 466, {"ggml-small.bin"}},
        {"zero-length encoder is absent",
         "en",
         "",
         {"0:nemotron-multi/encoder.onnx", "nemotron-multi/encoder.onnx.data",
          "nemotron-multi/decoder_joint.onnx", "nemotron-multi/tokenizer.model"},
         false,
         41,
         {"nemotron-multi/encoder.onnx"}},
        {"dangling link is absent",
         "en",
         "",
         {"nemotron-multi/encoder.onnx", "nemotron-multi/encoder.onnx.data",
          "nemotron-multi/decoder_joint.onnx", "@:nemotron-multi/tokenizer.model"},
         false,
         1,
         {"nemotron-multi/tokenizer.model"}},
        {"whisper files beside do not count for English",
         "en",
         "",
         {"ggml-small.bin", "ggml-ivrit-turbo.bin"},
         false,
         2476,
         kTransducer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ModelsHome home;
        // Writes the speak and translate settings that model_status, models_installed and
        // speech_choice read from this home.
        home.settings(c.speak, c.translate_to);
        lay_out(home, c.files);
        EXPECT_EQ(model_status(), (ModelStatus{c.installed, c.pending_mb}));
        EXPECT_EQ(models_installed(), c.installed);
        const SpeechChoice choice = speech_choice();
        // speech_choice passes the language text through as written, odd cases such as "He"
        // included.
        EXPECT_EQ(choice.language, c.speak);
        // The plan is built from the choice rather than the settings, so these rows also check
        // that speech_choice carries the translate flag.
        const auto plan = download_plan({choice.language}, choice.translate);
        EXPECT_EQ(relative_dests(home, plan), c.plan);
    }
}

struct MultiCase {
    std::vector<std::string> langs;
    std::vector<std::string> files;
    bool installed;
    uint32_t pending_mb;
    std::vector<std::string> plan;
};

TEST(ModelCatalogue, StatusAndPlanForLanguageLists) {
    // In a list each language adds its own files once. "de" and "he" give 2476 + 466 + 834 = 3776,
    // or 2476 + 834 = 3310 with ggml-small.bin present. A repeated "he" counts once, and an empty
    // list is installed with nothing pending.
    const std::vector<MultiCase> cases = {
        {{"de", "he"},
         {},
         false,
         3776,
         with(kTransducer, {"ggml-small.bin", "ggml-ivrit-turbo.bin"})},
        {{}, {}, true, 0, {}},
        {{"he", "he"}, {}, false, 1300, {"ggml-small.bin", "ggml-ivrit-turbo.bin"}},
        {{"he", "fr"},
         {"ggml-small.bin"},
         false,
         3310,
         with(kTransducer, {"ggml-ivrit-turbo.bin"})},
        {{"fr", "de"}, {}, false, 2476, kTransducer},  // a list never translates
        {{"he"}, {"ggml-small.bin", "ggml-ivrit-turbo.bin"}, true, 0, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.langs));
        ModelsHome home;
        // These settings name a translation that would add ggml-small.bin, and the rows show the
        // list functions ignore it.
        home.settings("de", "en");  // settings play no part
        lay_out(home, c.files);
        EXPECT_EQ(model_status_multi(c.langs), (ModelStatus{c.installed, c.pending_mb}));
        EXPECT_EQ(relative_dests(home, download_plan(c.langs, false)), c.plan);
    }
}

TEST(ModelCatalogue, PlanItemsCarryTheirLocations) {
    ModelsHome home;
    const auto& cat = model_catalogue();
    // The plan holds six items: the four transducer files, then ggml-small.bin, then the Hebrew
    // file.
    const auto plan = download_plan({"de", "he"}, false);
    ASSERT_EQ(plan.size(), 6u);
    // A build without a transducer location plans items without one (the download then
    // says so); otherwise each file sits in the location's folder.
    const auto in_folder = [&](const std::string& file) {
        return cat.transducer_base_url.empty() ? std::string()
                                               : cat.transducer_base_url + "/" + file;
    };
    EXPECT_EQ(plan[0].url, in_folder("encoder.onnx"));
    EXPECT_EQ(plan[1].url, in_folder("encoder.onnx.data"));
    EXPECT_EQ(plan[1].mb, 2340u);
    EXPECT_EQ(plan[1].dest, home.nemotron() / "encoder.onnx.data");
    EXPECT_EQ(plan[4].url, cat.small.url);
    EXPECT_EQ(plan[4].dest, home.models() / "ggml-small.bin");
    EXPECT_EQ(plan[5].url, cat.hebrew.url);
    EXPECT_EQ(plan[5].mb, 834u);
}

TEST(ModelCatalogue, PushDownloadItemComparesPathsByComponent) {
    std::vector<DownloadItem> plan;
    std::vector<fs::path> planned;
    // Each item is {url, dest, mb, sha256}. planned collects the destinations already taken, so it
    // must grow with the plan.
    push_download_item(plan, {"u1", "/m/a/b.bin", 1, ""}, planned);
    // Compared component by component, "a//b.bin" equals "a/b.bin". This item is dropped and the
    // first URL kept.
    push_download_item(plan, {"u2", "/m/a//b.bin", 2, ""}, planned);  // the same components
    push_download_item(plan, {"u3", "/m/a/c.bin", 3, ""}, planned);
    ASSERT_EQ(plan.size(), 2u);
    EXPECT_EQ(plan[0].url, "u1");
    EXPECT_EQ(plan[1].url, "u3");
    EXPECT_EQ(planned.size(), 2u);
}

TEST(ModelCatalogue, ReplyTexts) {
    EXPECT_EQ(model_status_json({false, 2476}), R"({"installed":false,"pendingMb":2476})");
    EXPECT_EQ(model_status_json({true, 0}), R"({"installed":true,"pendingMb":0})");
    EXPECT_EQ(model_progress_json({25, false, std::nullopt}), R"({"pct":25,"done":false})");
    EXPECT_EQ(model_progress_json({100, true, std::nullopt}), R"({"pct":100,"done":true})");
    // The message is escaped as a JSON string: the quote and newline get backslashes, and the byte
    // 0xff, not valid UTF-8, becomes U+FFFD. The error key appears only when an error is set.
    EXPECT_EQ(model_progress_json({7, false, "download failed: \"x\"\n\xff"}),
              "{\"pct\":7,\"done\":false,\"error\":\"download failed: \\\"x\\\"\\n\xEF\xBF\xBD\"}");
}

}  // namespace
}  // namespace murro
