// A download takes whatever the server sends: a head with or without a length, a body
// in pieces of any size, and an end that may be a failure at any point. Through a
// scripted transport the fuzzer picks all of it. The model's file appears exactly when
// the download reports success, and then holds exactly the body, of the announced
// length, matching its checksum; progress never goes back and never passes 100.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/http.h"
#include "models/catalogue.h"
#include "models/download.h"

namespace {

using namespace murro;

void check(bool ok) {
    if (!ok) std::abort();
}

// Reads the fuzzer's bytes front to back; running out gives zeros.
struct Bytes {
    std::string_view rest;
    uint8_t byte() {
        if (rest.empty()) return 0;
        const auto b = static_cast<uint8_t>(rest.front());
        rest.remove_prefix(1);
        return b;
    }
    std::string_view take(size_t n) {
        n = std::min(n, rest.size());
        auto out = rest.substr(0, n);
        rest.remove_prefix(n);
        return out;
    }
};

enum class End { ok, body, stalled, status, request };

struct Script {
    bool head = true;
    std::optional<uint64_t> length;
    std::vector<std::string> chunks;
    End end = End::ok;
};

class ScriptedTransport final : public HttpTransport {
  public:
    explicit ScriptedTransport(const Script& s) : s_(s) {}
    HttpResult<void> get_stream(const std::string& url, const HttpHeadFn& on_head,
                                const HttpChunkFn& on_chunk, const HttpHeaders&) override {
        auto failed = [](HttpStage stage, std::string text) {
            HttpFailure f;
            f.stage = stage;
            f.message = std::move(text);
            return std::unexpected(std::move(f));
        };
        if (!s_.head) {
            return s_.end == End::status ? failed(HttpStage::status, "HTTP status 404")
                                         : failed(HttpStage::request, "could not connect");
        }
        if (auto st = on_head(HttpHead{200, s_.length, url}); !st)
            return failed(HttpStage::callback, st.error().message);
        for (const auto& c : s_.chunks) {
            if (auto st = on_chunk(c); !st) return failed(HttpStage::callback, st.error().message);
        }
        switch (s_.end) {
            case End::body:
                return failed(HttpStage::body, "connection reset");
            case End::stalled:
                return failed(HttpStage::stalled, "too slow");
            default:
                return {};
        }
    }

  private:
    const Script& s_;
};

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // In memory where possible: every stored file is flushed to disk.
    std::string dir = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    dir += "/murro-fuzz-download-XXXXXX";
    if (!::mkdtemp(dir.data())) std::abort();
    static const std::string home = dir;
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(home, ec);
    });
    ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Bytes in{std::string_view(reinterpret_cast<const char*>(data), size)};
    const uint8_t flags = in.byte();
    Script script;
    script.head = (flags & 0x80) == 0;
    script.end = static_cast<End>((flags >> 4) % 5);
    const bool announced = flags & 0x01;
    const bool with_sum = flags & 0x02;
    const bool wrong_sum = flags & 0x04;
    const uint16_t announced_length = static_cast<uint16_t>(in.byte() << 8 | in.byte());
    if (announced) script.length = announced_length;
    std::string body;
    while (!in.rest.empty()) {
        const size_t n = in.byte();
        script.chunks.emplace_back(in.take(n));
        body += script.chunks.back();
    }

    const fs::path dest = models_dir() / "model.bin";
    std::error_code ec;
    fs::remove(dest, ec);
    DownloadItem item{"https://models.test/model.bin", dest, 1, ""};
    if (with_sum) item.sha256 = wrong_sum ? sha256_hex(body + "x") : sha256_hex(body);

    DownloadOptions options;
    options.make_transport = [&](const HttpOptions&) {
        return std::make_unique<ScriptedTransport>(script);
    };
    int last_pct = 0;
    bool done_seen = false;
    const host::EmitFn emit = [&](std::string_view name, std::string payload) {
        check(name == kModelProgressEvent);
        const auto event = nlohmann::json::parse(payload);
        const int pct = event.at("pct").get<int>();
        check(pct >= last_pct && pct <= 100 && !done_seen);
        last_pct = pct;
        done_seen = event.at("done").get<bool>();
    };
    const auto result = download_model_files(emit, {item}, options);

    const bool installed = fs::exists(dest, ec);
    check(installed == result.has_value());
    if (result) {
        check(done_seen && last_pct == 100);
        // After a head only a broken or stalled body is a failure of the transfer.
        check(script.head && script.end != End::body && script.end != End::stalled);
        check(read_file(dest) == body);
        check(!body.empty());
        check(!script.length || *script.length == body.size());
        check(!with_sum || !wrong_sum);
        check(!fs::exists(models_dir() / "model.bin.part", ec));
    }
    return 0;
}
