// Downloads a 1 GiB file from a loopback HTTPS server with our downloader and with the
// curl command line, alternately, and prints the throughput ratio (goal: >= 0.95), the
// number of progress events and the downloader's peak resident memory.
//   models_download_bench [--size-mb N] [--rounds N] [--dir DIR]
// DIR (default /var/tmp, on the disk) receives the files. The goal holds on a disk: our
// downloader's data is on the disk when it returns, curl's is still in the page cache.
// On tmpfs (--dir /dev/shm) the disk takes no part and the race is the network's alone.
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "common/process.h"
#include "models/download.h"
#include "support/http_test_server.h"

namespace {

using Clock = std::chrono::steady_clock;

// Reads one field of /proc/self/status in KiB. The line must start with key, and atol skips the
// spaces after it and stops at the unit, so "VmRSS:    5120 kB" gives 5120. A missing field gives
// -1.
long status_kb(const char* key) {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
    }
    return -1;
}

// True only when statfs succeeds and reports the tmpfs magic, so a directory that cannot be
// examined is reported as disk.
bool on_tmpfs(const std::string& dir) {
    struct statfs st {};
    return ::statfs(dir.c_str(), &st) == 0 && st.f_type == TMPFS_MAGIC;
}

// Writing 5 to clear_refs resets the VmHWM peak to the current resident size, so the VmHWM read
// afterwards covers only what follows the reset.
void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

}  // namespace

int main(int argc, char** argv) {
    using namespace murro;
    size_t size_mb = 1024;
    int rounds = 3;
    std::string dir = "/var/tmp";
    // Flags are read as flag-value pairs. An unknown flag is skipped together with the word after
    // it, and a last flag without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--size-mb") size_mb = std::strtoul(argv[i + 1], nullptr, 10);
        if (a == "--rounds") rounds = std::atoi(argv[i + 1]);
        if (a == "--dir") dir = argv[i + 1];
    }
    test::clear_proxy_env();
    test::TempDir certs;
    const auto ca = test::make_test_ca(certs.path());
    // The per-process name keeps concurrent runs in the same DIR apart. The XDG variables below
    // point the downloader's data and configuration into this directory, which is deleted at the
    // end.
    const fs::path work = fs::path(dir) / fmt::format("murro-bench-{}", ::getpid());
    fs::create_directories(work);
    ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (work / "config").c_str(), 1);

    // Megabytes become bytes by a 20-bit shift: the default 1024 gives 1073741824 bytes, the size
    // both downloads must reach.
    const uint64_t size = static_cast<uint64_t>(size_mb) << 20;
    const std::string block = test::pattern_bytes(1 << 20);
    test::LoopbackServer server(&ca);
    server.server().Get("/model.bin", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(size, "application/octet-stream",
                                 [&](size_t offset, size_t length, httplib::DataSink& sink) {
                                     // The 1 MiB block repeats through the file. Each call writes
                                     // from the offset's place in the block up to the block's end
                                     // at most, so at offset 1.5 MiB it starts half-way in and
                                     // writes no more than 0.5 MiB; the server asks again for the
                                     // rest.
                                     const size_t at = offset % block.size();
                                     sink.write(block.data() + at,
                                                std::min(length, block.size() - at));
                                     return true;
                                 });
    });
    server.start();
    const std::string url = server.base() + "/model.bin";

    double best_curl = 1e99, best_ours = 1e99;
    size_t events = 0;
    long peak_kb = 0;
    // Each round runs curl and then our downloader, checks each output's size and deletes it, so
    // no download finds a file already in place. Only each side's fastest round enters the ratio.
    for (int r = 0; r < rounds; ++r) {
        const fs::path curl_out = work / "curl.bin";
        auto t0 = Clock::now();
        RunOptions ro;
        ro.timeout = std::chrono::minutes(10);
        ro.inherit_stderr = true;
        auto c = run_process(
            {"curl", "-sS", "--cacert", ca.ca_pem.string(), "-o", curl_out.string(), url}, ro);
        const double curl_s = std::chrono::duration<double>(Clock::now() - t0).count();
        if (!c || !c->success() || fs::file_size(curl_out) != size) {
            std::fprintf(stderr, "curl failed\n");
            return 1;
        }
        fs::remove(curl_out);

        const fs::path dest = work / "models" / "model.bin";
        size_t n = 0;
        const host::EmitFn emit = [&](std::string_view, std::string) { ++n; };
        DownloadOptions opts;
        opts.http.ca_file = ca.ca_pem.string();
        // The peak is reset and the baseline read right before the download, so hwm - rss_before
        // is the growth during this download alone.
        reset_peak_rss();
        const long rss_before = status_kb("VmRSS:");
        t0 = Clock::now();
        auto ok =
            download_model_files(emit, {{url, dest, static_cast<uint32_t>(size_mb), ""}}, opts);
        const double ours_s = std::chrono::duration<double>(Clock::now() - t0).count();
        const long hwm = status_kb("VmHWM:");
        if (!ok || fs::file_size(dest) != size) {
            std::fprintf(stderr, "download failed: %s\n",
                         ok ? "wrong size" : ok.error().message.c_str());
            return 1;
        }
        fs::remove(dest);
        std::printf(
            "round %d: curl %.2f s (%.0f MiB/s), ours %.2f s (%.0f MiB/s), %zu events, peak RSS "
            "%ld KiB "
            "(+%ld KiB over the start)\n",
            r + 1, curl_s, size_mb / curl_s, ours_s, size_mb / ours_s, n, hwm, hwm - rss_before);
        best_curl = std::min(best_curl, curl_s);
        best_ours = std::min(best_ours, ours_s);
        events = n;
        peak_kb = std::max(peak_kb, hwm);
    }
    // A ratio above 1 means ours was faster. The events figure is the last round's count, and the
    // peak RSS is the largest over all rounds.
    std::printf(
        "file %zu MiB in %s (%s), best of %d: throughput ratio ours/curl = %.3f (goal >= 0.95), "
        "%zu events, peak RSS %ld KiB\n",
        size_mb, dir.c_str(), on_tmpfs(work.string()) ? "tmpfs" : "disk", rounds, best_curl / best_ours,
        events, peak_kb);
    // on_tmpfs in the summary has already examined work, which must still exist for statfs; only
    // now is it removed.
    fs::remove_all(work);
    return 0;
}
