#pragma once
// ONNX Runtime, loaded at run time. The library's symbols are versioned, so linking
// against one release would refuse to start with another; instead libonnxruntime.so.1
// is opened with dlopen, looked for beside the executable, then in /usr/lib/murro, then
// on the system's library path, and asked for the API table of version kOrtApiVersion.
// A missing library fails only what needs it (the model load), never start-up.
//
// Thread safety: ort_runtime() may be called from any thread; the library is loaded
// once and never unloaded, so the table stays valid for the life of the process.
#include <string>
#include <vector>

#include <onnxruntime_c_api.h>

#include "common/error.h"

namespace murro {

inline constexpr uint32_t kOrtApiVersion = 24;
// The build's headers stop at the table this version has (see cmake/third_party.cmake).
static_assert(ORT_API_VERSION == kOrtApiVersion);

struct OrtRuntime {
    const OrtApi* api = nullptr;
    std::string library_path;  // what dlopen was given
    std::string version;       // the runtime's own version text
};

// The process's runtime; a failure is kept and returned again on later calls.
Result<const OrtRuntime*> ort_runtime();

// The places looked at, in order (for messages and tests).
std::vector<std::string> ort_library_candidates();

// Loads from exactly these candidates (tests use this to check the search order).
Result<OrtRuntime> load_ort_runtime(const std::vector<std::string>& candidates);

// Turns an OrtStatus into an error text and releases it; null means success.
Status ort_check(const OrtApi* api, OrtStatus* status);

}  // namespace murro
