#pragma once
// Our web-view shell over GTK 3 and WebKitGTK 4.1.
//
// One Shell per process, created and used on the GTK main thread (after gtk_init). It
// creates every window of the configuration, hidden, each with a WebKit view showing
// its page from the murro://localhost/ scheme, and injects the page bridge (bridge.js)
// into those pages only. Views never navigate away from murro://localhost/ and never
// open new windows; a message from any other origin is refused.
//
// A page call arrives as {kind: "invoke", cmd, args} (a program command, handed to the
// invoke handler) or {kind: "shell", op, args} (one of the shell's own operations,
// checked against the permission set). Each call is answered exactly once.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "host/application.h"
#include "shell/assets.h"
#include "shell/config.h"
#include "shell/reply.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;

namespace murro::shell {

// The shell is the App of the application layer.
using host::App;
using host::Monitor;

struct Invocation {
    std::string cmd;
    nlohmann::json args;  // always an object
    std::string window;   // label of the calling window
    ReplyPtr reply;
};

// Returns false for a name it does not know, without answering; the shell then rejects
// the call with "Command <name> not found".
using InvokeHandler = std::function<bool(Invocation&)>;

struct ShellOptions {
    AppConfig config;
    const AssetTable* assets = nullptr;
    // WebKit's own data (localStorage, caches) lives here; empty: nothing persists.
    std::filesystem::path webkit_data_dir;
    InvokeHandler on_invoke;
};

// The origin every page must have.
inline constexpr const char* kPageOrigin = "murro://localhost";

// True for murro://localhost/ URIs (and nothing else).
bool is_app_uri(std::string_view uri);

// The shell operations pages may call; everything else is refused.
bool shell_op_allowed(std::string_view op);

class Shell final : public App {
  public:
    static Result<std::unique_ptr<Shell>> create(ShellOptions options);
    ~Shell() override;

    // Runs the GTK main loop until request_exit; returns the requested code.
    int run();

    // App: callable from any thread.
    void emit(std::string_view event, std::string payload_json) override;
    void request_exit(int code) override;
    bool has_window(std::string_view label) override;
    void center(std::string_view label) override;
    void show(std::string_view label) override;
    void hide(std::string_view label) override;
    void minimize(std::string_view label) override;
    void unminimize(std::string_view label) override;
    void set_focus(std::string_view label) override;
    void set_always_on_top(std::string_view label, bool on) override;
    void set_size(std::string_view label, Size logical) override;
    void set_position(std::string_view label, int x, int y) override;
    void set_ignore_pointer(std::string_view label, bool ignore) override;
    std::optional<Size> outer_size(std::string_view label) override;
    std::optional<Monitor> primary_monitor() override;

    // Main thread only.
    // Realizes every window (without showing it), once the surfaces that must be set up
    // before realization (layer shell) are done: the windows then exist for the desktop.
    void realize_windows();
    GtkWindow* gtk_window(std::string_view label);
    WebKitWebView* web_view(std::string_view label);
    const AppConfig& config() const;
    std::vector<std::string> labels() const;

    // Tests switch the navigation guard off to reach the message handler's own origin
    // check with a foreign page; the program never does.
    void set_navigation_guard_for_testing(bool on);

    struct Impl;

  private:
    explicit Shell(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

// The page bridge source compiled into the program.
std::string_view bridge_script();

}  // namespace murro::shell
