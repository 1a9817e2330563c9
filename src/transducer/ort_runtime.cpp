#include "transducer/ort_runtime.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>

#include <fmt/format.h>

namespace murro {

std::vector<std::string> ort_library_candidates() {
    std::vector<std::string> out;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) out.push_back((self.parent_path() / "libonnxruntime.so.1").string());
    out.push_back("/usr/lib/murro/libonnxruntime.so.1");
    out.push_back("libonnxruntime.so.1");  // the system's search path
    return out;
}

Result<OrtRuntime> load_ort_runtime(const std::vector<std::string>& candidates) {
    std::string tried;
    for (const auto& path : candidates) {
        // A path with a slash is opened only if it exists; a bare name asks ld.so.
        // (The non-throwing check: this runs on the preload thread.)
        std::error_code ec;
        if (path.find('/') != std::string::npos && !std::filesystem::exists(path, ec)) continue;
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            tried += fmt::format("; {}: {}", path, ::dlerror());
            continue;
        }
        using GetApiBase = const OrtApiBase* (*)();
        auto get_base = reinterpret_cast<GetApiBase>(::dlsym(handle, "OrtGetApiBase"));
        if (!get_base) {
            tried += fmt::format("; {}: no OrtGetApiBase", path);
            ::dlclose(handle);
            continue;
        }
        const OrtApiBase* base = get_base();
        const OrtApi* api = base ? base->GetApi(kOrtApiVersion) : nullptr;
        if (!api) {
            tried += fmt::format("; {}: API version {} not supported (runtime {})", path,
                                 kOrtApiVersion, base ? base->GetVersionString() : "?");
            ::dlclose(handle);
            continue;
        }
        // The handle is deliberately never closed: sessions and the environment live
        // until the process ends, possibly in detached threads.
        return OrtRuntime{api, path, base->GetVersionString()};
    }
    return fail(fmt::format("ONNX Runtime library not found{}",
                            tried.empty() ? "" : " (" + tried.substr(2) + ")"));
}

Result<const OrtRuntime*> ort_runtime() {
    static std::once_flag once;
    static Result<OrtRuntime>* cell = nullptr;  // never destroyed
    std::call_once(
        once, [] { cell = new Result<OrtRuntime>(load_ort_runtime(ort_library_candidates())); });
    if (!*cell) return std::unexpected(cell->error());
    return &**cell;
}

Status ort_check(const OrtApi* api, OrtStatus* status) {
    if (!status) return {};
    std::string msg = api->GetErrorMessage(status);
    api->ReleaseStatus(status);
    return fail(std::move(msg));
}

}  // namespace murro
