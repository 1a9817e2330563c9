#include "dictation/session/session_wav.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/files.h"
#include "state/dirs.h"
#include "state/log.h"

namespace murro {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTempPrefix = ".last-session.wav.";
constexpr std::string_view kTempSuffix = ".tmp";
// The name a new file has until it is locked.
constexpr std::string_view kFreshSuffix = ".new";

// The process number in ".last-session.wav.<pid>.<serial><suffix>", as open() names its
// files; nothing for any other name.
std::optional<long long> temp_name_pid(std::string_view name, std::string_view suffix) {
    if (!name.starts_with(kTempPrefix) || !name.ends_with(suffix)) return std::nullopt;
    name.remove_prefix(kTempPrefix.size());
    name.remove_suffix(suffix.size());
    const size_t dot = name.find('.');
    if (dot == std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view s) {
        return !s.empty() && s.size() <= 18 &&
               std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!number(name.substr(0, dot)) || !number(name.substr(dot + 1))) return std::nullopt;
    long long pid = 0;
    for (char c : name.substr(0, dot)) pid = pid * 10 + (c - '0');
    return pid;
}

// A file under its first name belongs to a process that has not locked it yet, so only
// the end of that process makes it a leftover (one killed between the creation and the
// rename). A process of another user, or one we cannot tell, counts as alive.
bool process_is_gone(long long pid) {
    if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
    return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

bool is_leftover_name(std::string_view name) {
    if (temp_name_pid(name, kTempSuffix)) return true;
    const auto fresh = temp_name_pid(name, kFreshSuffix);
    return fresh && process_is_gone(*fresh);
}

// Removes one leftover when it is a regular file of ours that nobody holds. A writer's
// file has its name only once it is locked, so a live writer's file always stays.
bool remove_if_stale(int dir_fd, const std::string& name) {
    const int fd =
        ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;  // a link, gone already, or unreadable: not ours to touch
    bool removed = false;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        struct stat now {};
        // The name must still be this file (not replaced between the open and the lock).
        if (::fstatat(dir_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
            now.st_dev == st.st_dev && now.st_ino == st.st_ino) {
            removed = ::unlinkat(dir_fd, name.c_str(), 0) == 0;
        }
    }
    ::close(fd);
    return removed;
}

}  // namespace

fs::path last_session_path(const fs::path& log_file) {
    fs::path p = log_file;
    p.replace_filename("last-session.wav");
    return p;
}

std::string wav_header(uint64_t samples) {
    const auto n = static_cast<uint32_t>(std::min(samples, kWavMaxSamples));
    std::string out;
    out.reserve(44);
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto u16 = [&](uint16_t v) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8));
    };
    out += "RIFF";
    u32(36 + 2 * n);
    out += "WAVE";
    out += "fmt ";
    u32(16);
    u16(1);  // PCM
    u16(1);  // channels
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    out += "data";
    u32(2 * n);
    return out;
}

int16_t wav_sample(int16_t captured) {
    const float x = std::clamp(static_cast<float>(captured) / 32768.0f, -1.0f, 1.0f);
    return static_cast<int16_t>(std::trunc(x * 32767.0f));
}

size_t remove_stale_session_wavs(const fs::path& config_dir) {
    const int dir_fd = ::open(config_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return 0;
    DIR* dir = ::fdopendir(dir_fd);
    if (!dir) {
        ::close(dir_fd);
        return 0;
    }
    std::vector<std::string> names;
    while (const dirent* e = ::readdir(dir)) {
        if (is_leftover_name(e->d_name)) names.emplace_back(e->d_name);
    }
    size_t removed = 0;
    for (const auto& name : names) removed += remove_if_stale(::dirfd(dir), name) ? 1 : 0;
    ::closedir(dir);
    return removed;
}

SessionWav SessionWav::open(const std::optional<fs::path>& config_dir) {
    SessionWav w;
    if (!config_dir) return w;
    if (!create_dirs(*config_dir)) return w;
    if (const size_t n = remove_stale_session_wavs(*config_dir); n > 0) {
        write_log_line(
            fmt::format("debug wav: removed {} unfinished file(s) left by an earlier session", n));
    }
    w.target_ = last_session_path(*config_dir / "murro.log");
    static std::atomic<uint64_t> serial{0};
    const uint64_t n = serial.fetch_add(1) + 1;
    // A name of our own per session, never followed through a link, never reused. The
    // file is made under a name the clean-up never matches and takes that name only once
    // it is locked (the lock goes with it through the rename), so a session starting
    // meanwhile can never take it for a leftover. No live process but this one makes
    // names with this process's number, so one already there is a dead process's.
    const fs::path fresh =
        *config_dir / fmt::format("{}{}.{}{}", kTempPrefix, ::getpid(), n, kFreshSuffix);
    w.temp_ = *config_dir / fmt::format("{}{}.{}{}", kTempPrefix, ::getpid(), n, kTempSuffix);
    ::unlink(fresh.c_str());
    const int fd =
        ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return w;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(fresh.c_str(), w.temp_.c_str()) != 0) {
        ::unlink(fresh.c_str());
        ::close(fd);
        return w;
    }
    w.fd_ = fd;
    if (write_all(w.fd_, wav_header(0)) != 0) {
        ::close(w.fd_);
        w.fd_ = -1;
        ::unlink(w.temp_.c_str());
    }
    return w;
}

SessionWav::SessionWav(SessionWav&& other) noexcept {
    *this = std::move(other);
}

SessionWav& SessionWav::operator=(SessionWav&& other) noexcept {
    if (this != &other) {
        std::swap(fd_, other.fd_);
        std::swap(temp_, other.temp_);
        std::swap(target_, other.target_);
        std::swap(samples_, other.samples_);
        std::swap(capped_, other.capped_);
        std::swap(write_failed_, other.write_failed_);
    }
    return *this;
}

SessionWav::~SessionWav() {
    if (fd_ >= 0) {
        ::unlink(temp_.c_str());
        ::close(fd_);
    }
}

void SessionWav::append(std::span<const int16_t> chunk) {
    if (fd_ < 0 || write_failed_ || chunk.empty()) return;
    const uint64_t room = kWavMaxSamples - samples_;
    if (chunk.size() > room) {
        if (!capped_) {
            capped_ = true;
            write_log_line(
                "debug wav: the session is too long for one file — later audio is not kept");
        }
        chunk = chunk.first(static_cast<size_t>(room));
        if (chunk.empty()) return;
    }
    std::string bytes(chunk.size() * 2, '\0');
    for (size_t i = 0; i < chunk.size(); ++i) {
        const auto v = static_cast<uint16_t>(wav_sample(chunk[i]));
        bytes[2 * i] = static_cast<char>(v & 0xFF);
        bytes[2 * i + 1] = static_cast<char>(v >> 8);
    }
    if (const int err = write_all(fd_, bytes); err != 0) {
        // A full disk takes part of a chunk before it refuses the rest: the file is cut
        // back to the samples the header counts, so it stays whole, and it keeps the
        // audio up to here. The log says why the rest is missing.
        write_failed_ = true;
        if (::ftruncate(fd_, static_cast<off_t>(44 + 2 * samples_)) != 0) {
            // Not whole and cannot be made so: no file rather than a broken one.
            ::unlink(temp_.c_str());
            ::close(fd_);
            fd_ = -1;
        }
        write_log_line(fmt::format("debug wav: cannot write {}: {} — later audio is not kept",
                                   target_.string(), std::strerror(err)));
        return;
    }
    samples_ += chunk.size();
}

void SessionWav::finish() {
    if (fd_ < 0) return;
    const std::string header = wav_header(samples_);
    bool ok = ::pwrite(fd_, header.data(), header.size(), 0) == static_cast<ssize_t>(header.size());
    ok = ::fsync(fd_) == 0 && ok;
    // Renamed while still locked: a session starting now must not take it for a leftover.
    ok = ok && rename_durably(temp_, target_);
    if (!ok) ::unlink(temp_.c_str());
    ::close(fd_);
    fd_ = -1;
    if (!ok) return;
    write_log_line(fmt::format("debug wav: {} samples -> {}", samples_, target_.string()));
}

}  // namespace murro
