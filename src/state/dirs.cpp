/*
 * Resolves the home, configuration and data directories from a DirEnv, so tests can supply their
 * own values instead of the process environment. An XDG variable counts only when it is an
 * absolute path; otherwise the directory is home plus the usual fallback, and without a home there
 * is none at all. create_dirs walks a path one component at a time and creates the product's two
 * directories owner-only.
 */
#include "state/dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace murro {
namespace {

// Keeps "unset" (nullopt) apart from "set but empty"; callers treat both as absent.
std::optional<std::string> env_var(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
}

// Looks up the real uid's home. When sysconf gives no size the buffer starts at 16384 bytes and
// doubles on ERANGE (16384, 32768, …) until it reaches 1 MiB, after which ERANGE counts as
// failure.
std::optional<std::string> passwd_home_of_real_user() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size <= 0) size = 16384;
    std::vector<char> buf(static_cast<size_t>(size));
    passwd pw{};
    passwd* result = nullptr;
    while (true) {
        const int rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &result);
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || result == nullptr || pw.pw_dir == nullptr || pw.pw_dir[0] == '\0') {
            return std::nullopt;
        }
        return std::string(pw.pw_dir);
    }
}

std::optional<fs::path> xdg_home(const DirEnv& env, const std::optional<std::string>& var,
                                 const char* fallback) {
    // A home is required even when the XDG variable is absolute.
    auto home = home_dir(env);
    if (!home) return std::nullopt;
    // Relative values are ignored: XDG_CONFIG_HOME="cfg" with HOME=/home/u gives /home/u/.config.
    if (var && !var->empty() && (*var)[0] == '/') return fs::path(*var);
    return *home / fallback;
}

}  // namespace

DirEnv DirEnv::from_process() {
    // The passwd lookup is passed as a function, so it runs only when home_dir finds $HOME unset
    // or empty.
    return DirEnv{env_var("HOME"), env_var("XDG_CONFIG_HOME"), env_var("XDG_DATA_HOME"),
                  passwd_home_of_real_user};
}

std::optional<fs::path> home_dir(const DirEnv& env) {
    if (env.home && !env.home->empty()) return fs::path(*env.home);
    if (env.passwd_home) {
        if (auto h = env.passwd_home(); h && !h->empty()) return fs::path(*h);
    }
    return std::nullopt;
}

std::optional<fs::path> config_dir(const DirEnv& env) {
    auto base = xdg_home(env, env.xdg_config_home, ".config");
    if (!base) return std::nullopt;
    return *base / "murro";
}

std::optional<fs::path> data_dir(const DirEnv& env) {
    auto base = xdg_home(env, env.xdg_data_home, ".local/share");
    if (!base) return std::nullopt;
    return *base / "murro";
}

std::optional<fs::path> home_dir() {
    return home_dir(DirEnv::from_process());
}
std::optional<fs::path> app_config_dir() {
    return config_dir(DirEnv::from_process());
}
std::optional<fs::path> app_data_dir() {
    return data_dir(DirEnv::from_process());
}

// Only paths equal to the resolved configuration or data directory get 0700. For
// /home/u/.config/murro, a missing .config is made 0777 before the umask and murro 0700. Existing
// directories keep their modes.
bool create_dirs(const fs::path& dir) {
    const auto env = DirEnv::from_process();
    const auto cfg = config_dir(env);
    const auto data = data_dir(env);
    fs::path so_far;
    for (const auto& part : dir) {
        so_far /= part;
        // Skips the root component of an absolute path.
        if (so_far.empty() || part == "/") continue;
        struct stat st {};
        if (::stat(so_far.c_str(), &st) == 0) {
            if (!S_ISDIR(st.st_mode)) {
                errno = ENOTDIR;
                return false;
            }
            continue;
        }
        const bool private_dir = (cfg && so_far == *cfg) || (data && so_far == *data);
        // EEXIST is accepted when another process creates the same directory between the stat and
        // the mkdir.
        if (::mkdir(so_far.c_str(), private_dir ? 0700 : 0777) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

}  // namespace murro
