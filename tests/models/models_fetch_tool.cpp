// Drives the download_model_multi command of a store built against loopback URLs:
//   models_fetch [--ca-file FILE] [--status] LANG...
// Prints the status before, every "model-progress" event, the status after and the
// result, one per line; exits 0 when the download succeeded. --status prints the
// status alone.
#include <cstdio>
#include <string>
#include <vector>

#include "models/catalogue.h"
#include "models/download.h"

int main(int argc, char** argv) {
    using namespace murro;
    DownloadOptions options;
    std::vector<std::string> langs;
    bool status_only = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--ca-file" && i + 1 < argc) {
            options.http.ca_file = argv[++i];
        } else if (arg == "--status") {
            status_only = true;
        } else {
            langs.push_back(arg);
        }
    }
    std::printf("status %s\n", model_status_json(model_status_multi(langs)).c_str());
    if (status_only) return 0;
    const host::EmitFn emit = [](std::string_view event, std::string payload) {
        std::printf("%.*s %s\n", static_cast<int>(event.size()), event.data(), payload.c_str());
    };
    const auto result = download_model_multi(langs, emit, options);
    std::printf("status %s\n", model_status_json(model_status_multi(langs)).c_str());
    if (!result) {
        std::printf("error %s\n", result.error().message.c_str());
        return 1;
    }
    std::printf("ok\n");
    return 0;
}
