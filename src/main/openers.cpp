/*
 * Supplies the maker's page URLs, locates the resource directory, builds tour clip paths from page
 * text and plays a clip with an outside player. The URL bases and the fallback install directory
 * are preprocessor macros that a build can override. resolve_tour_clip combines resource_dir with
 * the two cleaners; play_clip turns the path into a file URI and runs gst-launch-1.0 under a time
 * bound.
 */
#include "main/openers.h"

#include <glib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "common/process.h"
#include "common/utf8.h"
#include "shell/gobject_ptr.h"

#ifndef MURRO_HOME_URL
#define MURRO_HOME_URL "https://murro.app"
#endif
#ifndef MURRO_PORTAL_ORIGIN
#define MURRO_PORTAL_ORIGIN "https://account.murro.app"
#endif
#ifndef MURRO_INSTALL_RESOURCE_DIR
#define MURRO_INSTALL_RESOURCE_DIR "/usr/share/murro"
#endif

namespace murro {
namespace fs = std::filesystem;

namespace {
// The longest narration clip is a few seconds; this only bounds a stuck player.
constexpr auto kPlayerTimeout = std::chrono::seconds(120);
}  // namespace

std::string home_page_url() {
    return MURRO_HOME_URL;
}
std::string wallet_page_url() {
    return std::string(MURRO_PORTAL_ORIGIN) + "/wallet";
}
std::string support_page_url() {
    return std::string(MURRO_PORTAL_ORIGIN) + "/support";
}

// Candidates are tried in order; an empty MURRO_RESOURCE_DIR is skipped, and if /proc/self/exe
// cannot be read only the environment and install candidates remain.
Result<fs::path> resource_dir() {
    std::vector<fs::path> candidates;
    if (const char* env = std::getenv("MURRO_RESOURCE_DIR"); env && *env)
        candidates.emplace_back(env);
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        candidates.push_back(exe.parent_path() / "resources");
        candidates.push_back(exe.parent_path().parent_path() / "share" / "murro");
    }
    candidates.emplace_back(MURRO_INSTALL_RESOURCE_DIR);
    for (const auto& c : candidates) {
        // ec is reused, so an is_directory error simply counts as not a directory and the next
        // candidate is tried.
        if (fs::is_directory(c, ec)) return fs::absolute(c, ec);
    }
    return fail("cannot find the resource directory");
}

// Non-letters are skipped without ending the scan, and it stops at three letters: "e-n_US" gives
// "enU".
std::string clean_clip_lang(std::string_view lang) {
    std::string out;
    for (char c : lang) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) {
            out.push_back(c);
            if (out.size() == 3) break;
        }
    }
    return out;
}

// Dots and slashes are dropped, so "../tr_hotkey" becomes "tr_hotkey".
std::string clean_clip_step(std::string_view step) {
    std::string out;
    for (char c : step)
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')
            out.push_back(c);
    return out;
}

Result<fs::path> resolve_tour_clip(std::string_view lang, std::string_view step) {
    auto dir = resource_dir();
    if (!dir) return std::unexpected(dir.error());
    // Either part may be empty after cleaning, e.g. lang "12" gives tour//<step>.mp3.
    return *dir / fmt::format("tour/{}/{}.mp3", clean_clip_lang(lang), clean_clip_step(step));
}

std::string file_uri(const fs::path& path) {
    const shell::GCharsPtr<> uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    if (!uri) return "file://" + path.string();
    return uri.get();
}

Status play_clip(const fs::path& path) {
    RunOptions options;
    options.timeout = kPlayerTimeout;
    // The URI travels as one argv entry, so spaces in the path need no shell quoting.
    auto outcome =
        run_process({"gst-launch-1.0", "-q", "playbin", "uri=" + file_uri(path)}, options);
    if (!outcome)
        return fail(fmt::format("cannot start the clip player: {}", outcome.error().message));
    // This separates a player that ran and ended badly from one that could not be started at all;
    // describe_outcome says how it ended.
    if (!outcome->success())
        return fail(fmt::format("the clip player failed: {}", describe_outcome(*outcome)));
    return {};
}

}  // namespace murro
