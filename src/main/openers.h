#pragma once
// Outside programs the command surface starts: the tour clip player, and the maker's
// pages (opened with host::open_url). Both go through run_process (argv only, no shell, bounded
// waits).
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

namespace murro {

// The maker's pages (build-time settings).
std::string home_page_url();
std::string wallet_page_url();
std::string support_page_url();

// The directory the tour clips and other resource files are read from: the first of
// $MURRO_RESOURCE_DIR, <executable dir>/resources, <executable dir>/../share/murro and
// the compiled-in install location that exists.
Result<std::filesystem::path> resource_dir();

// Keeps up to three ASCII letters of lang, and the ASCII letters, digits and "_" of step.
std::string clean_clip_lang(std::string_view lang);
std::string clean_clip_step(std::string_view step);

// <resource dir>/tour/<lang>/<step>.mp3 with the cleaned parts.
Result<std::filesystem::path> resolve_tour_clip(std::string_view lang, std::string_view step);

// file:// URI of an absolute path, percent-encoded.
std::string file_uri(const std::filesystem::path& path);

// Plays one clip with gst-launch-1.0 and waits for it; an error when the player cannot
// start, fails or is cut off at the bound.
Status play_clip(const std::filesystem::path& path);

}  // namespace murro
