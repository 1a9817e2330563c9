// Downloads through real libcurl from a loopback HTTPS server with a test CA: whole
// language plans, then each failure row with its files, events and log lines.
#include <gtest/gtest.h>

#include "common/json_text.h"
#include "models/download.h"
#include "state/settings.h"
#include "support/models_home.h"

namespace murro {
namespace {

using test::LoopbackServer;
using test::ModelsHome;
using test::pattern_bytes;
using test::read_file;
using test::write_file;

class HttpsDownloadTest : public ::testing::Test {
  protected:
    // libcurl reads proxy settings from the environment. Clearing them keeps each request on the
    // loopback server.
    void SetUp() override { test::clear_proxy_env(); }

    // Trusts only the test CA. The two-second low-speed time makes the stalled routes fail quickly
    // with "Operation too slow".
    DownloadOptions options() const {
        DownloadOptions o;
        o.http.ca_file = ca_->ca_pem.string();
        o.http.connect_timeout = std::chrono::seconds(10);
        o.http.low_speed_time = std::chrono::seconds(2);
        return o;
    }

    // One CA is shared by every test here, so it is made once.
    const test::TestCa* const ca_ = &test::shared_test_ca();
};

// Payloads are stored under a lock because the download may emit from a thread other than the
// test's.
struct Events {
    std::mutex mutex;
    std::vector<std::string> payloads;
    host::EmitFn emit() {
        return [this](std::string_view, std::string payload) {
            std::lock_guard lock(mutex);
            payloads.push_back(std::move(payload));
        };
    }
};

// Serves the body with a Content-Length, at most 64 KiB per provider call. The body is captured by
// reference, so it must outlive the server.
void serve_sized(httplib::Server& s, const std::string& path, const std::string& body) {
    s.Get(path, [&body](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(body.size(), "application/octet-stream",
                                 [&body](size_t offset, size_t length, httplib::DataSink& sink) {
                                     sink.write(body.data() + offset,
                                                std::min<size_t>(length, 65536));
                                     return true;
                                 });
    });
}

// Serves the body chunked with no Content-Length, at most 40000 bytes per chunk, and signals done
// once the offset reaches the size.
void serve_chunked(httplib::Server& s, const std::string& path, const std::string& body) {
    s.Get(path, [&body](const httplib::Request&, httplib::Response& res) {
        res.set_chunked_content_provider(
            "application/octet-stream", [&body](size_t offset, httplib::DataSink& sink) {
                if (offset >= body.size()) {
                    sink.done();
                    return true;
                }
                sink.write(body.data() + offset, std::min<size_t>(body.size() - offset, 40000));
                return true;
            });
    });
}

TEST_F(HttpsDownloadTest, LanguagesInstallEveryFileTheyNeed) {
    const std::string enc = pattern_bytes(300000, 1), data = pattern_bytes(1500000, 2),
                      dec = pattern_bytes(90000, 3), tok = pattern_bytes(1000, 4),
                      small = pattern_bytes(70000, 5), heb = pattern_bytes(80000, 6);
    LoopbackServer s(ca_);
    // Each transducer file is fetched from the base URL, a slash and its file name, so this folder
    // is set as the catalogue's base below.
    const std::string folder = "/org/nemo/resolve/main/nemotron-multi";
    serve_sized(s.server(), folder + "/encoder.onnx", enc);
    serve_chunked(s.server(), folder + "/encoder.onnx.data", data);
    // decoder_joint.onnx reaches its bytes only through a 302 redirect, so the downloader must
    // follow redirects.
    s.server().Get(folder + "/decoder_joint.onnx",
                   [&](const httplib::Request&, httplib::Response& res) {
                       res.set_redirect(s.base() + "/cdn/decoder_joint.onnx", 302);
                   });
    serve_sized(s.server(), "/cdn/decoder_joint.onnx", dec);
    serve_sized(s.server(), folder + "/tokenizer.model", tok);
    serve_sized(s.server(), "/org/w/resolve/main/ggml-small.bin", small);
    // The Hebrew file and encoder.onnx.data come chunked, so those downloads run without a known
    // length.
    serve_chunked(s.server(), "/org/he/resolve/main/ggml-model.int8.bin", heb);
    s.start();

    ModelCatalogue cat = model_catalogue();
    cat.transducer_base_url = s.base() + folder;
    cat.small.url = s.base() + "/org/w/resolve/main/ggml-small.bin";
    cat.hebrew.url = s.base() + "/org/he/resolve/main/ggml-model.int8.bin";
    // Only the Hebrew file carries a checksum, so this run also passes checksum verification on a
    // chunked download.
    cat.hebrew.sha256 = sha256_hex(heb);

    ModelsHome home;
    EXPECT_EQ(model_status_multi({"de", "he"}, cat), (ModelStatus{false, 3776}));
    Events ev;
    auto r = download_model_multi({"de", "he"}, ev.emit(), options(), cat);
    ASSERT_TRUE(r) << r.error().message;

    EXPECT_TRUE(read_file(home.nemotron() / "encoder.onnx") == enc);
    EXPECT_TRUE(read_file(home.nemotron() / "encoder.onnx.data") == data);
    EXPECT_TRUE(read_file(home.nemotron() / "decoder_joint.onnx") == dec);
    EXPECT_TRUE(read_file(home.nemotron() / "tokenizer.model") == tok);
    EXPECT_TRUE(read_file(home.models() / "ggml-small.bin") == small);
    EXPECT_TRUE(read_file(home.models() / "ggml-ivrit-turbo.bin") == heb);
    // No .part file may be left anywhere once every file is installed.
    for (const auto& e : fs::recursive_directory_iterator(home.models())) {
        EXPECT_NE(e.path().extension(), ".part") << e.path();
    }
    EXPECT_EQ(home.log_messages(),
              (std::vector<std::string>{
                  "model installed: encoder.onnx", "model installed: encoder.onnx.data",
                  "model installed: decoder_joint.onnx", "model installed: tokenizer.model",
                  "model installed: ggml-small.bin", "model installed: ggml-ivrit-turbo.bin"}));
    // The bodies are bytes against nominal sizes in megabytes, so every interim event rounds to
    // pct 0. Only the last event is the done one.
    ASSERT_GE(ev.payloads.size(), 7u);  // at least one per file, then the final one
    EXPECT_EQ(ev.payloads.back(), R"({"pct":100,"done":true})");
    for (size_t i = 0; i + 1 < ev.payloads.size(); ++i) {
        EXPECT_TRUE(ev.payloads[i].starts_with(R"({"pct":0,"done":false})")) << ev.payloads[i];
    }
    EXPECT_EQ(model_status_multi({"de", "he"}, cat), (ModelStatus{true, 0}));

    // The settings' own download now has nothing left to do.
    home.settings("de", "en");
    Events again;
    ASSERT_TRUE(download_model(again.emit(), options(), cat));
    EXPECT_EQ(again.payloads, std::vector<std::string>{R"({"pct":100,"done":true})"});
}

TEST_F(HttpsDownloadTest, FailureRowsOverTheWire) {
    const std::string body = pattern_bytes(50000);
    // This plain HTTP server, with no CA, is the target of the redirect that must be refused.
    LoopbackServer plain(nullptr);
    serve_sized(plain.server(), "/m.bin", body);
    plain.start();
    LoopbackServer s(ca_);
    s.server().Get("/404", [](const httplib::Request&, httplib::Response& res) {
        res.status = 404;
        res.set_content("<html>not here</html>", "text/html");
    });
    s.server().Get("/500", [](const httplib::Request&, httplib::Response& res) {
        res.status = 500;
        res.set_content("oops", "text/plain");
    });
    // Announces twice the body's length, sends the body once, then fails, so libcurl reports 50000
    // bytes remaining.
    s.server().Get("/short", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(body.size() * 2, "application/octet-stream",
                                 [&](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset >= body.size()) return false;
                                     sink.write(body.data(), body.size());
                                     return true;
                                 });
    });
    s.server().Get("/empty", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("", "application/octet-stream");
    });
    // Blocks before any header until the gate opens at the end, so the low-speed limit trips
    // before a partial file is started.
    s.server().Get("/stall-head", [&](const httplib::Request&, httplib::Response& res) {
        s.gate().wait();
        res.set_content("late", "text/plain");
    });
    // Sends half the announced bytes and then blocks, so the stall comes mid-body with 50000 bytes
    // already in the partial file.
    s.server().Get("/stall-body", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(body.size() * 2, "application/octet-stream",
                                 [&](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset >= body.size()) {
                                         s.gate().wait();
                                         return false;
                                     }
                                     sink.write(body.data(), body.size());
                                     return true;
                                 });
    });
    s.server().Get("/to-http", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(plain.base() + "/m.bin", 302);
    });
    serve_sized(s.server(), "/good", body);
    s.start();

    struct Case {
        std::string route;
        std::string sha256;
        std::string message_start;  // of the command's error
        bool error_event;           // the HTTP-failure path: event and log line
        std::optional<size_t> part_size;
    };
    // Failures after the head keep a partial file holding what arrived, and failures before it
    // leave none. The cut-short body is the only row with no error event and no log line.
    const std::vector<Case> cases = {
        {"/404", "", "download failed: HTTP status 404", true, std::nullopt},
        {"/500", "", "download failed: HTTP status 500", true, std::nullopt},
        {"/stall-head", "", "download failed: Operation too slow", true, std::nullopt},
        {"/stall-body", "", "download failed: Operation too slow", true, body.size()},
        {"/to-http", "", "download failed: refused a redirect from https to plain http", true,
         std::nullopt},
        {"/good", std::string(64, 'f'), "download failed: checksum mismatch for m.bin", true,
         body.size()},
        {"/empty", "", "download failed: the server sent an empty file for m.bin", true, 0},
        {"/short", "", "transfer closed with 50000 bytes remaining to read", false, body.size()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.route);
        ModelsHome home;
        Events ev;
        // The single item has a nominal size of 1 MB and an empty checksum unless the row sets
        // one.
        auto r = download_model_files(
            ev.emit(), {{s.base() + c.route, home.models() / "m.bin", 1, c.sha256}}, options());
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message.starts_with(c.message_start)) << r.error().message;
        // Every row must leave the final name absent, so a file is installed only on success.
        EXPECT_FALSE(fs::exists(home.models() / "m.bin"));
        if (c.part_size) {
            EXPECT_EQ(fs::file_size(home.models() / "m.bin.part"), *c.part_size);
        } else {
            EXPECT_FALSE(fs::exists(home.models() / "m.bin.part"));
        }
        if (c.error_event) {
            ASSERT_FALSE(ev.payloads.empty());
            // The expected tail escapes the message with the same JSON string routine, so quotes
            // or control characters in libcurl's text still compare equal.
            std::string tail = ",\"error\":";
            append_json_string(tail, r.error().message);
            EXPECT_TRUE(ev.payloads.back().ends_with(tail + "}")) << ev.payloads.back();
            EXPECT_EQ(home.log_messages(),
                      std::vector<std::string>{"model m.bin " + r.error().message});
        } else {
            for (const auto& p : ev.payloads) EXPECT_EQ(p.find("error"), std::string::npos) << p;
            EXPECT_TRUE(home.log_messages().empty());
        }
    }
    // Releases the two stalled handlers so the server threads can finish before teardown.
    s.gate().open();
}

}  // namespace
}  // namespace murro
