// The web-view shell with real GTK and WebKit (run on a private X display and bus):
// the bridge's round trip, events, the permission set, the origin rules, the asset
// scheme, the window table and the window operations.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "main/windows.h"
#include "shell/bridge_message.h"
#include "shell/main_thread.h"
#include "shell/shell.h"

const murro::shell::AssetTable& murro_test_pages();

namespace murro::shell {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// GTK must be initialised once before any test creates a window. With no display the environment's
// SetUp fails, and the whole run fails with it.
class GtkEnvironment : public ::testing::Environment {
  public:
    void SetUp() override { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display"; }
};
// Registered during static initialisation, so it is in place before RUN_ALL_TESTS. googletest
// takes ownership of the object.
[[maybe_unused]] auto* const g_env = ::testing::AddGlobalTestEnvironment(new GtkEnvironment);

// Pumps the default GLib main context until done returns true or the limit passes, and returns
// done's last answer. The 5 ms timeout source wakes the blocking iteration regularly, so the
// deadline is checked even when no other event arrives. The source is removed before returning.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    guint tick = g_timeout_add(
        5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = false;
    // done is called before each iteration, so a condition that already holds costs no iteration.
    // When the deadline passes, the last call's result is returned.
    while (!(ok = done()) && std::chrono::steady_clock::now() < deadline)
        g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return ok;
}

// Filled in by run_js's completion callback. done is set last, so a caller that sees it also sees
// ok and text.
struct JsResult {
    bool done = false;
    bool ok = false;
    std::string text;  // JSON of the value, or the error message
};

// Runs an async function body in the page and waits for its (awaited) value.
JsResult run_js(WebKitWebView* view, const std::string& body) {
    // The callback writes into r through its address, which is why run_js waits for done before
    // returning.
    JsResult r;
    // The body runs as an async function, so it may use await, and its resolved value reaches the
    // callback. A length of -1 means the body is NUL-terminated. A null world name runs it in the
    // page's own world, where murroBridge lives.
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* obj, GAsyncResult* res, gpointer data) {
            auto* out = static_cast<JsResult*>(data);
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(obj), res, &err);
            if (v) {
                gchar* text = jsc_value_to_json(v, 0);
                // When no JSON text comes back, the result is recorded as the word undefined.
                out->text = text ? text : "undefined";
                g_free(text);
                out->ok = true;
                g_object_unref(v);
            } else {
                // A failed call leaves ok false and carries the exception's message; "?" marks a
                // failure with no GError.
                out->text = err ? err->message : "?";
                g_clear_error(&err);
            }
            out->done = true;
        },
        &r);
    spin_until([&] { return r.done; });
    return r;
}

json js_value(WebKitWebView* view, const std::string& body) {
    auto r = run_js(view, body);
    EXPECT_TRUE(r.ok) << body << ": " << r.text;
    // parse is called with exceptions off, so text that is not JSON becomes a discarded value
    // instead of throwing. A failed run gives a null json.
    return r.ok ? json::parse(r.text, nullptr, false) : json();
}

// Calls murroBridge.invoke and reports {ok, value} or {ok: false, error}.
json invoke(WebKitWebView* view, const std::string& cmd, const json& args = json::object()) {
    // The command name passes through json dump, so quotes and other awkward characters arrive as
    // a valid JS string literal. A rejection's reason is returned unchanged under error.
    return js_value(view, "try { return {ok: true, value: await murroBridge.invoke(" +
                              json(cmd).dump() + ", " + args.dump() +
                              ")}; } catch (e) { return {ok: false, error: e}; }");
}

// Posts straight to the murro message handler, bypassing murroBridge, so the test can send
// messages the bridge would never build. Any error is reduced to its message text.
json post_raw(WebKitWebView* view, const json& message) {
    return js_value(
        view,
        "try { return {ok: true, value: await window.webkit.messageHandlers.murro.postMessage(" +
            message.dump() +
            ")}; } catch (e) { return {ok: false, error: String(e && e.message || e)}; }");
}

// One shell for the whole suite (creating WebKit views is the slow part); each test
// starts from loaded pages, empty event logs and the guard on.
class ShellTest : public ::testing::Test {
  protected:
    // Built once for all ShellTest cases. Every window in the app table is pointed at the test
    // page, and bridge calls go to on_invoke below.
    static void SetUpTestSuite() {
        ShellOptions opt;
        opt.config = make_app_config();
        for (auto& w : opt.config.windows) w.page = "test/index.html";
        opt.assets = &murro_test_pages();
        opt.on_invoke = [](Invocation& call) { return on_invoke(call); };
        auto s = Shell::create(std::move(opt));
        ASSERT_TRUE(s) << s.error().message;
        // release takes the shell out of its owner, so the static pointer outlives this function;
        // TearDownTestSuite deletes it.
        shell_ = s->release();
    }
    static void TearDownTestSuite() {
        delete shell_;
        shell_ = nullptr;
        MainThread::drain();
    }
    void SetUp() override {
        ASSERT_TRUE(shell_);
        // A test that switched the guard off does not leave it off for the next one.
        shell_->set_navigation_guard_for_testing(true);
        for (const char* label : {"overlay", "indicator"}) {
            WebKitWebView* v = shell_->web_view(label);
            const char* uri = webkit_web_view_get_uri(v);
            // A page still on the test URI is not reloaded. A view that was moved away, as the
            // origin test does, is loaded again.
            if (!uri || std::string_view(uri) != "murro://localhost/test/index.html")
                webkit_web_view_load_uri(v, "murro://localhost/test/index.html");
            // Generous: the first load starts the web process, slow on a loaded machine.
            ASSERT_TRUE(spin_until(
                [&] {
                    // The end of loading is not enough on its own. The check also waits until the
                    // page reports window.moduleLoaded before the test uses it.
                    return !webkit_web_view_is_loading(v) &&
                           run_js(v, "return window.moduleLoaded === true").text == "true";
                },
                60s))
                << label;
            // got and styles are arrays on the test page that record what it received. Emptying
            // them in place gives each test fresh logs without a reload.
            run_js(v, "window.got.length = 0; window.styles.length = 0; return true");
        }
        view_ = shell_->web_view("overlay");
    }

    // Counts from_frame calls; the origin test resets it and expects it to stay at zero.
    static inline std::atomic<int> frame_calls{0};
    // Returning true claims the call. false leaves the command unhandled, which the page sees as
    // "Command … not found", as BridgeRoundTrip checks.
    static bool on_invoke(Invocation& call) {
        if (call.cmd == "from_frame") {
            ++frame_calls;
            call.reply->resolve_json("null");
            return true;
        }
        if (call.cmd == "echo") {
            call.reply->resolve_json(call.args.dump());
            return true;
        }
        if (call.cmd == "fails") {
            call.reply->reject("it went \"wrong\" </script>");
            return true;
        }
        // Returning true without answering lets the reply go; BridgeRoundTrip expects the page to
        // get kDroppedReplyText.
        if (call.cmd == "drops") return true;  // the reply is let go unanswered
        // The reply handle is copied into a detached thread. It answers 30 ms later from off the
        // main thread, then answers again; the test expects the page to see only the first answer.
        if (call.cmd == "later") {
            auto reply = call.reply;
            std::thread([reply] {
                std::this_thread::sleep_for(30ms);
                reply->resolve_json("[1,2,3]");
                reply->reject("second answer");
            }).detach();
            return true;
        }
        return false;
    }

    // Shared by every ShellTest case; view_ is set to the overlay's view in each SetUp.
    static inline Shell* shell_ = nullptr;
    WebKitWebView* view_ = nullptr;
};

TEST_F(ShellTest, BridgeRoundTrip) {
    // Each of these characters would break a naive splice into script: a quote, a backslash, a
    // closing script tag, U+2028 and a non-ASCII mark.
    const json args = {{"text", "quote \" backslash \\ </script> \u2028 ✓"}, {"n", 5}};
    EXPECT_EQ(invoke(view_, "echo", args), (json{{"ok", true}, {"value", args}}));
    EXPECT_EQ(invoke(view_, "fails"),
              (json{{"ok", false}, {"error", "it went \"wrong\" </script>"}}));
    EXPECT_EQ(invoke(view_, "drops"), (json{{"ok", false}, {"error", kDroppedReplyText}}));
    EXPECT_EQ(invoke(view_, "later"), (json{{"ok", true}, {"value", {1, 2, 3}}}));
    // Command names are matched case-sensitively, so Echo is not echo.
    EXPECT_EQ(invoke(view_, "Echo"), (json{{"ok", false}, {"error", "Command Echo not found"}}));
    // The whole name shows in the rejection, even past a NUL.
    EXPECT_EQ(invoke(view_, std::string("ec\0ho", 5)),
              (json{{"ok", false}, {"error", "Command ec\uFFFDho not found"}}));
    // Arguments nested past the bound are refused before anything walks them.
    EXPECT_EQ(js_value(view_, R"(
        let deep = {};
        for (let i = 0; i < 5000; ++i) deep = {deep};
        try { await murroBridge.invoke('echo', deep); return 'accepted'; }
        catch (e) { return String(e); })"),
              json("call arguments are nested too deeply"));
    // With i running from 1 to kMaxArgumentDepth - 1, the empty object gets kMaxArgumentDepth - 1
    // wrappings. For a bound of 3 that is {"n":{"n":{}}}, one level short of the bound, and it
    // must still be echoed back.
    json nested = json::object();
    for (size_t i = 1; i < kMaxArgumentDepth; ++i) nested = json{{"n", nested}};
    EXPECT_EQ(invoke(view_, "echo", nested), (json{{"ok", true}, {"value", nested}}));
    // The bridge is frozen and cannot be replaced by page code.
    EXPECT_EQ(
        js_value(view_,
                 "try { window.murroBridge = 1; } catch (e) {} "
                 "return Object.isFrozen(murroBridge) && typeof murroBridge.invoke === 'function' "
                 "&& murroBridge.currentWindow.label === 'overlay'"),
        json(true));
    // Each view's bridge reports its own window label.
    EXPECT_EQ(js_value(shell_->web_view("indicator"), "return murroBridge.currentWindow.label"),
              json("indicator"));
}

// Payloads that would break a splice into script must arrive intact, in emit order, in every
// window. A removed listener must hear nothing.
TEST_F(ShellTest, EventsArriveInOrderWithAwkwardPayloadsIntact) {
    const std::vector<json> payloads = {
        json("bar"),
        json{{"state", "tidied"}, {"tone", "it's \"quoted\""}},
        json("</script><script>window.pwned = 1</script>"),
        json("line\u2028separator\u2029and ' \\ \n"),
        json{{"pct", 100}, {"done", true}},
    };
    std::vector<std::thread> threads;
    // Emitted from another thread, as a download would.
    std::thread([&] {
        // Every emit comes from one thread, so their order is fixed and the page must keep it. The
        // final "other" event is not collected into got, so got ends with exactly the five
        // payloads.
        for (const auto& p : payloads) shell_->emit("e", p.dump());
        shell_->emit("other", "1");
    }).join();
    ASSERT_TRUE(spin_until(
        [&] { return js_value(view_, "return window.got.length") == json(payloads.size()); }));
    EXPECT_EQ(js_value(view_, "return window.got"), json(payloads));
    EXPECT_EQ(js_value(view_, "return window.pwned === undefined"), json(true));
    // Every window gets every event.
    EXPECT_EQ(js_value(shell_->web_view("indicator"), "return window.got"), json(payloads));

    // A listener can be removed.
    EXPECT_EQ(
        js_value(view_,
                 "window.n = 0; const un = await murroBridge.listen('x', () => window.n++); un(); "
                 "return typeof un"),
        json("function"));
    // x is emitted before e. Once the e event has arrived, the earlier x has been delivered too,
    // so n still being 0 shows the listener is gone.
    shell_->emit("x", "null");
    shell_->emit("e", "\"after\"");
    ASSERT_TRUE(spin_until(
        [&] { return js_value(view_, "return window.got.length") == json(payloads.size() + 1); }));
    EXPECT_EQ(js_value(view_, "return window.n"), json(0));
}

TEST_F(ShellTest, PermissionSetRefusesOtherShellOperations) {
    for (const char* op :
         {"window.set_position", "window.close", "window.destroy", "window.set_always_on_top",
          "window.set_decorations", "window.set_title", "webview.create", "window.create",
          "autostart.enable", "global_shortcut.register"}) {
        // Each operation is refused with its name in backticks, whatever its args are.
        auto r = post_raw(view_, {{"kind", "shell"}, {"op", op}, {"args", json::object()}});
        EXPECT_EQ(r, (json{{"ok", false},
                           {"error", fmt::format("shell operation `{}` is not allowed", op)}}));
    }
    // What the pages use is allowed.
    EXPECT_EQ(
        js_value(view_,
                 "await murroBridge.currentWindow.setSize(new murroBridge.LogicalSize(500, 350)); "
                 "return true"),
        json(true));
    const json monitor = js_value(view_, "return await murroBridge.currentMonitor()");
    ASSERT_TRUE(monitor.is_object()) << monitor;
    EXPECT_GT(monitor["size"]["width"].get<int>(), 0);
    EXPECT_EQ(monitor["scaleFactor"], json(1));
    // The value comes back as JSON text, hence the quoted string inside the string.
    EXPECT_EQ(post_raw(view_, {{"kind", "shell"}, {"op", "app.version"}}),
              (json{{"ok", true}, {"value", "\"1.0.5\""}}));
    // An unknown kind is a malformed message, not an unknown command.
    EXPECT_EQ(post_raw(view_, {{"kind", "mystery"}}),
              (json{{"ok", false}, {"error", "malformed message"}}));
    // args must be an object; a number is refused before any handler sees it.
    EXPECT_EQ(post_raw(view_, {{"kind", "invoke"}, {"cmd", "echo"}, {"args", 3}}),
              (json{{"ok", false}, {"error", "call arguments must be an object"}}));
}

TEST_F(ShellTest, ViewsStayOnTheAppOriginAndRefuseForeignCallers) {
    // Navigation away and new windows are refused.
    run_js(view_, "location.href = 'https://example.com/'; return true");
    // window.open returns null when the shell refuses to open the new window.
    EXPECT_EQ(js_value(view_, "return window.open('murro://localhost/test/index.html') === null"),
              json(true));
    // A condition that never holds turns spin_until into a plain 300 ms pump of the main loop.
    // That gives a refused navigation time to show if it had gone through.
    spin_until([] { return false; }, 300ms);
    EXPECT_STREQ(webkit_web_view_get_uri(view_), "murro://localhost/test/index.html");

    // Frames of other origins never load, so they cannot reach the message handler.
    frame_calls = 0;
    run_js(view_, R"(
        for (const src of ['http://foreign.test/',
                           'data:text/html,<script>window.webkit.messageHandlers.murro.postMessage(' +
                           '{kind: "invoke", cmd: "from_frame", args: {}})</script>']) {
            const f = document.createElement('iframe');
            f.src = src;
            document.body.appendChild(f);
        }
        return true;)");
    // Waits up to 1.5 s for a call that must never come; frame_calls staying at 0 is the pass.
    spin_until([] { return frame_calls > 0; }, 1500ms);
    EXPECT_EQ(frame_calls.load(), 0);

    // Past the navigation guard (tests only), a foreign page gets no bridge and its
    // messages are refused.
    shell_->set_navigation_guard_for_testing(false);
    // Once the guard is off, foreign HTML loaded under a foreign base URI goes through. That is
    // how the test puts a page of another origin in the view.
    webkit_web_view_load_html(view_, "<html><body>foreign</body></html>", "http://foreign.test/");
    ASSERT_TRUE(spin_until([&] {
        const char* uri = webkit_web_view_get_uri(view_);
        return uri && std::string_view(uri) == "http://foreign.test/" &&
               !webkit_web_view_is_loading(view_);
    }));
    EXPECT_EQ(js_value(view_, "return typeof window.murroBridge"), json("undefined"));
    EXPECT_EQ(post_raw(view_, {{"kind", "invoke"}, {"cmd", "echo"}, {"args", json::object()}}),
              (json{{"ok", false}, {"error", "calls are only accepted from murro pages"}}));
}

TEST_F(ShellTest, AssetSchemeServesContentTypes) {
    const json r = js_value(view_, R"(
        const out = {};
        for (const p of ['/test/index.html', '/test/app.js', '/test/style.css', '/test/data.json',
                         '/test/clip.mp3', '/missing.js', '/']) {
            const res = await fetch(p);
            const body = await res.arrayBuffer();
            out[p] = [res.status, res.headers.get('content-type'), body.byteLength];
        }
        out.json = await (await fetch('/test/data.json')).json();
        return out;)");
    EXPECT_EQ(r["/test/index.html"][0], 200);
    EXPECT_EQ(r["/test/index.html"][1], "text/html; charset=utf-8");
    EXPECT_EQ(r["/test/app.js"][1], "text/javascript; charset=utf-8");
    EXPECT_EQ(r["/test/style.css"][1], "text/css; charset=utf-8");
    EXPECT_EQ(r["/test/data.json"][1], "application/json; charset=utf-8");
    EXPECT_EQ(r["/test/clip.mp3"][1], "audio/mpeg");
    EXPECT_EQ(r["/test/clip.mp3"][2], 3 + 256 * 11);
    EXPECT_EQ(r["/missing.js"][0], 404);
    // The bare root has no index fallback; like a missing file, it gives 404.
    EXPECT_EQ(r["/"][0], 404);
    // The JSON body is decoded as UTF-8, so été comes back intact.
    EXPECT_EQ(r["json"], (json{{"ok", true}, {"text", "été"}}));
}

TEST_F(ShellTest, WindowsFollowTheTableAndStartHidden) {
    GtkWindow* overlay = shell_->gtk_window("overlay");
    GtkWindow* indicator = shell_->gtk_window("indicator");
    ASSERT_TRUE(overlay && indicator);
    // A label that has no window in the table gives nullptr.
    EXPECT_EQ(shell_->gtk_window("settings"), nullptr);
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(overlay)));
    EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(indicator)));
    EXPECT_STREQ(gtk_window_get_title(overlay), "murro");
    EXPECT_FALSE(gtk_window_get_decorated(overlay));
    EXPECT_TRUE(gtk_window_get_resizable(overlay));
    EXPECT_FALSE(gtk_window_get_skip_taskbar_hint(overlay));
    EXPECT_FALSE(gtk_window_get_decorated(indicator));
    EXPECT_FALSE(gtk_window_get_resizable(indicator));
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(indicator));
    // The indicator does not take focus when shown, but it can still accept focus later.
    EXPECT_FALSE(gtk_window_get_focus_on_map(indicator));
    EXPECT_TRUE(gtk_window_get_accept_focus(indicator));
    int w = 0, h = 0;
    gtk_window_get_default_size(overlay, &w, &h);
    EXPECT_EQ(w, 780);
    EXPECT_EQ(h, 420);

    // show_overlay from another thread goes through the main loop.
    std::thread([this] { show_overlay(*shell_); }).join();
    // The show posted from the worker happens only while this thread pumps the main loop.
    ASSERT_TRUE(spin_until([&] { return gtk_widget_get_visible(GTK_WIDGET(overlay)) != 0; }));
    std::thread([this] { hide_overlay(*shell_); }).join();
    ASSERT_TRUE(spin_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(overlay)); }));
}

// WebKit's web processes among this process's descendants.
size_t web_processes() {
    // Maps each parent pid to its children, read from /proc, so the descendants of this process
    // can be walked afterwards.
    std::multimap<pid_t, std::pair<pid_t, std::string>> children;  // parent -> (pid, name)
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
        // Only numeric entries in /proc are processes.
        const std::string pid = e.path().filename();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(e.path() / "stat");
        std::string stat;
        std::getline(in, stat);
        // "pid (name) state ppid ...": the name may hold spaces and parentheses.
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        pid_t ppid = 0;
        char state = 0;
        // Parsing starts after the last ')', so a process name containing parentheses or spaces
        // cannot shift the state and ppid fields that follow.
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
        children.emplace(ppid, std::pair(std::stoi(pid), stat.substr(open + 1, close - open - 1)));
    }
    size_t count = 0;
    std::vector<pid_t> todo{::getpid()};
    while (!todo.empty()) {
        const pid_t p = todo.back();
        todo.pop_back();
        auto [from, to] = children.equal_range(p);
        for (auto it = from; it != to; ++it) {
            // The kernel cuts a process's comm name to 15 characters, hence WebKitWebProces
            // without its final s.
            if (it->second.second.starts_with("WebKitWebProces")) ++count;
            // Every child is walked, not only web processes, so a web process started under a
            // helper is still counted.
            todo.push_back(it->second.first);
        }
    }
    return count;
}

TEST_F(ShellTest, BothPagesShareOneWebProcess) {
    // Each page still has its own window, label and bridge.
    EXPECT_EQ(js_value(view_, "return murroBridge.currentWindow.label"), json("overlay"));
    EXPECT_EQ(js_value(shell_->web_view("indicator"), "return murroBridge.currentWindow.label"),
              json("indicator"));
    // Two views, one process: both pages must be served by a single web process.
    EXPECT_EQ(web_processes(), 1u);
}

TEST_F(ShellTest, IndicatorListeningLookIsPlacedAboveTheBottom) {
    // The session thread calls this while the main loop runs.
    std::thread t([this] { apply_indicator_style(*shell_); });
    ASSERT_TRUE(spin_until(
        [&] { return gtk_widget_get_visible(GTK_WIDGET(shell_->gtk_window("indicator"))) != 0; }));
    // The main loop is pumped before the join, so the join cannot stall the call if
    // apply_indicator_style waits on the main thread.
    t.join();
    const json got = js_value(shell_->web_view("indicator"), "return window.styles");
    EXPECT_EQ(got, json::array({"bar"}));
    auto size = shell_->outer_size("indicator");
    ASSERT_TRUE(size);
    EXPECT_EQ(size->width, 76);
    EXPECT_EQ(size->height, 40);
    auto monitor = shell_->primary_monitor();
    ASSERT_TRUE(monitor);
    // indicator_origin gives the top-left corner for a window 76 px wide on this monitor. The
    // window can land late, hence the 5 s wait.
    const auto [x, y] = indicator_origin(*monitor, 76);
    ASSERT_TRUE(spin_until(
        [&] {
            int wx = 0, wy = 0;
            gtk_window_get_position(shell_->gtk_window("indicator"), &wx, &wy);
            return wx == x && wy == y;
        },
        5s));
    std::thread([this] { hide_indicator(*shell_); }).join();
    ASSERT_TRUE(spin_until(
        [&] { return !gtk_widget_get_visible(GTK_WIDGET(shell_->gtk_window("indicator"))); }));
}

// A shown window that is resized and then centred or placed at once (the indicator when
// it starts listening, the overlay when its page grows) goes where its new size puts
// it, not where the size it still has on the screen would, from the main thread as from
// any other.
TEST_F(ShellTest, ShownWindowsArePlacedByTheSizeTheyAreGiven) {
    GtkWindow* indicator = shell_->gtk_window("indicator");
    GtkWindow* overlay = shell_->gtk_window("overlay");
    // Reads the real GdkWindow size, not the size GTK requested, so it waits until the display
    // server has applied the resize.
    const auto settled = [&](GtkWindow* win, int w, int h) {
        return spin_until([&] {
            GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(win));
            return gtk_widget_get_mapped(GTK_WIDGET(win)) && gw && gdk_window_get_width(gw) == w &&
                   gdk_window_get_height(gw) == h;
        });
    };
    // Waits up to 5 s for the window to reach an exact position.
    const auto at = [&](GtkWindow* win, int x, int y) {
        return spin_until(
            [&] {
                int wx = 0, wy = 0;
                gtk_window_get_position(win, &wx, &wy);
                return wx == x && wy == y;
            },
            5s);
    };
    auto monitor = shell_->primary_monitor();
    ASSERT_TRUE(monitor);

    // The indicator shows at its starting size, then takes the listening look.
    shell_->set_size("indicator", {160, 40});
    place_indicator(*shell_);
    shell_->show("indicator");
    ASSERT_TRUE(settled(indicator, 160, 40));
    // The listening look is applied on the main loop, as the session's announcement is.
    apply_indicator_style(*shell_);
    ASSERT_TRUE(settled(indicator, 76, 40));
    // The position must match the new 76 px width, not the 160 px the window still had on screen
    // when the look was applied.
    const auto [ix, iy] = indicator_origin(*monitor, 76);
    EXPECT_TRUE(at(indicator, ix, iy)) << "expected x " << ix;
    hide_indicator(*shell_);

    // The overlay is shown centred, then its page asks for a taller window and centres it.
    GdkRectangle area;
    // Centring is judged against the primary monitor's work area, not its full geometry.
    gdk_monitor_get_workarea(gdk_display_get_primary_monitor(gdk_display_get_default()), &area);
    shell_->set_size("overlay", {780, 420});
    show_overlay(*shell_);
    ASSERT_TRUE(settled(overlay, 780, 420));
    // The first size grows the window and the second shrinks it, so placement is checked in both
    // directions.
    for (const host::Size size : {host::Size{780, 600}, host::Size{700, 480}}) {
        SCOPED_TRACE(size.height);
        // Resize and centre are both called from a worker. centre must still use the new size, not
        // the one on screen.
        std::thread([&] {
            shell_->set_size("overlay", size);
            shell_->center("overlay");
        }).join();
        ASSERT_TRUE(settled(overlay, size.width, size.height));
        // For a work area of 1024×768 at (0, 0) and a size of 780×600, the expected top-left is
        // (122, 84), using integer division.
        EXPECT_TRUE(at(overlay, area.x + (area.width - size.width) / 2,
                       area.y + (area.height - size.height) / 2));
    }
    hide_overlay(*shell_);
    ASSERT_TRUE(spin_until([&] { return !gtk_widget_get_visible(GTK_WIDGET(overlay)); }));
}

// Builds its own shells rather than sharing the suite's, because each shell must be destroyed for
// the storage to be read back from disk.
TEST(ShellStorage, LocalStoragePersistsInTheGivenDirectory) {
    char tmpl[] = "/tmp/murro-webkit-XXXXXX";
    // mkdtemp replaces the XXXXXX with a unique suffix and creates the directory.
    const std::filesystem::path dir = mkdtemp(tmpl);
    auto open_shell = [&] {
        ShellOptions opt;
        opt.config = make_app_config();
        // resize(1) keeps only the first window in the table, which the test then reaches as
        // overlay.
        opt.config.windows.resize(1);
        opt.config.windows[0].page = "test/index.html";
        opt.assets = &murro_test_pages();
        opt.webkit_data_dir = dir / "webkit";
        auto s = Shell::create(std::move(opt));
        EXPECT_TRUE(s);
        WebKitWebView* v = (*s)->web_view("overlay");
        EXPECT_TRUE(spin_until(
            [&] { return run_js(v, "return window.moduleLoaded === true").text == "true"; }));
        // Moves the owning pointer out. Each block's end destroys its shell, so the second shell
        // sees only what the first left on disk.
        return std::move(*s);
    };
    {
        auto shell = open_shell();
        EXPECT_EQ(
            js_value(shell->web_view("overlay"), "localStorage.setItem('k', 'v1'); return true"),
            json(true));
    }
    // Nothing of it outside the given directory's tree.
    size_t files = 0;
    // Counts regular files under dir. At least one must exist, showing the storage was written
    // into the given directory.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.is_regular_file()) ++files;
    EXPECT_GT(files, 0u);
    {
        auto shell = open_shell();
        EXPECT_EQ(js_value(shell->web_view("overlay"), "return localStorage.getItem('k')"),
                  json("v1"));
    }
    MainThread::drain();
    std::filesystem::remove_all(dir);
}

// Closures posted from a worker must run on the main loop in posting order, and call_on_main must
// return the main loop's answer to the worker.
TEST(MainThreadQueue, ClosuresRunInPostingOrder) {
    // Installed before anything is posted, so the worker's closures have a queue to go to.
    MainThread::install();
    std::vector<int> seen;
    std::thread a([&] {
        for (int i = 0; i < 500; ++i) MainThread::post([&seen, i] { seen.push_back(i); });
    });
    a.join();
    // All 500 closures are queued before the main loop runs any of them, so their order comes from
    // the queue alone.
    ASSERT_TRUE(spin_until([&] { return seen.size() == 500; }));
    for (int i = 0; i < 500; ++i) ASSERT_EQ(seen[i], i);
    // call() from a worker waits for the main loop's answer.
    std::optional<int> v;
    // call_on_main holds the worker until the main loop has run the lambda. This thread therefore
    // pumps with spin_until before it joins.
    std::thread b([&] { v = call_on_main<int>([] { return 42; }); });
    spin_until([&] { return v.has_value(); });
    b.join();
    EXPECT_EQ(v, 42);
}

}  // namespace
}  // namespace murro::shell
