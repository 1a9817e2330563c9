#include "models/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "common/files.h"
#include "common/json_text.h"
#include "common/utf8.h"
#include "state/dirs.h"
#include "state/log.h"
#include "state/settings.h"

namespace murro {
namespace {

std::string os_error_text(int err) {
    return std::error_code(err, std::generic_category()).message();
}

// One lock for every download in the process, never destroyed (a detached task may
// still hold it at exit).
std::mutex& download_lock() {
    static auto* lock = new std::mutex;
    return *lock;
}

uint32_t percent(uint64_t received, uint64_t total) {
    if (total == 0) return 0;
    return static_cast<uint32_t>(std::min(received, total) * 100 / total);
}

// The partial file of one item. Writes go straight to the descriptor: a model file is
// never held in memory beyond the chunk in hand.
class PartFile {
  public:
    ~PartFile() {
        if (fd_ >= 0) ::close(fd_);
    }

    Status open(const fs::path& path) {
        // A fresh file of our own: whatever stands at the name (a stale partial file, a
        // planted link that would be written through and then renamed into the model's
        // place) is removed first, and the open neither follows nor reuses it.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT)
            return fail(fmt::format("cannot open {}: {}", path.string(), os_error_text(errno)));
        fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd_ < 0)
            return fail(fmt::format("cannot open {}: {}", path.string(), os_error_text(errno)));
        path_ = path;
        return {};
    }

    bool is_open() const { return fd_ >= 0; }

    Status write(std::string_view bytes) {
        if (const int err = write_all(fd_, bytes); err != 0)
            return fail(fmt::format("cannot write {}: {}", path_.string(), os_error_text(err)));
        written_ += bytes.size();
        if (written_ - window_start_ >= kWriteBackWindow) start_write_back();
        return {};
    }

    // Some file systems report a failed write only at flush or close: both are checked,
    // so a truncated file is never renamed into place.
    Status close() {
        const int fd = fd_;
        fd_ = -1;
        if (::fdatasync(fd) != 0 && errno != EINVAL && errno != EROFS) {
            const int err = errno;
            ::close(fd);
            return fail(fmt::format("cannot write {}: {}", path_.string(), os_error_text(err)));
        }
        if (::close(fd) != 0 && errno != EINTR) {
            return fail(fmt::format("cannot write {}: {}", path_.string(), os_error_text(errno)));
        }
        return {};
    }

  private:
    // Written data goes to the disk while the download runs, one window behind the
    // network: the window just filled is handed to the disk without waiting, and the one
    // before it is waited for and then dropped from the page cache. Left to the final
    // flush, a model of a gigabyte or more stalls the download at its end for as long as
    // the disk needs to take the whole file; this way at most two windows are left to
    // flush. Dropping what is already on the disk keeps the page cache at those two
    // windows: kept, the clean pages of the whole file pile up and push the rest of the
    // desktop out of memory, and the writes into the cache slow down (a 1 GiB download on
    // an ext4 disk spent 3 s in write() with them kept, 0.25 s with them dropped).
    // Errors here are not reported: the final fdatasync reports any failed write-back
    // again, so durability is decided there as before.
    static constexpr uint64_t kWriteBackWindow = 8u << 20;

    void start_write_back() {
        const auto len = static_cast<off_t>(written_ - window_start_);
        ::sync_file_range(fd_, static_cast<off_t>(window_start_), len, SYNC_FILE_RANGE_WRITE);
        if (previous_len_ > 0) {
            ::sync_file_range(
                fd_, previous_start_, previous_len_,
                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
            ::posix_fadvise(fd_, previous_start_, previous_len_, POSIX_FADV_DONTNEED);
        }
        previous_start_ = static_cast<off_t>(window_start_);
        previous_len_ = len;
        window_start_ = written_;
    }

    int fd_ = -1;
    fs::path path_;
    uint64_t written_ = 0;
    uint64_t window_start_ = 0;
    off_t previous_start_ = 0;
    off_t previous_len_ = 0;
};

Status make_dirs(const fs::path& dir) {
    if (create_dirs(dir)) return {};
    return fail(fmt::format("cannot create directory {}: {}", dir.string(), os_error_text(errno)));
}

// Fetches and installs one item. An HTTP failure comes back as the client's text in
// http_error (the caller reports it with an event and a log line); every other failure
// is the returned error.
Status fetch_item(HttpTransport& http, const host::EmitFn& emit, const DownloadItem& item,
                  const std::string& name, uint64_t total, uint64_t& received,
                  std::optional<std::string>& http_error) {
    fs::path parent = item.dest.parent_path();
    if (parent.empty()) parent = ".";
    if (auto st = make_dirs(parent); !st) return st;
    const fs::path part_path = parent / (name + ".part");

    if (item.url.empty()) {
        http_error =
            fmt::format("no download location for {} was set when this program was built", name);
        return {};
    }

    PartFile part;
    // A write that fails (a full disk, a quota, a size limit) ends the item; what was
    // written is useless, since a later try starts again from byte 0, and left behind
    // it keeps the disk full. It goes, and the log says why the download stopped.
    std::optional<std::string> write_failure;
    auto drop_partial_file = [&]() -> Status {
        ::unlink(part_path.c_str());
        write_log_line(
            fmt::format("model {} not saved: {}; partial file removed", name, *write_failure));
        return fail(*write_failure);
    };
    std::optional<Sha256> hash;
    if (!item.sha256.empty()) hash.emplace();
    std::optional<uint64_t> expected_length;
    uint64_t item_bytes = 0;

    const HttpHeadFn on_head = [&](const HttpHead& head) -> Status {
        expected_length = head.content_length;
        return part.open(part_path);
    };
    const HttpChunkFn on_chunk = [&](std::string_view chunk) -> Status {
        if (auto st = part.write(chunk); !st) {
            write_failure = st.error().message;
            return st;
        }
        if (hash) hash->update(chunk);
        item_bytes += chunk.size();
        received += chunk.size();
        emit_model_progress(emit, ModelProgress{percent(received, total), false, std::nullopt});
        return {};
    };

    auto r = http.get_stream(item.url, on_head, on_chunk);
    if (write_failure) return drop_partial_file();
    if (!r) {
        switch (r.error().stage) {
            case HttpStage::request:
            case HttpStage::status:
            case HttpStage::stalled:
                http_error = r.error().message;
                return {};
            case HttpStage::body:
            case HttpStage::callback:
                return fail(r.error().message);
        }
    }
    if (!part.is_open()) return fail(fmt::format("cannot open {}", part_path.string()));
    if (expected_length && item_bytes < *expected_length) {
        return fail(fmt::format("transfer closed with {} bytes remaining to read",
                                *expected_length - item_bytes));
    }
    if (expected_length && item_bytes > *expected_length) {
        return fail(
            fmt::format("received {} bytes more than announced", item_bytes - *expected_length));
    }
    if (auto st = part.close(); !st) {
        write_failure = st.error().message;
        return drop_partial_file();
    }
    // A zero-length file counts as absent: installing it would report success for a
    // model that is still missing.
    if (item_bytes == 0) {
        http_error = fmt::format("the server sent an empty file for {}", name);
        return {};
    }
    if (hash && hash->hex_digest() != item.sha256) {
        http_error = fmt::format("checksum mismatch for {}", name);
        return {};
    }
    if (auto moved = rename_durably(part_path, item.dest); !moved) {
        return fail(fmt::format("cannot move {} into place: {}", part_path.string(),
                                os_error_text(moved.error().err)));
    }
    write_log_line(fmt::format("model installed: {}", name));
    return {};
}

}  // namespace

std::string model_progress_json(const ModelProgress& p) {
    std::string out = fmt::format(R"({{"pct":{},"done":{})", p.pct, p.done ? "true" : "false");
    if (p.error) {
        out += R"(,"error":)";
        append_json_string(out, repair_utf8(*p.error));
    }
    out += '}';
    return out;
}

void emit_model_progress(const host::EmitFn& emit, const ModelProgress& progress) {
    if (!emit) return;
    try {
        emit(kModelProgressEvent, model_progress_json(progress));
    } catch (...) {
        // An event that cannot be delivered must not end the download.
    }
}

Status download_model_files(const host::EmitFn& emit, const std::vector<DownloadItem>& plan,
                            const DownloadOptions& options) {
    uint64_t total = 0;
    for (const auto& item : plan) total += static_cast<uint64_t>(item.mb) << 20;
    if (total == 0) {
        emit_model_progress(emit, ModelProgress{100, true, std::nullopt});
        return {};
    }

    if (auto st = make_dirs(models_dir()); !st) return st;
    std::unique_ptr<HttpTransport> http = options.make_transport
                                              ? options.make_transport(options.http)
                                              : std::make_unique<HttpClient>(options.http);
    uint64_t received = 0;
    for (const auto& item : plan) {
        const std::string name = repair_utf8(item.dest.filename().string());
        std::optional<std::string> http_error;
        if (auto st = fetch_item(*http, emit, item, name, total, received, http_error); !st) {
            return st;
        }
        if (http_error) {
            const std::string msg = "download failed: " + *http_error;
            emit_model_progress(emit, ModelProgress{percent(received, total), false, msg});
            write_log_line(fmt::format("model {} {}", name, msg));
            return fail(msg);
        }
    }
    emit_model_progress(emit, ModelProgress{100, true, std::nullopt});
    return {};
}

Status download_model(const host::EmitFn& emit, const DownloadOptions& options,
                      const ModelCatalogue& catalogue) {
    std::lock_guard lock(download_lock());
    const SpeechChoice choice = speech_choice();
    return download_model_files(emit, download_plan({choice.language}, choice.translate, catalogue),
                                options);
}

Status download_model_multi(const std::vector<std::string>& langs, const host::EmitFn& emit,
                            const DownloadOptions& options, const ModelCatalogue& catalogue) {
    std::lock_guard lock(download_lock());
    return download_model_files(emit, download_plan(langs, false, catalogue), options);
}

}  // namespace murro
