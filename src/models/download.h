#pragma once
// Model downloads with progress. The files of a plan are fetched one after another,
// each streamed into "<name>.part" beside its destination and renamed into place only
// when the whole body arrived, was written, flushed to disk and (where the build gives
// one) matched its SHA-256. A partial file whose write fails (a full disk, a quota) is
// removed at once and the log says so. Progress goes out as "model-progress" events through a
// plain callback, so this code knows nothing of windows or the main loop.
//
// Every function here blocks its thread for the whole download: run it as a task,
// never on the main thread. Downloads are serialised process-wide: a second
// download_model or download_model_multi waits for the first and then plans only
// what is still missing, so two never write the same ".part" file.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http.h"
#include "host/events.h"
#include "models/catalogue.h"

namespace murro {

// Sends an event to every window; a failure to deliver is the callback's own business.

inline constexpr std::string_view kModelProgressEvent = "model-progress";

struct ModelProgress {
    uint32_t pct = 0;  // of the plan's nominal bytes
    bool done = false;
    std::optional<std::string> error;

    bool operator==(const ModelProgress&) const = default;
};

// {"pct":25,"done":false} or {"pct":0,"done":false,"error":"download failed: ..."}
std::string model_progress_json(const ModelProgress& progress);
void emit_model_progress(const host::EmitFn& emit, const ModelProgress& progress);

struct DownloadOptions {
    HttpOptions http;
    // Makes the one transport a download call uses; empty: an HttpClient over http.
    std::function<std::unique_ptr<HttpTransport>(const HttpOptions&)> make_transport;
};

// Fetches the plan in order; the first failure ends the call with its text.
Status download_model_files(const host::EmitFn& emit, const std::vector<DownloadItem>& plan,
                            const DownloadOptions& options = {});

// The download_model command: the files the settings' choice needs.
Status download_model(const host::EmitFn& emit, const DownloadOptions& options = {},
                      const ModelCatalogue& catalogue = model_catalogue());

// The download_model_multi command: the files the languages need (never translating).
Status download_model_multi(const std::vector<std::string>& langs, const host::EmitFn& emit,
                            const DownloadOptions& options = {},
                            const ModelCatalogue& catalogue = model_catalogue());

}  // namespace murro
