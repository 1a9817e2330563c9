#pragma once
// The speech model store's catalogue: which files each spoken language needs, whether
// they are on disk, what is still missing, and the status the pages ask for.
//
// Nothing is cached: every answer is computed from settings.json and the file system
// at the moment of the call, so any thread may call these at any time. A download
// running at the same moment may make a file appear between two checks of one call.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murro {

namespace fs = std::filesystem;

// One file of the streaming transducer model, kept in nemotron_dir().
struct ModelFile {
    std::optional<std::string> remote_name;  // a file without one is never downloaded
    std::string local_name;
    uint32_t mb = 0;     // nominal size in MiB
    std::string sha256;  // lower-case hex; empty: not checked
};

// One whisper.cpp model file, kept in models_dir().
struct WhisperModel {
    std::string url;
    std::string file_name;
    uint64_t mb = 0;
    std::string sha256;
};

// The download locations and checksums are build settings (see src/models/CMakeLists.txt).
struct ModelCatalogue {
    std::string transducer_base_url;  // ".../<repository>/resolve/main/<folder>"
    std::array<ModelFile, 4> transducer;
    WhisperModel small;   // the Hebrew interim pass; translation into English
    WhisperModel hebrew;  // the Hebrew final pass
};

// The catalogue this build was configured with.
const ModelCatalogue& model_catalogue();

struct SpeechChoice {
    std::string language;
    bool translate = false;  // translate into English
};

struct DownloadItem {
    std::string url;
    fs::path dest;
    uint32_t mb = 0;
    std::string sha256;  // empty: not checked

    bool operator==(const DownloadItem&) const = default;
};

struct ModelStatus {
    bool installed = false;
    uint32_t pending_mb = 0;

    bool operator==(const ModelStatus&) const = default;
};

// <data directory>/models, or the relative "models" when there is no home directory.
fs::path models_dir();
fs::path nemotron_dir();
fs::path model_path(std::string_view file_name);

// From settings.json (defaults when it is missing or unreadable): translation into
// English only when speak_language is not exactly "en" and translate_to is exactly "en".
SpeechChoice speech_choice();

// "he": small then Hebrew; otherwise small when translating; otherwise none.
std::vector<WhisperModel> whisper_models_for(std::string_view language, bool translate,
                                             const ModelCatalogue& catalogue = model_catalogue());

// A file is present when its metadata can be read (links followed) and it is not empty.
bool file_present(const fs::path& path);
bool nemotron_file_present(std::string_view local_name);
bool model_file_present(std::string_view file_name);

bool nemotron_installed(const ModelCatalogue& catalogue = model_catalogue());
bool models_installed(const ModelCatalogue& catalogue = model_catalogue());

// The missing files the languages need, in catalogue order, each destination once.
std::vector<DownloadItem> download_plan(const std::vector<std::string>& langs, bool translate,
                                        const ModelCatalogue& catalogue = model_catalogue());

// Appends the item unless its destination is already planned (compared component by
// component); remembers the destination.
void push_download_item(std::vector<DownloadItem>& plan, DownloadItem item,
                        std::vector<fs::path>& planned);

// The status of the settings' choice, and of a list of languages (never translating).
ModelStatus model_status(const ModelCatalogue& catalogue = model_catalogue());
ModelStatus model_status_multi(const std::vector<std::string>& langs,
                               const ModelCatalogue& catalogue = model_catalogue());

// {"installed":false,"pendingMb":2476}
std::string model_status_json(const ModelStatus& status);

}  // namespace murro
