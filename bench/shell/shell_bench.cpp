// Shell benchmark (run under a display and a session bus):
//   xvfb-run -a dbus-run-session -- build/bin/shell_bench
// Prints the time from start to the overlay page's load event, the IPC round trip of
// app_version through the real bridge (p50/p99 over 1,000 calls, with a bare shell
// operation through the same channel as the baseline), and the resident memory of this
// process and of WebKit's helper processes once idle.
#include <dirent.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "main/dispatcher.h"
#include "shell/config.h"
#include "shell/shell.h"

// Defined outside this file; main passes the table it returns to the shell as the page assets.
const murro::shell::AssetTable& murro_page_assets();

namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// Pumps the default main context until done() returns true or the limit passes, and returns
// done()'s last value. The repeating 2 ms timeout wakes the blocking g_main_context_iteration, so
// the deadline is checked at least that often even when nothing else fires; the timeout is removed
// before returning.
bool spin_until(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    guint tick = g_timeout_add(
        2, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = false;
    while (!(ok = done()) && Clock::now() < deadline) g_main_context_iteration(nullptr, TRUE);
    g_source_remove(tick);
    return ok;
}

// Runs body as an async JavaScript function in view and pumps the main loop for up to 120 s until
// its callback fires. The result is JSON text, "null" when the value has no JSON form, or "error:
// " plus the message when the call fails; if the limit passes first, the text is empty.
std::string run_js(WebKitWebView* view, const std::string& body) {
    struct R {
        bool done = false;
        std::string text;
    } r;
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* obj, GAsyncResult* res, gpointer data) {
            auto* out = static_cast<R*>(data);
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
                WEBKIT_WEB_VIEW(obj), res, &err);
            if (v) {
                gchar* t = jsc_value_to_json(v, 0);
                out->text = t ? t : "null";
                g_free(t);
                g_object_unref(v);
            } else {
                out->text = std::string("error: ") + (err ? err->message : "?");
                g_clear_error(&err);
            }
            out->done = true;
        },
        &r);
    spin_until([&] { return r.done; }, std::chrono::seconds(120));
    return r.text;
}

// Reads the VmRSS line of /proc/<pid>/status; std::stol skips the spaces and stops before the
// unit, so "VmRSS:    51200 kB" gives 51200. A missing file or line gives 0.
long rss_kib(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return 0;
}

// Descendants of this process with their command names.
std::vector<std::pair<pid_t, std::string>> helpers() {
    std::map<pid_t, pid_t> parent;
    std::map<pid_t, std::string> name;
    DIR* d = opendir("/proc");
    while (dirent* e = readdir(d)) {
        const pid_t pid = static_cast<pid_t>(atoi(e->d_name));
        if (pid <= 0) continue;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat;
        std::getline(in, stat);
        // The command name is in parentheses and may itself hold ')', so the last ')' ends it; the
        // state and parent pid follow after ") ", which close + 2 skips.
        const auto close = stat.rfind(')');
        if (close == std::string::npos) continue;
        name[pid] = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
        std::istringstream rest(stat.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        parent[pid] = ppid;
    }
    closedir(d);
    std::vector<std::pair<pid_t, std::string>> out;
    for (const auto& [pid, pp] : parent) {
        pid_t p = pp;
        while (p > 1 && p != getpid()) p = parent.count(p) ? parent[p] : 0;
        if (p == getpid()) out.emplace_back(pid, name[pid]);
    }
    return out;
}

// Nearest rank by truncation on a sorted copy: with 1,000 samples q = 0.99 picks index 989 and q =
// 0.5 picks index 499. main calls it only on non-empty vectors.
double percentile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * (v.size() - 1))];
}

}  // namespace

int main() {
    // Taken before gtk_init_check, so the launch time covers GTK start-up, shell creation and the
    // page load.
    const auto start = Clock::now();
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "shell_bench: no display (run under xvfb-run -a dbus-run-session)\n");
        return 1;
    }
    char tmpl[] = "/tmp/murro-bench-XXXXXX";
    // HOME becomes a fresh empty directory, so anything the shell keeps under HOME starts empty
    // for this run.
    setenv("HOME", mkdtemp(tmpl), 1);

    murro::Dispatcher dispatcher;
    murro::shell::ShellOptions opt;
    opt.config = murro::shell::make_app_config();
    opt.assets = &murro_page_assets();
    opt.on_invoke = [&](murro::shell::Invocation& c) { return dispatcher.dispatch(c); };
    auto shell = murro::shell::Shell::create(std::move(opt));
    if (!shell) return 1;
    murro::CommandEnv env;
    env.app = shell->get();
    // Registration follows Shell::create because env.app needs the shell; on_invoke captured
    // dispatcher by reference, so it sees these commands.
    register_all_commands(dispatcher, env);

    WebKitWebView* view = (*shell)->web_view("overlay");
    bool loaded = false;
    g_signal_connect(view, "load-changed",
                     G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer p) {
                         if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(p) = true;
                     }),
                     &loaded);
    spin_until([&] { return loaded; }, std::chrono::seconds(60));
    const double load_ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    std::printf("launch to overlay load event: %.1f ms\n", load_ms);

    // The call goes where the marker is.
    const std::string loop = R"(
        const times = [];
        const begin = performance.now();
        for (let i = 0; i < 1000; i++) {
            const t0 = performance.now();
            await CALL;
            times.push(performance.now() - t0);
        }
        times.push((performance.now() - begin) / 1000);  // the mean, at full resolution
        return times;)";
    double bridge_mean = 0, bare_mean = 0;
    auto measure = [&](const char* call, double& mean) {
        std::string body = loop;
        // Replaces the first CALL marker, 4 characters long, with the awaited expression.
        body.replace(body.find("CALL"), 4, call);
        // Parsing without exceptions: an "error: " text or an empty one gives a discarded value,
        // not an array, so v stays empty and main reports that the loop did not run.
        const json t = json::parse(run_js(view, body), nullptr, false);
        std::vector<double> v;
        if (t.is_array())
            for (const auto& x : t) v.push_back(x.get<double>());
        if (!v.empty()) {
            // The loop pushes its mean last; it is taken out so the percentiles cover only the
            // 1,000 per-call times.
            mean = v.back();
            v.pop_back();
        }
        return v;
    };
    const auto bridge = measure("murroBridge.invoke('app_version')", bridge_mean);
    const auto bare = measure(
        "window.webkit.messageHandlers.murro.postMessage({kind: 'shell', op: 'app.version'})",
        bare_mean);
    if (bridge.empty() || bare.empty()) {
        std::fprintf(stderr, "shell_bench: the page did not run the loop\n");
        return 1;
    }
    // WebKit coarsens performance.now() to whole milliseconds: the percentiles are in
    // those steps, the mean comes from the whole loop's time.
    std::printf("app_version round trip over 1000 calls: p50 %.0f ms, p99 %.0f ms, mean %.3f ms\n",
                percentile(bridge, 0.5), percentile(bridge, 0.99), bridge_mean);
    std::printf("bare shell operation (baseline):         p50 %.0f ms, p99 %.0f ms, mean %.3f ms\n",
                percentile(bare, 0.5), percentile(bare, 0.99), bare_mean);
    std::printf("ratio of means bridge/bare: %.2f\n", bridge_mean / bare_mean);

    // Idle: let the loop run quietly for two seconds.
    spin_until([] { return false; }, std::chrono::seconds(2));
    // Measured after the two-second idle spin, which runs in full because its predicate is never
    // true.
    std::printf("resident memory, main process: %ld KiB\n", rss_kib(getpid()));
    long total = 0;
    for (const auto& [pid, name] : helpers()) {
        const long kib = rss_kib(pid);
        total += kib;
        std::printf("  helper %-24s pid %-7d %ld KiB\n", name.c_str(), pid, kib);
    }
    std::printf("resident memory, helper processes: %ld KiB\n", total);
    std::fflush(stdout);
    // _Exit skips destructors and atexit handlers, so the shell and WebKit are not torn down once
    // the figures are out; stdout is flushed just before because _Exit does not flush stdio.
    std::_Exit(0);
}
