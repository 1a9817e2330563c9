#include "host/url_opener.h"

#include <chrono>
#include <vector>

#include "common/process.h"

namespace murro::host {
namespace {
// A launcher that hangs must not hold its caller for long.
constexpr auto kOpenerTimeout = std::chrono::seconds(15);
}  // namespace

bool open_url(const std::string& url) {
    const std::vector<std::vector<std::string>> launchers = {
        {"xdg-open", url},
        {"gio", "open", url},
        {"gnome-open", url},
        {"kde-open", "--", url},
    };
    RunOptions options;
    options.timeout = kOpenerTimeout;
    for (const auto& argv : launchers) {
        auto outcome = run_process(argv, options);
        if (outcome && outcome->success()) return true;
    }
    return false;
}

}  // namespace murro::host
