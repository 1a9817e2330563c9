#pragma once
// Stand-in event devices for the real scan and listener code: nodes (FIFOs or files)
// named event0, event1, ... in a temporary directory, described to the evdev shim by
// side files in "<dir>.side", and a feeder that writes 24-byte input_event records.
// Test programs using it call run_under_evdev_shim() first thing in main().
#include <dlfcn.h>
#include <fcntl.h>
#include <linux/input.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/gate.h"

namespace murro::test {

// Restarts the program with the shim preloaded (once), so the stand-in nodes answer.
inline void run_under_evdev_shim(char** argv) {
    if (::getenv("MURRO_EVDEV_SHIM_LOADED")) {
        if (!::dlsym(RTLD_DEFAULT, "murro_evdev_shim_active")) {
            std::fprintf(stderr, "evdev shim not loaded\n");
            std::exit(1);
        }
        return;
    }
    std::string preload = MURRO_EVDEV_SHIM;
    if (const char* old = ::getenv("LD_PRELOAD"); old && *old) preload += std::string(":") + old;
    ::setenv("LD_PRELOAD", preload.c_str(), 1);
    ::setenv("MURRO_EVDEV_SHIM_LOADED", "1", 1);
    // AddressSanitizer wants to come first; the shim only forwards to it.
    std::string asan = ::getenv("ASAN_OPTIONS") ? ::getenv("ASAN_OPTIONS") : "";
    ::setenv("ASAN_OPTIONS", (asan + ":verify_asan_link_order=0").c_str(), 1);
    ::execv("/proc/self/exe", argv);
    std::perror("execv");
    std::exit(1);
}

struct DeviceSpec {
    std::string name;  // empty with has_name false: no name at all
    bool has_name = true;
    std::vector<int> types = {EV_KEY, EV_MSC, EV_LED, EV_REP};
    std::vector<int> keys;   // key codes the device has
    std::vector<int> state;  // keys held now
    std::vector<int> props;  // input properties (INPUT_PROP_*)
    std::string fail;        // queries that fail, comma-separated
    bool rw_denied = true;   // read-only, so closing the feeder ends the stream
    bool readable = true;    // false: not to be opened at all, as without the input group
};

// Every key of a full keyboard up to F12 (Enter among them).
inline std::vector<int> keyboard_keys() {
    std::vector<int> k;
    for (int c = 1; c <= 88; ++c) k.push_back(c);
    for (int c : {97, 100, 105, 106, 125, 126}) k.push_back(c);
    return k;
}

inline std::string join(const std::vector<int>& v) {
    std::string s;
    for (int x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
    return s;
}

class EvdevDir {
  public:
    EvdevDir() {
        char tmpl[] = "/tmp/murro-evdev-XXXXXX";
        dir_ = ::mkdtemp(tmpl);
        side_ = dir_.string() + ".side";
        std::filesystem::create_directory(side_);
    }
    ~EvdevDir() {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
        std::filesystem::remove_all(side_, ec);
    }
    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path node(const std::string& file) const { return dir_ / file; }

    // A FIFO node: the stream of a live device.
    void add_fifo(const std::string& file, const DeviceSpec& spec) {
        describe(file, spec);
        ::mkfifo(node(file).c_str(), 0600);
    }
    // A plain file node: a device whose stream ends after these bytes.
    void add_file(const std::string& file, const DeviceSpec& spec, const std::string& bytes = "") {
        describe(file, spec);
        std::ofstream(node(file), std::ios::binary) << bytes;
    }
    void describe(const std::string& file, const DeviceSpec& spec) {
        std::string text;
        if (spec.has_name) text += "name=" + spec.name + "\n";
        text += "types=" + join(spec.types) + "\n";
        text += "keys=" + join(spec.keys) + "\n";
        text += "state=" + join(spec.state) + "\n";
        if (!spec.props.empty()) text += "props=" + join(spec.props) + "\n";
        if (!spec.fail.empty()) text += "fail=" + spec.fail + "\n";
        if (spec.rw_denied) text += "rw=0\n";
        if (!spec.readable) text += "read=0\n";
        // Replaced in one step: the shim may be reading it on another thread.
        const auto tmp = side_ / (file + ".tmp");
        std::ofstream(tmp) << text;
        std::filesystem::rename(tmp, side_ / file);
    }

  private:
    std::filesystem::path dir_, side_;
};

// `at`: the kernel's time of the event.
inline std::string record(uint16_t type, uint16_t code, int32_t value,
                          std::chrono::microseconds at = {}) {
    input_event ev{};
    ev.input_event_sec = static_cast<decltype(ev.input_event_sec)>(at.count() / 1'000'000);
    ev.input_event_usec = static_cast<decltype(ev.input_event_usec)>(at.count() % 1'000'000);
    ev.type = type;
    ev.code = code;
    ev.value = value;
    return std::string(reinterpret_cast<const char*>(&ev), sizeof ev);
}
inline std::string key(uint16_t code, int32_t value, std::chrono::microseconds at = {}) {
    return record(EV_KEY, code, value, at) + record(EV_SYN, SYN_REPORT, 0, at);
}

// The writing end of a FIFO node, opened before the scan so the node has a writer;
// closing it is the device going away.
class Feeder {
  public:
    explicit Feeder(const std::filesystem::path& fifo)
        // Straight to the kernel, past the shim's refusal of read-write opens.
        : fd_(static_cast<int>(::syscall(SYS_openat, AT_FDCWD, fifo.c_str(), O_RDWR | O_CLOEXEC))) {
    }
    Feeder(Feeder&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    Feeder& operator=(Feeder&& o) noexcept {
        if (this != &o) {
            close();
            fd_ = std::exchange(o.fd_, -1);
        }
        return *this;
    }
    ~Feeder() { close(); }
    bool write(const std::string& bytes) {
        return ::write(fd_, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    }
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// A FIFO node that appears with its writer already open, as a keyboard plugged in while
// the program watches: made under another name and moved into place.
inline Feeder plug_fifo(EvdevDir& fx, const std::string& file, const DeviceSpec& spec) {
    fx.describe(file, spec);
    const auto making = fx.node("making-" + file);
    ::mkfifo(making.c_str(), 0600);
    Feeder feeder(making);
    std::filesystem::rename(making, fx.node(file));
    return feeder;
}

// Polls until pred holds; generous, since a loaded CI machine can be slow.
inline bool eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

}  // namespace murro::test
