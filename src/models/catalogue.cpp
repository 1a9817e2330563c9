/*
 * Gives the build-configured model catalogue and answers, from settings.json and the file system
 * at each call, which model files a language needs, which are missing and how much remains to
 * fetch. The transducer files are needed by every language except "he", and whisper_models_for
 * picks the whisper files. models_installed and model_status apply this to the settings' single
 * choice. download_plan and model_status_multi apply it to a list of languages, with
 * push_download_item keeping each destination once. file_present is the one test of presence.
 */
#include "models/catalogue.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "state/dirs.h"
#include "state/settings.h"

// The build settings arrive as compile definitions (src/models/CMakeLists.txt).
#ifndef MURRO_TRANSDUCER_BASE_URL
#define MURRO_TRANSDUCER_BASE_URL ""
#endif
#ifndef MURRO_WHISPER_SMALL_URL
// Each missing definition becomes an empty string. An empty whisper URL later makes the download
// report that no location was set.
#define MURRO_WHISPER_SMALL_URL ""
#endif
#ifndef MURRO_WHISPER_HEBREW_URL
#define MURRO_WHISPER_HEBREW_URL ""
#endif
#ifndef MURRO_SHA256_ENCODER_ONNX
// An empty checksum leaves that file unchecked when it is downloaded.
#define MURRO_SHA256_ENCODER_ONNX ""
#endif
#ifndef MURRO_SHA256_ENCODER_ONNX_DATA
#define MURRO_SHA256_ENCODER_ONNX_DATA ""
#endif
#ifndef MURRO_SHA256_DECODER_JOINT_ONNX
#define MURRO_SHA256_DECODER_JOINT_ONNX ""
#endif
#ifndef MURRO_SHA256_TOKENIZER_MODEL
#define MURRO_SHA256_TOKENIZER_MODEL ""
#endif
#ifndef MURRO_SHA256_GGML_SMALL
#define MURRO_SHA256_GGML_SMALL ""
#endif
#ifndef MURRO_SHA256_GGML_IVRIT_TURBO
#define MURRO_SHA256_GGML_IVRIT_TURBO ""
#endif

namespace murro {

const ModelCatalogue& model_catalogue() {
    // Built once on the first call. Sizes are nominal MiB that add up to pending_mb and to the
    // progress totals. Every transducer file here has a remote name, so each can be downloaded.
    // Their sum is 41 + 2340 + 94 + 1 = 2476.
    static const ModelCatalogue catalogue{
        MURRO_TRANSDUCER_BASE_URL,
        {{
            {"encoder.onnx", "encoder.onnx", 41, MURRO_SHA256_ENCODER_ONNX},
            {"encoder.onnx.data", "encoder.onnx.data", 2340, MURRO_SHA256_ENCODER_ONNX_DATA},
            {"decoder_joint.onnx", "decoder_joint.onnx", 94, MURRO_SHA256_DECODER_JOINT_ONNX},
            {"tokenizer.model", "tokenizer.model", 1, MURRO_SHA256_TOKENIZER_MODEL},
        }},
        {MURRO_WHISPER_SMALL_URL, "ggml-small.bin", 466, MURRO_SHA256_GGML_SMALL},
        {MURRO_WHISPER_HEBREW_URL, "ggml-ivrit-turbo.bin", 834, MURRO_SHA256_GGML_IVRIT_TURBO},
    };
    return catalogue;
}

fs::path models_dir() {
    // Without a data directory the path is relative, so it resolves against the current working
    // directory.
    if (auto data = app_data_dir()) return *data / "models";
    return fs::path("models");
}

fs::path nemotron_dir() {
    return models_dir() / "nemotron-multi";
}

fs::path model_path(std::string_view file_name) {
    return models_dir() / fs::path(file_name);
}

SpeechChoice speech_choice() {
    const Settings s = load_settings();
    // With speak_language "fr" and translate_to "en", translate is true. With "en" and "en", it is
    // false.
    return SpeechChoice{s.speak_language, s.speak_language != "en" && s.translate_to == "en"};
}

std::vector<WhisperModel> whisper_models_for(std::string_view language, bool translate,
                                             const ModelCatalogue& catalogue) {
    // Hebrew gets both files whatever translate says.
    if (language == "he") return {catalogue.small, catalogue.hebrew};
    if (translate) return {catalogue.small};
    return {};
}

bool file_present(const fs::path& path) {
    struct stat st {};
    // stat follows links, so a dangling link, an empty file or any stat error counts as absent.
    return ::stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

bool nemotron_file_present(std::string_view local_name) {
    return file_present(nemotron_dir() / fs::path(local_name));
}

bool model_file_present(std::string_view file_name) {
    return file_present(model_path(file_name));
}

bool nemotron_installed(const ModelCatalogue& catalogue) {
    for (const auto& f : catalogue.transducer) {
        if (!nemotron_file_present(f.local_name)) return false;
    }
    return true;
}

bool models_installed(const ModelCatalogue& catalogue) {
    const SpeechChoice choice = speech_choice();
    // Hebrew needs no transducer, so its absence is ignored there.
    if (choice.language != "he" && !nemotron_installed(catalogue)) return false;
    for (const auto& w : whisper_models_for(choice.language, choice.translate, catalogue)) {
        if (!model_file_present(w.file_name)) return false;
    }
    return true;
}

void push_download_item(std::vector<DownloadItem>& plan, DownloadItem item,
                        std::vector<fs::path>& planned) {
    for (const auto& p : planned) {
        // For example, langs {"he", "fr"} with translate true both ask for ggml-small.bin, and the
        // second request is dropped here.
        if (p == item.dest) return;
    }
    planned.push_back(item.dest);
    plan.push_back(std::move(item));
}

std::vector<DownloadItem> download_plan(const std::vector<std::string>& langs, bool translate,
                                        const ModelCatalogue& catalogue) {
    std::vector<DownloadItem> plan;
    std::vector<fs::path> planned;
    bool any_transducer = false;
    // The transducer is planned once if any listed language is not "he". An empty list plans
    // nothing.
    for (const auto& lang : langs) any_transducer = any_transducer || lang != "he";
    if (any_transducer) {
        const fs::path dir = nemotron_dir();
        for (const auto& f : catalogue.transducer) {
            // Files already present are skipped, so a call after an interrupted download plans
            // only the rest.
            if (!f.remote_name || nemotron_file_present(f.local_name)) continue;
            // No location at build time leaves the item's URL empty, so the download
            // says so instead of asking for a bare "/<name>".
            std::string url = catalogue.transducer_base_url.empty()
                                  ? std::string()
                                  : catalogue.transducer_base_url + "/" + *f.remote_name;
            push_download_item(
                plan, DownloadItem{std::move(url), dir / f.local_name, f.mb, f.sha256}, planned);
        }
    }
    for (const auto& lang : langs) {
        for (const auto& w : whisper_models_for(lang, translate, catalogue)) {
            if (model_file_present(w.file_name)) continue;
            push_download_item(
                plan,
                DownloadItem{w.url, model_path(w.file_name), static_cast<uint32_t>(w.mb), w.sha256},
                planned);
        }
    }
    return plan;
}

ModelStatus model_status(const ModelCatalogue& catalogue) {
    ModelStatus status;
    status.installed = models_installed(catalogue);
    // Sums wrap at 32 bits, as the reply's field is 32 bits wide.
    uint32_t pending = 0;
    const SpeechChoice choice = speech_choice();
    if (choice.language != "he") {
        for (const auto& f : catalogue.transducer) {
            // With nothing on disk, "en" without translation gives 2476 pending, and "he" gives
            // 466 + 834 = 1300.
            if (!nemotron_file_present(f.local_name)) pending += f.mb;
        }
    }
    for (const auto& w : whisper_models_for(choice.language, choice.translate, catalogue)) {
        if (!model_file_present(w.file_name)) pending += static_cast<uint32_t>(w.mb);
    }
    status.pending_mb = pending;
    return status;
}

ModelStatus model_status_multi(const std::vector<std::string>& langs,
                               const ModelCatalogue& catalogue) {
    // translate is always false, so for non-Hebrew languages no whisper file is ever counted here.
    const auto plan = download_plan(langs, false, catalogue);
    uint32_t pending = 0;
    for (const auto& item : plan) pending += item.mb;
    // Installed means nothing is missing for any listed language. An empty list is installed with
    // 0 pending.
    return ModelStatus{plan.empty(), pending};
}

std::string model_status_json(const ModelStatus& status) {
    // Produces, for example, {"installed":true,"pendingMb":0}.
    return fmt::format(R"({{"installed":{},"pendingMb":{}}})", status.installed ? "true" : "false",
                       status.pending_mb);
}

}  // namespace murro
