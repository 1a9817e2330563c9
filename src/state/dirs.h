#pragma once
// Where murro keeps its local state. Nothing is cached: every call reads the
// environment again. Without a home directory there is no configuration or data
// directory, and every file operation that needs one is skipped by its caller.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace murro {

namespace fs = std::filesystem;

// The inputs of directory resolution, injectable for tests.
struct DirEnv {
    std::optional<std::string> home;                          // $HOME
    std::optional<std::string> xdg_config_home;               // $XDG_CONFIG_HOME
    std::optional<std::string> xdg_data_home;                 // $XDG_DATA_HOME
    std::function<std::optional<std::string>()> passwd_home;  // user database lookup

    static DirEnv from_process();
};

std::optional<fs::path> home_dir(const DirEnv& env);
std::optional<fs::path> config_dir(const DirEnv& env);  // <config home>/murro
std::optional<fs::path> data_dir(const DirEnv& env);    // <data home>/murro

std::optional<fs::path> home_dir();
std::optional<fs::path> app_config_dir();
std::optional<fs::path> app_data_dir();

// Creates a directory and its missing parents (0777 before the umask). The product's
// own two directories are created 0700: they hold the log, the key and what the user
// dictated. Returns false with errno set when the directory cannot be made.
bool create_dirs(const fs::path& dir);

}  // namespace murro
