// The downloader over a scripted transport: exact chunk and event sequences, every row
// of the failure table, checksums, and two downloads at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "models/download.h"
#include "support/models_home.h"

namespace murro {
namespace {

using test::ModelsHome;
using test::read_file;
using test::write_file;

// A scripted answer is either a failure before the head, or chunks with an optional announced
// length and an optional failure after the body.
struct Reply {
    std::optional<HttpFailure> before_head;  // request or status failure
    std::vector<std::string> chunks;
    std::optional<uint64_t> content_length;
    std::optional<HttpFailure> after_body;  // body or stalled failure
};

// Builds an HttpFailure tagged with the stage the downloader will see.
HttpFailure failure(HttpStage stage, std::string message) {
    HttpFailure f;
    f.stage = stage;
    f.message = std::move(message);
    return f;
}

// This reply fails before on_head is called, so no byte reaches any file.
Reply refused(HttpFailure f) {
    Reply r;
    r.before_head = std::move(f);
    return r;
}

// Without an explicit length, the head announces the sum of the chunk sizes.
Reply replied(std::vector<std::string> chunks, std::optional<uint64_t> length = std::nullopt,
              std::optional<HttpFailure> after = std::nullopt) {
    Reply r;
    r.chunks = std::move(chunks);
    r.content_length = length;
    r.after_body = std::move(after);
    return r;
}

// Replies by URL, as a transport would hand them over; shared by every transport made.
struct Script {
    // Guards replies, requested and transports, which several transports on different threads
    // touch.
    std::mutex mutex;
    std::map<std::string, Reply> replies;
    std::vector<std::string> requested;
    int transports = 0;
    // The transport calls this outside the lock, so it may block, as the concurrency test does.
    std::function<void(const std::string& url)> on_request;  // runs before the reply
};

// Replays the Script in order. It records the URL, fails at the request stage for unknown URLs,
// sends a status-200 head, hands over the chunks and ends with after_body if one is set.
class ScriptedTransport : public HttpTransport {
  public:
    explicit ScriptedTransport(Script& s) : s_(s) {}
    HttpResult<void> get_stream(const std::string& url, const HttpHeadFn& on_head,
                                const HttpChunkFn& on_chunk, const HttpHeaders&) override {
        Reply reply;
        {
            std::lock_guard lock(s_.mutex);
            s_.requested.push_back(url);
            auto it = s_.replies.find(url);
            if (it == s_.replies.end())
                return std::unexpected(failure(HttpStage::request, "no route to " + url));
            // Copies the reply so the lock can be released before the hook and callbacks run.
            reply = it->second;
        }
        if (s_.on_request) s_.on_request(url);
        if (reply.before_head) return std::unexpected(*reply.before_head);
        uint64_t length = 0;
        for (const auto& c : reply.chunks) length += c.size();
        // A refused head or chunk becomes a callback-stage failure carrying the callback's own
        // message.
        if (auto st = on_head(HttpHead{200, reply.content_length.value_or(length), url}); !st) {
            return std::unexpected(failure(HttpStage::callback, st.error().message));
        }
        for (const auto& c : reply.chunks) {
            if (auto st = on_chunk(c); !st)
                return std::unexpected(failure(HttpStage::callback, st.error().message));
        }
        if (reply.after_body) return std::unexpected(*reply.after_body);
        return {};
    }

  private:
    Script& s_;
};

struct Events {
    std::mutex mutex;
    std::vector<std::string> payloads;
    host::EmitFn emit() {
        return [this](std::string_view name, std::string payload) {
            // Every event these downloads emit must be named model-progress.
            EXPECT_EQ(name, "model-progress");
            std::lock_guard lock(mutex);
            payloads.push_back(std::move(payload));
        };
    }
};

// Each make_transport call counts one transport. Tests use the count to show that nothing
// connected, or that each call made exactly one client.
DownloadOptions scripted(Script& s) {
    DownloadOptions o;
    o.make_transport = [&s](const HttpOptions&) {
        std::lock_guard lock(s.mutex);
        ++s.transports;
        return std::make_unique<ScriptedTransport>(s);
    };
    return o;
}

// kDone is the final event. progress and error_event build interim and failure payloads with
// fields in the downloader's order, and the message is inserted unescaped.
const std::string kDone = R"({"pct":100,"done":true})";
std::string progress(int pct) {
    return fmt::format(R"({{"pct":{},"done":false}})", pct);
}
std::string error_event(int pct, const std::string& msg) {
    return fmt::format(R"({{"pct":{},"done":false,"error":"{}"}})", pct, msg);
}

// Every location points at a test host. The scripted transport maps those URLs to replies, so
// nothing goes over the network.
ModelCatalogue test_catalogue() {
    ModelCatalogue c = model_catalogue();
    c.transducer_base_url = "https://models.test/org/repo/resolve/main/nemotron";
    c.small.url = "https://models.test/org/w/resolve/main/ggml-small.bin";
    c.hebrew.url = "https://models.test/org/he/resolve/main/ggml-model.int8.bin";
    return c;
}

// Three calls with nothing to fetch: an empty item list, an empty language list, and Hebrew with
// both files present. Each call emits only kDone, makes no transport and creates no nemotron
// directory.
TEST(ModelDownload, NothingMissingGivesOneDoneEventAndTouchesNothing) {
    ModelsHome home;
    Script script;
    Events ev;
    ASSERT_TRUE(download_model_files(ev.emit(), {}, scripted(script)));
    ASSERT_TRUE(download_model_multi({}, ev.emit(), scripted(script), test_catalogue()));
    home.settings("he", "");
    write_file(home.models() / "ggml-small.bin", "s");
    write_file(home.models() / "ggml-ivrit-turbo.bin", "h");
    ASSERT_TRUE(download_model(ev.emit(), scripted(script), test_catalogue()));
    EXPECT_EQ(ev.payloads, (std::vector<std::string>{kDone, kDone, kDone}));
    EXPECT_EQ(script.transports, 0);
    EXPECT_TRUE(script.requested.empty());
    EXPECT_FALSE(fs::exists(home.nemotron()));
}

// With the base URL cleared, the first transducer item fails before any request, and the message
// names the file.
TEST(ModelDownload, AnUnsetLocationFailsThePlannedDownloadWithItsOwnText) {
    ModelsHome home;
    Script script;
    ModelCatalogue c = test_catalogue();
    c.transducer_base_url.clear();  // as built without a transducer location
    Events ev;
    auto r = download_model_multi({"en"}, ev.emit(), scripted(script), c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "download failed: no download location for encoder.onnx was set when this "
              "program was built");
    EXPECT_TRUE(script.requested.empty());
}

TEST(ModelDownload, EventsFollowEveryChunkAgainstNominalSize) {
    ModelsHome home;
    Script script;
    // 262144 bytes is a quarter of the 1 MB nominal size, so the two halves report 25 then 50. The
    // percentage follows bytes over nominal size, not the announced length.
    const std::string half = test::pattern_bytes(262144);
    script.replies["u/tok"] = replied({half, half}, std::nullopt, std::nullopt);
    script.replies["u/big"] = replied({std::string(1 << 20, 'a'), std::string(1 << 20, 'b')});
    const auto dest = home.nemotron() / "tokenizer.model";
    Events ev;
    ASSERT_TRUE(download_model_files(ev.emit(), {{"u/tok", dest, 1, ""}}, scripted(script)));
    EXPECT_EQ(ev.payloads, (std::vector<std::string>{progress(25), progress(50), kDone}));
    EXPECT_EQ(read_file(dest), half + half);
    EXPECT_FALSE(fs::exists(home.nemotron() / "tokenizer.model.part"));
    EXPECT_EQ(home.log_messages(), std::vector<std::string>{"model installed: tokenizer.model"});

    // More bytes than the nominal size: capped at 100 until the final event.
    Events more;
    // Two 1 MiB chunks against a nominal 1 MB would pass 100 percent, but both interim events stay
    // at 100 until done.
    ASSERT_TRUE(download_model_files(more.emit(), {{"u/big", home.models() / "big.bin", 1, ""}},
                                     scripted(script)));
    EXPECT_EQ(more.payloads, (std::vector<std::string>{progress(100), progress(100), kDone}));
    EXPECT_EQ(script.transports, 2);  // one client per call
}

TEST(ModelDownload, HttpFailureOfTheSecondItemKeepsTheFirst) {
    ModelsHome home;
    Script script;
    script.replies["u/a"] = replied({std::string(1 << 20, 'a')});
    script.replies["u/b"] = refused(failure(HttpStage::status, "HTTP status 404"));
    write_file(home.models() / "b.bin.part", "older attempt");
    Events ev;
    // Nominal sizes 1 and 3 make 4 MB, so a.bin's 1 MiB gives 25. The failure event repeats that
    // percentage.
    auto r = download_model_files(
        ev.emit(),
        {{"u/a", home.models() / "a.bin", 1, ""}, {"u/b", home.models() / "b.bin", 3, ""}},
        scripted(script));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "download failed: HTTP status 404");
    EXPECT_EQ(ev.payloads, (std::vector<std::string>{
                               progress(25), error_event(25, "download failed: HTTP status 404")}));
    EXPECT_EQ(home.log_messages(),
              (std::vector<std::string>{"model installed: a.bin",
                                        "model b.bin download failed: HTTP status 404"}));
    EXPECT_EQ(read_file(home.models() / "a.bin").size(), 1u << 20);
    EXPECT_FALSE(fs::exists(home.models() / "b.bin"));
    // A failure before the head leaves an older partial file of the same name untouched.
    EXPECT_EQ(read_file(home.models() / "b.bin.part"),
              "older attempt");  // no partial file for this item
}

TEST(ModelDownload, HttpFailurePathRows) {
    struct Case {
        const char* what;
        Reply reply;
        std::string sha256;
        std::string msg;
        std::vector<std::string> progress_before;
        std::optional<std::string> part_after;
    };
    const std::string body = "model bytes";
    // Every row uses one item with a nominal 1 MB, so each percentage is 0. Before-head failures
    // leave no partial file, and stalled or mismatched bodies keep what arrived. An empty body
    // leaves an empty partial file.
    const std::vector<Case> cases = {
        {"not sent",
         refused(failure(HttpStage::request, "Could not resolve host: models.test")),
         "",
         "download failed: Could not resolve host: models.test",
         {},
         std::nullopt},
        {"server error",
         refused(failure(HttpStage::status, "HTTP status 500")),
         "",
         "download failed: HTTP status 500",
         {},
         std::nullopt},
        {"stalled in the body",
         replied({body}, 100,
                 failure(HttpStage::stalled, "Operation too slow. Less than 1 bytes/sec")),
         "",
         "download failed: Operation too slow. Less than 1 bytes/sec",
         {progress(0)},
         body},
        {"checksum mismatch",
         replied({body}),
         std::string(64, '0'),
         "download failed: checksum mismatch for m.bin",
         {progress(0)},
         body},
        {"empty body",
         replied({}),
         "",
         "download failed: the server sent an empty file for m.bin",
         {},
         ""},
        {"no location configured",
         Reply{},
         "",
         "download failed: no download location for m.bin was set when this program was built",
         {},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ModelsHome home;
        Script script;
        // The location row uses an empty URL. It must fail with the location message rather than
        // with the empty-body message that Reply{} would give if fetched.
        const std::string url = std::string(c.what) == "no location configured" ? "" : "u/m";
        script.replies[url] = c.reply;
        // m.bin already holds OLD, and every failure must leave it unchanged.
        write_file(home.models() / "m.bin", "OLD");  // a final name that must stay untouched
        Events ev;
        auto r = download_model_files(ev.emit(), {{url, home.models() / "m.bin", 1, c.sha256}},
                                      scripted(script));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.msg);
        auto expected = c.progress_before;
        expected.push_back(error_event(0, c.msg));
        EXPECT_EQ(ev.payloads, expected);
        EXPECT_EQ(home.log_messages(), std::vector<std::string>{"model m.bin " + c.msg});
        EXPECT_EQ(read_file(home.models() / "m.bin"), "OLD");
        if (c.part_after) {
            EXPECT_EQ(read_file(home.models() / "m.bin.part"), *c.part_after);
        } else {
            EXPECT_FALSE(fs::exists(home.models() / "m.bin.part"));
        }
    }
}

TEST(ModelDownload, ChecksumMatchInstallsAndStalePartIsRewritten) {
    ModelsHome home;
    Script script;
    const std::string body = test::pattern_bytes(70000);
    script.replies["u/data"] = replied({body.substr(0, 30000), body.substr(30000)});
    // The stale 200000-byte partial file is larger than the 70000-byte body. An exact match below
    // shows it is rewritten from the start, not appended to or kept.
    write_file(home.nemotron() / "encoder.onnx.data.part", std::string(200000, 'z'));
    Events ev;
    ASSERT_TRUE(download_model_files(
        ev.emit(), {{"u/data", home.nemotron() / "encoder.onnx.data", 1, sha256_hex(body)}},
        scripted(script)));
    EXPECT_TRUE(read_file(home.nemotron() / "encoder.onnx.data") == body);
    EXPECT_FALSE(fs::exists(home.nemotron() / "encoder.onnx.data.part"));
}

// Pages of the file that sit in the page cache (mincore through a mapping).
size_t resident_bytes(const fs::path& path, size_t size) {
    // Returns SIZE_MAX when the file cannot be opened, mapped or queried, which fails the caller's
    // upper bound.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return SIZE_MAX;
    void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return SIZE_MAX;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    // Holds one entry per page, rounded up. A 40 MiB file with 4 KiB pages needs 10240 entries.
    std::vector<unsigned char> in_core((size + page - 1) / page);
    const bool ok = ::mincore(map, size, in_core.data()) == 0;
    ::munmap(map, size);
    if (!ok) return SIZE_MAX;
    // Bit 0 of each mincore entry marks a page resident in memory.
    return page * static_cast<size_t>(std::count_if(in_core.begin(), in_core.end(),
                                                    [](unsigned char c) { return c & 1; }));
}

// A file of many write-back windows arrives whole, and what is already on the disk leaves
// the page cache as the download goes: at most the last two windows stay (tmpfs keeps its
// pages, they are the file).
TEST(ModelDownload, AFileOfManyWindowsIsWholeAndLeavesTheCacheBehindIt) {
    ModelsHome home;
    Script script;
    const size_t chunk = 1 << 20, chunks = 40;
    const std::string body = test::pattern_bytes(chunk * chunks);
    std::vector<std::string> pieces;
    for (size_t i = 0; i < chunks; ++i) pieces.push_back(body.substr(i * chunk, chunk));
    script.replies["u/large"] = replied(std::move(pieces));
    const auto dest = home.models() / "large.bin";
    Events ev;
    // The body is 40 chunks of 1 MiB, with a nominal 40 MB and its real checksum, so the whole
    // file is also verified.
    ASSERT_TRUE(download_model_files(ev.emit(), {{"u/large", dest, 40, sha256_hex(body)}},
                                     scripted(script)));
    struct statfs info {};
    ASSERT_EQ(::statfs(dest.c_str(), &info), 0);
    // On tmpfs the pages are the file itself, so the 24 MiB bound on resident pages is checked
    // only on other file systems.
    if (info.f_type != TMPFS_MAGIC) {
        EXPECT_LE(resident_bytes(dest, body.size()), 24u << 20);
    }
    EXPECT_TRUE(read_file(dest) == body);
}

TEST(ModelDownload, APlantedLinkAtThePartialFileIsNotWrittenThrough) {
    ModelsHome home;
    Script script;
    script.replies["u/e"] = replied({"first", "second"});
    fs::create_directories(home.nemotron());
    write_file(home.root() / "victim", "kept");
    // One planted link points at a file outside the models tree and the other at /dev/full. The
    // downloader must replace each link rather than open through it.
    fs::create_symlink(home.root() / "victim", home.nemotron() / "encoder.onnx.part");
    fs::create_symlink("/dev/full", home.nemotron() / "decoder.onnx.part");
    script.replies["u/d"] = replied({"dec"});
    Events ev;
    ASSERT_TRUE(download_model_files(ev.emit(),
                                     {{"u/e", home.nemotron() / "encoder.onnx", 1, ""},
                                      {"u/d", home.nemotron() / "decoder.onnx", 1, ""}},
                                     scripted(script)));
    // The link target keeps its bytes, and encoder.onnx ends up a regular file holding both
    // chunks.
    EXPECT_EQ(read_file(home.root() / "victim"), "kept");
    EXPECT_FALSE(fs::is_symlink(home.nemotron() / "encoder.onnx"));
    EXPECT_EQ(read_file(home.nemotron() / "encoder.onnx"), "firstsecond");
    EXPECT_EQ(read_file(home.nemotron() / "decoder.onnx"), "dec");
}

TEST(ModelDownload, BodyCutShortFailsWithTheClientTextAndNoEvent) {
    ModelsHome home;
    Script script;
    // "u/m" fails in the body with the client's text. "u/n" ends quietly after 3 of 10 announced
    // bytes, so the downloader must find the 7 missing bytes itself.
    script.replies["u/m"] = replied(
        {"abc"}, 10, failure(HttpStage::body, "transfer closed with 7 bytes remaining to read"));
    // A transport that ends without error short of its Content-Length is caught too.
    script.replies["u/n"] = replied({"abc"}, 10, std::nullopt);
    for (const char* url : {"u/m", "u/n"}) {
        SCOPED_TRACE(url);
        Events ev;
        auto r = download_model_files(ev.emit(), {{url, home.models() / "m.bin", 1, ""}},
                                      scripted(script));
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find("7"), std::string::npos) << r.error().message;
        // Both cases emit only the chunk's own event, keep the 3 bytes in the partial file and log
        // nothing.
        EXPECT_EQ(ev.payloads, std::vector<std::string>{progress(0)});
        EXPECT_EQ(read_file(home.models() / "m.bin.part"), "abc");
        EXPECT_FALSE(fs::exists(home.models() / "m.bin"));
    }
    EXPECT_TRUE(home.log_messages().empty());
}

// Failures of the file system end the call with the system's text, no event and no log
// line. The fixtures fail for root too.
TEST(ModelDownload, FileSystemFailuresReturnTheErrorText) {
    struct Case {
        const char* what;
        std::function<void(const ModelsHome&)> setup;
        std::string dest_rel;
        std::string error_part;
        size_t chunk_events;
    };
    // Each setup puts a file where a directory is needed, or the reverse. The first three rows
    // fail before any chunk is written. The rename row fails only after both chunks arrived, hence
    // 2 events.
    const std::vector<Case> cases = {
        {"models directory not creatable",
         [](const ModelsHome& h) { write_file(h.data(), "a file where the data directory goes"); },
         "nemotron-multi/encoder.onnx", "Not a directory", 0},
        {"parent not creatable", [](const ModelsHome& h) { write_file(h.nemotron(), "a file"); },
         "nemotron-multi/encoder.onnx", "Not a directory", 0},
        {"partial file not openable",
         [](const ModelsHome& h) { fs::create_directories(h.nemotron() / "encoder.onnx.part"); },
         "nemotron-multi/encoder.onnx", "Is a directory", 0},
        {"rename refused",
         [](const ModelsHome& h) { write_file(h.nemotron() / "encoder.onnx" / "inside", "x"); },
         "nemotron-multi/encoder.onnx", "Is a directory", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ModelsHome home;
        Script script;
        script.replies["u/e"] = replied({"first", "second"});
        c.setup(home);
        Events ev;
        auto r = download_model_files(ev.emit(), {{"u/e", home.models() / c.dest_rel, 1, ""}},
                                      scripted(script));
        ASSERT_FALSE(r);
        EXPECT_NE(r.error().message.find(c.error_part), std::string::npos) << r.error().message;
        EXPECT_EQ(ev.payloads.size(), c.chunk_events);
        for (const auto& p : ev.payloads) EXPECT_EQ(p.find("error"), std::string::npos);
        EXPECT_TRUE(home.log_messages().empty());
    }
}

// A write that fails (here the file size limit, as a full disk would) ends the call with
// the system's text and takes the partial file with it, so the disk is not left full;
// the log says why. The items installed before it stay.
TEST(ModelDownload, AFailedWriteRemovesThePartialFileAndSaysSo) {
    ModelsHome home;
    Script script;
    const std::string chunk(64 * 1024, 'q');
    script.replies["u/d"] = replied({"dec"});
    script.replies["u/e"] = replied({chunk, chunk, chunk});
    rlimit old{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    // Ignoring SIGXFSZ makes a write past the file size limit fail with an error instead of ending
    // the process.
    auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    // 100 KiB admits d.bin and the first 64 KiB chunk of e.bin, but not the second.
    small.rlim_cur = 100 * 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    Events ev;
    auto r = download_model_files(
        ev.emit(),
        {{"u/d", home.models() / "d.bin", 1, ""}, {"u/e", home.models() / "e.bin", 1, ""}},
        scripted(script));
    ::setrlimit(RLIMIT_FSIZE, &old);
    // The limit and handler are restored before any assertion can return early, so a failure here
    // does not affect later tests.
    std::signal(SIGXFSZ, old_handler);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("File too large"), std::string::npos) << r.error().message;
    // d.bin's 3 bytes are 0 percent of 2 MB, and e.bin's first 65536 bytes bring it to 3. The
    // failing second chunk gets no event.
    EXPECT_EQ(ev.payloads, (std::vector<std::string>{progress(0), progress(3)}));
    EXPECT_FALSE(fs::exists(home.models() / "e.bin.part"));
    EXPECT_FALSE(fs::exists(home.models() / "e.bin"));
    EXPECT_EQ(read_file(home.models() / "d.bin"), "dec");
    EXPECT_EQ(
        home.log_messages(),
        (std::vector<std::string>{
            "model installed: d.bin",
            fmt::format("model e.bin not saved: {}; partial file removed", r.error().message)}));
}

TEST(ModelDownload, ASecondDownloadWaitsAndPlansOnlyWhatIsStillMissing) {
    ModelsHome home;
    const ModelCatalogue cat = test_catalogue();
    Script script;
    // Each transducer file is routed by base URL and local name, and answers with text naming the
    // file so the installs can be told apart.
    for (const auto& f : cat.transducer) {
        script.replies[cat.transducer_base_url + "/" + f.local_name] =
            replied({"bytes of " + f.local_name});
    }
    test::Gate first_request, release;
    // The first call blocks inside its encoder.onnx request, still holding the download lock,
    // until release opens.
    script.on_request = [&](const std::string& url) {
        if (url.ends_with("/encoder.onnx")) {
            first_request.open();
            release.wait();
        }
    };
    Events first, second;
    std::thread a(
        [&] { EXPECT_TRUE(download_model_multi({"en"}, first.emit(), scripted(script), cat)); });
    ASSERT_TRUE(first_request.wait());
    // "fr" needs the same four files, so once the first call has installed them it has nothing to
    // plan.
    std::thread b(
        [&] { EXPECT_TRUE(download_model_multi({"fr"}, second.emit(), scripted(script), cat)); });
    // Give the second call time to reach the download lock; with the lock it can only
    // plan after the first has finished, whatever the timing.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.open();
    a.join();
    b.join();
    // Only the first call's four requests reach the transport, and the second call emits only
    // kDone.
    EXPECT_EQ(script.requested.size(), 4u);
    EXPECT_EQ(second.payloads, std::vector<std::string>{kDone});
    for (const auto& f : cat.transducer) {
        EXPECT_EQ(read_file(home.nemotron() / f.local_name), "bytes of " + f.local_name);
    }
    EXPECT_TRUE(nemotron_installed(cat));
}

}  // namespace
}  // namespace murro
