#include "shell/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

#include <fmt/format.h>

#include "common/utf8.h"
#include "shell/bridge_message.h"
#include "shell/gobject_ptr.h"
#include "shell/main_thread.h"
#include "state/log.h"

namespace murro::shell {

using json = nlohmann::json;

namespace {

constexpr const char* kFocusEvent = "murro://focus-changed";

// Script body run in a page for each event: the values arrive as arguments, so no
// payload is ever part of script source.
constexpr const char* kDeliverEventBody =
    "if (typeof window.__murroBridgeEvent === 'function') window.__murroBridgeEvent(name, "
    "payload);";

}  // namespace

bool is_app_uri(std::string_view uri) {
    constexpr std::string_view prefix = "murro://localhost/";
    return uri.substr(0, prefix.size()) == prefix;
}

// One per configured window. Impl::wins owns it through unique_ptr, so its address stays fixed
// while GTK and WebKit handlers hold it as user data.
struct Win {
    WindowConfig cfg;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* ucm = nullptr;
    bool iconified = false;
    bool maximized = false;
    bool fullscreen = false;
    // The size last asked for while the window was shown, until the display server
    // reports it: till then GTK tells the old size of a shown window, and a window
    // centred or placed by that lands off by half the difference.
    std::optional<Size> resizing_to;
    // Lets handlers that receive only the Win reach the shell.
    Shell::Impl* impl = nullptr;
};

// Holds the options, the shared web context and the windows in configuration order. exit_requested
// and exit_code are set by request_exit, and running is true while gtk_main runs.
struct Shell::Impl {
    ShellOptions opt;
    Shell* self = nullptr;
    GObjectPtr<WebKitWebContext> context;
    std::vector<std::unique_ptr<Win>> wins;
    // On by default; only set_navigation_guard_for_testing turns it off.
    bool guard = true;
    bool exit_requested = false;
    bool running = false;
    int exit_code = 0;

    // Linear search by label, first match, null when none. `wins` is only filled in create, so
    // later lookups see a fixed list.
    Win* find(std::string_view label) {
        for (auto& w : wins)
            if (w->cfg.label == label) return w.get();
        return nullptr;
    }

    // Name and payload go in as a vardict, so the script body receives them as its `name` and
    // `payload` arguments. The call is fire-and-forget: there is no callback, and a page without
    // __murroBridgeEvent simply does nothing.
    void deliver_event(Win& w, const std::string& name, const std::string& payload) {
        GVariantDict dict;
        g_variant_dict_init(&dict, nullptr);
        g_variant_dict_insert(&dict, "name", "s", name.c_str());
        g_variant_dict_insert(&dict, "payload", "s", payload.c_str());
        GVariant* args = g_variant_dict_end(&dict);
        webkit_web_view_call_async_javascript_function(w.view, kDeliverEventBody, -1, args, nullptr,
                                                       nullptr, nullptr, nullptr, nullptr);
    }

    // Physical-pixel description of a monitor.
    static Monitor describe(GdkMonitor* m) {
        // GDK gives geometry in logical pixels; each value is multiplied by the integer scale.
        // Example: a monitor at 1920,0 sized 1920x1080 at scale 2 becomes 3840,0 and 3840x2160.
        // The name stays empty when GDK reports no model.
        Monitor out;
        GdkRectangle g;
        gdk_monitor_get_geometry(m, &g);
        const int scale = gdk_monitor_get_scale_factor(m);
        out.scale = scale;
        out.x = g.x * scale;
        out.y = g.y * scale;
        out.width = g.width * scale;
        out.height = g.height * scale;
        if (const char* model = gdk_monitor_get_model(m)) out.name = model;
        return out;
    }

    // Falls back to the first monitor when the display names no primary. Null when there is no
    // display or no monitor.
    static GdkMonitor* primary_gdk_monitor() {
        GdkDisplay* d = gdk_display_get_default();
        if (!d) return nullptr;
        GdkMonitor* m = gdk_display_get_primary_monitor(d);
        if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
        return m;
    }

    // A window has a GdkWindow only once realized; before that the primary monitor is used.
    static GdkMonitor* monitor_of(Win& w) {
        GdkDisplay* d = gdk_display_get_default();
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
        if (d && gw) {
            if (GdkMonitor* m = gdk_display_get_monitor_at_window(d, gw)) return m;
        }
        return primary_gdk_monitor();
    }

    // No monitor gives JSON null, and an empty name is sent as null, not "".
    static json monitor_json(GdkMonitor* m) {
        if (!m) return nullptr;
        const Monitor mon = describe(m);
        return json{{"name", mon.name.empty() ? json(nullptr) : json(mon.name)},
                    {"position", {{"x", mon.x}, {"y", mon.y}}},
                    {"size", {{"width", mon.width}, {"height", mon.height}}},
                    {"scaleFactor", mon.scale}};
    }

    // Window operations, main thread only.

    // The window's size in logical pixels, as it is about to be. (A hidden window's size
    // from GTK already counts a pending resize.)
    static Size logical_size(Win& w) {
        // The expected size only counts while the window is mapped. A hidden window's GTK size
        // already includes a pending resize.
        if (w.resizing_to && gtk_widget_get_mapped(GTK_WIDGET(w.window))) return *w.resizing_to;
        int width = 0, height = 0;
        gtk_window_get_size(w.window, &width, &height);
        return Size{width, height};
    }
    // Centres within the work area, not the full monitor. Example: work area 0,0 1920x1040 and a
    // 780x420 window give a move to 570,310, using integer halves.
    static void do_center(Win& w) {
        GdkMonitor* m = monitor_of(w);
        if (!m) return;
        GdkRectangle area;
        gdk_monitor_get_workarea(m, &area);
        const Size size = logical_size(w);
        gtk_window_move(w.window, area.x + (area.width - size.width) / 2,
                        area.y + (area.height - size.height) / 2);
    }
    // A zero or negative size is ignored. create pinned a non-resizable window's size request to
    // its configured size; moving the request as well lets such a window shrink below it.
    static void do_set_size(Win& w, Size s) {
        if (s.width <= 0 || s.height <= 0) return;
        if (!w.cfg.resizable) gtk_widget_set_size_request(GTK_WIDGET(w.window), s.width, s.height);
        gtk_window_resize(w.window, s.width, s.height);
        // The geometry hints keep the window at least min_size, so that is the size the display
        // server will report. Example: with min 420x300, asking for 300x200 means waiting for
        // 420x300.
        if (w.cfg.min_size) {
            s.width = std::max(s.width, w.cfg.min_size->width);
            s.height = std::max(s.height, w.cfg.min_size->height);
        }
        // A hidden window records nothing, as its GTK size already tells the pending one (see
        // logical_size).
        w.resizing_to.reset();
        if (gtk_widget_get_mapped(GTK_WIDGET(w.window))) w.resizing_to = s;
    }
    // Starts a window-manager move with button 1 at the pointer's root position. Nothing happens
    // without a display, seat or pointer.
    static void do_start_dragging(Win& w) {
        GdkDisplay* d = gdk_display_get_default();
        if (!d) return;
        GdkSeat* seat = gdk_display_get_default_seat(d);
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!pointer) return;
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(w.window, 1, x, y, GDK_CURRENT_TIME);
    }
    // Does nothing for windows that are not both resizable and maximizable.
    static void do_toggle_maximize(Win& w) {
        if (!w.cfg.resizable || !w.cfg.maximizable) return;
        if (gtk_window_is_maximized(w.window))
            gtk_window_unmaximize(w.window);
        else
            gtk_window_maximize(w.window);
    }

    Result<json> shell_op(Win& w, const std::string& op, const json& args);
};

namespace {

// ---- the murro:// scheme ------------------------------------------------------------

void finish_status(WebKitURISchemeRequest* request, int status, const char* reason) {
    // An empty text/plain body with the given status.
    GObjectPtr<GInputStream> empty(g_memory_input_stream_new());
    GObjectPtr<WebKitURISchemeResponse> response(webkit_uri_scheme_response_new(empty.get(), 0));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response.get(), "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// Order of answers: 400 when the URI does not parse; 404 when the host is not localhost, there is
// no asset table, or the path has no entry; 500 when the entry does not decode; otherwise 200 with
// the decoded bytes.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Shell::Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GUriPtr parsed(g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr));
    if (!parsed) {
        finish_status(request, 400, "Bad Request");
        return;
    }
    const char* host = g_uri_get_host(parsed.get());
    const std::string path = g_uri_get_path(parsed.get()) ? g_uri_get_path(parsed.get()) : "";
    const bool local = host && std::string_view(host) == "localhost";
    // `host` points into the parsed URI, so it is compared before the URI is freed; `path` was
    // already copied.
    parsed.reset();
    if (!local || !impl->opt.assets) {
        finish_status(request, 404, "Not Found");
        return;
    }
    const AssetEntry* entry = impl->opt.assets->find(path);
    if (!entry) {
        finish_status(request, 404, "Not Found");
        return;
    }
    auto bytes = asset_bytes(*impl->opt.assets, *entry);
    if (!bytes) {
        finish_status(request, 500, "Internal Error");
        return;
    }
    std::string type(content_type_for(path));
    // Example: "text/html" is sent as "text/html; charset=utf-8".
    if (type.starts_with("text/") || type == "application/json") type += "; charset=utf-8";
    // The decoded bytes move into a heap string owned by the GBytes. Its free function deletes the
    // string when the last reference (the stream's) is gone, so the body outlives this handler
    // without a copy.
    auto* owned = new std::string(std::move(*bytes));
    GBytesPtr gbytes(g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned));
    const gsize size = g_bytes_get_size(gbytes.get());
    GObjectPtr<GInputStream> stream(g_memory_input_stream_new_from_bytes(gbytes.get()));
    GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(size)));
    webkit_uri_scheme_response_set_status(response.get(), 200, "OK");
    webkit_uri_scheme_response_set_content_type(response.get(), type.c_str());
    // Scripts reading the response (fetch) see the headers, not the scheme's MIME type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    soup_message_headers_replace(headers, "Content-Length", std::to_string(size).c_str());
    soup_message_headers_replace(headers, "Cache-Control", "no-cache");
    webkit_uri_scheme_response_set_http_headers(response.get(), headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

// ---- navigation guard -----------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
    // New-window requests are always ignored. Navigations are ignored, while the guard is on,
    // unless they go to an app URI. Any other decision returns FALSE, which leaves WebKit's
    // default.
    auto* w = static_cast<Win*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && w->impl->guard) {
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(req);
        if (!uri || !is_app_uri(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    // Returning null declines the view WebKit asks for.
    return nullptr;  // no new windows, ever
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
    // Reloading starts a fresh web process for the view. Any reason other than a crash is logged
    // as out of memory.
    auto* w = static_cast<Win*>(data);
    write_log_line(fmt::format("shell: page of {} ended ({}), reloading", w->cfg.label,
                               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory"));
    webkit_web_view_reload(view);
}

// ---- the page bridge's message handler -----------------------------------------------

using ScriptReplyPtr =
    std::unique_ptr<WebKitScriptMessageReply, GFreeWith<webkit_script_message_reply_unref>>;

// The script reply and the JavaScript context that the reply value is made in, both referenced
// until the call is answered.
struct JsReply {
    ScriptReplyPtr reply;
    GObjectPtr<JSCContext> context;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* wreply, gpointer data) {
    auto* w = static_cast<Win*>(data);
    auto* impl = w->impl;

    // The reply object is kept until the one answer has been given on the main loop.
    // The sink runs once, and the answer releases the references on the main thread.
    auto* hold = new JsReply{
        ScriptReplyPtr(webkit_script_message_reply_ref(wreply)),
        GObjectPtr<JSCContext>(JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))))};
    // The sink runs once, which Reply guarantees. The answer deletes `hold` after replying, always
    // on the main thread: inline when the answer comes from there, posted otherwise.
    auto reply = std::make_shared<Reply>([hold](bool ok, std::string text) {
        auto answer = [hold, ok, text = std::move(text)] {
            const std::unique_ptr<JsReply> done(hold);
            if (ok) {
                // The reply value is the JSON text handed to the page as a JavaScript string.
                GObjectPtr<JSCValue> v(jsc_value_new_string(hold->context.get(), text.c_str()));
                webkit_script_message_reply_return_value(hold->reply.get(), v.get());
            } else {
                // The error text is passed through repair_utf8 before it goes to the page as a C
                // string.
                webkit_script_message_reply_return_error_message(hold->reply.get(),
                                                                 repair_utf8(text).c_str());
            }
        };
        if (MainThread::is_main())
            answer();
        else
            MainThread::post(std::move(answer));
    });

    // The bridge is only injected into murro://localhost/ pages and views never leave
    // that origin; this check holds even if something got past the navigation guard.
    const gchar* uri = webkit_web_view_get_uri(w->view);
    if (!uri || !is_app_uri(uri)) {
        reply->reject("calls are only accepted from murro pages");
        return TRUE;
    }

    // Starts as a failure and is replaced only when the value serializes to JSON text.
    Result<BridgeCall> call = fail("the message is not JSON data");
    if (GCharsPtr<> text{jsc_value_to_json(value, 0)}) call = check_bridge_message(text.get());
    if (!call) {
        reply->reject(call.error().message);
        return TRUE;
    }
    // `cmd` is copied before the name moves into the Invocation, so the not-found text can still
    // name it. A missing callback, or one returning false, rejects the call. A handler that keeps
    // the reply answers later; if it drops the reply unanswered, Reply's destructor rejects the
    // call.
    if (call->kind == BridgeCall::Kind::invoke) {
        const std::string cmd = call->name;
        Invocation inv{std::move(call->name), std::move(call->args), w->cfg.label, reply};
        const bool handled = impl->opt.on_invoke && impl->opt.on_invoke(inv);
        if (!handled) reply->reject(command_not_found_text(cmd));
        return TRUE;
    }
    // Shell operations run right here on the main thread. The replace error handler turns invalid
    // UTF-8 in the result into replacement characters instead of throwing.
    auto result = impl->shell_op(*w, call->name, call->args);
    if (result)
        reply->resolve_json(result->dump(-1, ' ', false, json::error_handler_t::replace));
    else
        reply->reject(result.error().message);
    // TRUE tells WebKit the reply will be given; every path above has answered or holds the reply.
    return TRUE;
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
    // The windows live as long as the process: closing one only hides it.
    gtk_widget_hide(widget);
    // TRUE stops GTK's default handling, which would destroy the window.
    return TRUE;
}

// The display server has taken the size asked for: GTK tells the true size again.
gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer data) {
    // Clears the expected size only on an exact match; a configure event for a different size
    // keeps waiting. FALSE lets GTK go on handling the event.
    auto* w = static_cast<Win*>(data);
    if (w->resizing_to && w->resizing_to->width == event->width &&
        w->resizing_to->height == event->height)
        w->resizing_to.reset();
    return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* w = static_cast<Win*>(data);
    // Each event carries the full new state, so all three flags are recomputed rather than
    // toggled.
    w->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    w->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    w->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
}

void on_active_changed(GObject* obj, GParamSpec*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    const bool active = gtk_window_is_active(GTK_WINDOW(obj));
    // The payload is the JSON text true or false, sent only to this window's page.
    w->impl->deliver_event(*w, kFocusEvent, active ? "true" : "false");
}

// JSON encoding quotes and escapes the label for use in script source. Example: overlay becomes
// "overlay", with the quotes.
std::string label_literal(const std::string& label) {
    return json(label).dump();
}

}  // namespace

namespace {

// ---- shell operations -------------------------------------------------------------------

using Impl = Shell::Impl;
using OpFn = Result<json> (*)(Impl&, Win&, const json& args);

// Captureless lambdas and the act/ask instances all convert to OpFn.
struct ShellOp {
    std::string_view name;
    OpFn run;
};

int scale_of(Win& w) {
    // GTK's integer scale for the window's monitor.
    return gtk_widget_get_scale_factor(GTK_WIDGET(w.window));
}

// Both inner_size and outer_size use this, so they give the same value. Example: 780x420 at scale
// 2 gives 1560x840.
json physical_size(Win& w) {
    const Size size = Impl::logical_size(w);
    const int scale = scale_of(w);
    return json{{"width", size.width * scale}, {"height", size.height * scale}};
}

// Both inner_position and outer_position use this. It is GTK's logical position times the scale.
json physical_position(Win& w) {
    int x = 0, y = 0;
    gtk_window_get_position(w.window, &x, &y);
    const int scale = scale_of(w);
    return json{{"x", x * scale}, {"y", y * scale}};
}

Result<json> emit_event(Impl& impl, const json& args, bool to_target) {
    if (!args.contains("event") || !args["event"].is_string()) return fail("event name missing");
    const std::string name = args["event"];
    if (name.starts_with("murro://")) return fail("reserved event name");
    const json payload = args.contains("payload") ? args["payload"] : json(nullptr);
    const std::string text = payload.dump(-1, ' ', false, json::error_handler_t::replace);
    if (!to_target) {
        impl.self->emit(name, text);
    } else {
        if (!args.contains("target") || !args["target"].is_string())
            return fail("event target missing");
        if (Win* t = impl.find(args["target"].get<std::string>()))
            impl.deliver_event(*t, name, text);
    }
    return json(nullptr);
}

// Each dimension must be a finite number from 1 to 100000; it is rounded to the nearest integer.
// Example: 420.6 gives 421, while 0.4 is refused because it is below 1.
Result<json> set_size_op(Win& w, const json& args) {
    auto dim = [&](const char* key) -> std::optional<int> {
        if (!args.contains(key) || !args[key].is_number()) return std::nullopt;
        const double v = args[key].get<double>();
        if (!std::isfinite(v) || v < 1 || v > 100000) return std::nullopt;
        return static_cast<int>(std::lround(v));
    };
    const auto width = dim("width");
    const auto height = dim("height");
    if (!width || !height) return fail("set_size needs a width and a height in logical pixels");
    Impl::do_set_size(w, Size{*width, *height});
    return json(nullptr);
}

// An operation that only acts on the window and answers null.
template <void (*Act)(Win&)>
Result<json> act(Impl&, Win& w, const json&) {
    // Answers null whatever the action did.
    Act(w);
    return json(nullptr);
}

// A yes/no question about the window.
template <bool (*Ask)(Win&)>
Result<json> ask(Impl&, Win& w, const json&) {
    // The answer is a JSON boolean.
    return json(Ask(w));
}

// The shell operations this shell carries out, and so the allow-list: anything else
// (closing or moving a window, always-on-top, decorations, titles, new windows or views,
// start-at-login, global shortcuts...) is refused.
constexpr ShellOp kShellOps[] = {
    {"app.version",
     [](Impl& i, Win&, const json&) -> Result<json> { return json(i.opt.config.version); }},
    {"app.name",
     [](Impl& i, Win&, const json&) -> Result<json> { return json(i.opt.config.product_name); }},
    {"app.identifier",
     [](Impl& i, Win&, const json&) -> Result<json> { return json(i.opt.config.identifier); }},
    {"app.shell_version",
     [](Impl&, Win&, const json&) -> Result<json> {
         // Answers the WebKit runtime's version as "major.minor.micro".
         return json(fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                 webkit_get_micro_version()));
     }},
    // Listening is kept in the page; the shell delivers every event to every window.
    {"event.listen", [](Impl&, Win&, const json&) -> Result<json> { return json(nullptr); }},
    {"event.unlisten", [](Impl&, Win&, const json&) -> Result<json> { return json(nullptr); }},
    {"event.emit", [](Impl& i, Win&, const json& a) { return emit_event(i, a, false); }},
    {"event.emit_to", [](Impl& i, Win&, const json& a) { return emit_event(i, a, true); }},
    {"window.list",
     [](Impl& i, Win&, const json&) -> Result<json> {
         // Labels in creation order.
         json labels = json::array();
         for (auto& x : i.wins) labels.push_back(x->cfg.label);
         return labels;
     }},
    {"window.scale_factor",
     [](Impl&, Win& w, const json&) -> Result<json> { return json(scale_of(w)); }},
    {"window.inner_position",
     [](Impl&, Win& w, const json&) -> Result<json> { return physical_position(w); }},
    {"window.outer_position",
     [](Impl&, Win& w, const json&) -> Result<json> { return physical_position(w); }},
    {"window.inner_size",
     [](Impl&, Win& w, const json&) -> Result<json> { return physical_size(w); }},
    {"window.outer_size",
     [](Impl&, Win& w, const json&) -> Result<json> { return physical_size(w); }},
    {"window.is_fullscreen", ask<[](Win& w) { return w.fullscreen; }>},
    {"window.is_minimized", ask<[](Win& w) { return w.iconified; }>},
    {"window.is_maximized",
     ask<[](Win& w) { return static_cast<bool>(gtk_window_is_maximized(w.window)); }>},
    {"window.is_focused",
     ask<[](Win& w) { return static_cast<bool>(gtk_window_is_active(w.window)); }>},
    {"window.is_decorated",
     ask<[](Win& w) { return static_cast<bool>(gtk_window_get_decorated(w.window)); }>},
    {"window.is_resizable", ask<[](Win& w) { return w.cfg.resizable; }>},
    {"window.is_maximizable", ask<[](Win& w) { return w.cfg.maximizable; }>},
    {"window.is_minimizable", ask<[](Win& w) { return w.cfg.minimizable; }>},
    {"window.is_closable", ask<[](Win& w) { return w.cfg.closable; }>},
    {"window.is_visible",
     ask<[](Win& w) { return static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(w.window))); }>},
    {"window.is_enabled",
     ask<[](Win& w) { return static_cast<bool>(gtk_widget_get_sensitive(GTK_WIDGET(w.window))); }>},
    {"window.is_always_on_top", ask<[](Win& w) { return w.cfg.always_on_top; }>},
    {"window.title",
     [](Impl&, Win& w, const json&) -> Result<json> {
         // Empty when no title was set, as for the indicator.
         const char* t = gtk_window_get_title(w.window);
         return json(t ? t : "");
     }},
    {"window.current_monitor",
     [](Impl&, Win& w, const json&) -> Result<json> {
         return Impl::monitor_json(Impl::monitor_of(w));
     }},
    {"window.primary_monitor",
     [](Impl&, Win&, const json&) -> Result<json> {
         return Impl::monitor_json(Impl::primary_gdk_monitor());
     }},
    {"window.available_monitors",
     [](Impl&, Win&, const json&) -> Result<json> {
         // Monitors in GDK's order. Empty without a display.
         json list = json::array();
         if (GdkDisplay* d = gdk_display_get_default())
             for (int i = 0; i < gdk_display_get_n_monitors(d); ++i)
                 list.push_back(Impl::monitor_json(gdk_display_get_monitor(d, i)));
         return list;
     }},
    {"window.cursor_position",
     [](Impl&, Win& w, const json&) -> Result<json> {
         // Stays 0,0 when there is no display, seat or pointer. The value is scaled by this
         // window's factor, not by the monitor under the pointer.
         int x = 0, y = 0;
         if (GdkDisplay* d = gdk_display_get_default())
             if (GdkSeat* seat = gdk_display_get_default_seat(d))
                 if (GdkDevice* p = gdk_seat_get_pointer(seat))
                     gdk_device_get_position(p, nullptr, &x, &y);
         const int scale = scale_of(w);
         return json{{"x", x * scale}, {"y", y * scale}};
     }},
    {"window.toggle_maximize", act<Impl::do_toggle_maximize>},
    {"window.center", act<Impl::do_center>},
    {"window.hide", act<[](Win& w) { gtk_widget_hide(GTK_WIDGET(w.window)); }>},
    {"window.minimize", act<[](Win& w) { gtk_window_iconify(w.window); }>},
    {"window.set_focus", act<[](Win& w) { gtk_window_present(w.window); }>},
    {"window.set_size", [](Impl&, Win& w, const json& a) { return set_size_op(w, a); }},
    {"window.show", act<[](Win& w) { gtk_widget_show(GTK_WIDGET(w.window)); }>},
    {"window.start_dragging", act<Impl::do_start_dragging>},
};

// Linear scan of kShellOps, exact name match, null when absent.
const ShellOp* find_shell_op(std::string_view name) {
    for (const auto& op : kShellOps)
        if (op.name == name) return &op;
    return nullptr;
}

}  // namespace

// The same lookup as shell_op, so the allow-list and the dispatch cannot disagree.
bool shell_op_allowed(std::string_view op) {
    return find_shell_op(op) != nullptr;
}

Result<json> Shell::Impl::shell_op(Win& w, const std::string& op, const json& args) {
    const ShellOp* entry = find_shell_op(op);
    // An unlisted operation is refused with its name in the error text.
    if (!entry) return fail(fmt::format("shell operation `{}` is not allowed", op));
    return entry->run(*this, w, args);
}

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    // emit_event reaches Shell::emit through this pointer.
    impl_->self = this;
}

Shell::~Shell() {
    // Handlers are disconnected with the Win as their data before the windows are destroyed.
    // Destroying a window also destroys the view inside it.
    for (auto& w : impl_->wins) {
        // No focus or state callbacks into a window that is going away.
        if (w->window) g_signal_handlers_disconnect_by_data(w->window, w.get());
        if (w->view) g_signal_handlers_disconnect_by_data(w->view, w.get());
        if (w->ucm) g_signal_handlers_disconnect_by_data(w->ucm, w.get());
        if (w->window) gtk_widget_destroy(GTK_WIDGET(w->window));
    }
}

// MainThread::install runs first, so later posts bind to this thread's main context. The scheme
// handler and every Win keep the raw Impl pointer, which lives as long as the Shell.
Result<std::unique_ptr<Shell>> Shell::create(ShellOptions options) {
    MainThread::install();
    auto impl = std::make_unique<Impl>();
    impl->opt = std::move(options);
    auto* raw = impl.get();
    std::unique_ptr<Shell> shell(new Shell(std::move(impl)));

    GObjectPtr<WebKitWebsiteDataManager> data;
    if (raw->opt.webkit_data_dir.empty()) {
        // With no data directory, storage is ephemeral and nothing is written to disk.
        data.reset(webkit_website_data_manager_new_ephemeral());
    } else {
        const std::string base = raw->opt.webkit_data_dir.string();
        const std::string cache = (raw->opt.webkit_data_dir / "cache").string();
        data.reset(webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                                   "base-cache-directory", cache.c_str(), nullptr));
    }
    raw->context.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    // The holder's reference goes; the context was created with this manager.
    data.reset();
    WebKitWebContext* context = raw->context.get();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(context, "murro", on_scheme_request, raw, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    // murro pages are treated as secure and as allowing CORS requests.
    webkit_security_manager_register_uri_scheme_as_secure(security, "murro");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "murro");

    // Copied once so that each window's script can be built by concatenation.
    const std::string bridge(bridge_script());
    // One set of settings for every view, given at creation: the web process the views
    // share is started with them.
    const GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
    webkit_settings_set_zoom_text_only(settings.get(), FALSE);
    // The pages are small and draw little: painting them on the CPU keeps the GL stack
    // (on machines without a GPU driver, Mesa with LLVM: tens of megabytes) out of both
    // processes for the whole day murro runs.
    webkit_settings_set_hardware_acceleration_policy(settings.get(),
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // Only the variable's presence matters; any value, even an empty one, turns console output on.
    if (std::getenv("MURRO_WEBKIT_CONSOLE"))
        webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), TRUE);
#ifndef NDEBUG
    webkit_settings_set_enable_developer_extras(settings.get(), TRUE);
#endif

    // One Win per configured window, in configuration order.
    for (const auto& cfg : raw->opt.config.windows) {
        auto w = std::make_unique<Win>();
        w->cfg = cfg;
        w->impl = raw;

        GObjectPtr<WebKitUserContentManager> ucm(webkit_user_content_manager_new());
        // A raw pointer: the holder's reference drops at the end of the loop body, and by then the
        // view holds the manager.
        w->ucm = ucm.get();
        // The label is set before the bridge runs, so the bridge can read it.
        const std::string source =
            "window.__murroWindowLabel = " + label_literal(cfg.label) + ";\n" + bridge;
        const gchar* allow[] = {"murro://localhost/*", nullptr};
        const std::unique_ptr<WebKitUserScript, GFreeWith<webkit_user_script_unref>> script(
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr));
        webkit_user_content_manager_add_script(w->ucm, script.get());
        // Messages to the handler named "murro" arrive as the detailed signal connected below.
        webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "murro",
                                                                               nullptr);
        g_signal_connect(w->ucm, "script-message-with-reply-received::murro",
                         G_CALLBACK(on_script_message), w.get());

        // The view holds the content manager from here on. Every later view is related
        // to the first: all pages share one web process, which saves that process's
        // memory (tens of megabytes) per window for as long as murro runs.
        WebKitWebView* first = raw->wins.empty() ? nullptr : raw->wins.front()->view;
        // The first view is given the web context; each later one takes it from the first through
        // related-view.
        gpointer view = first
                            ? g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", first, "settings",
                                           settings.get(), "user-content-manager", w->ucm, nullptr)
                            : g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings",
                                           settings.get(), "user-content-manager", w->ucm, nullptr);
        // The view is owned by the window once it is added to it below.
        w->view = WEBKIT_WEB_VIEW(view);
        g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
        g_signal_connect(w->view, "create", G_CALLBACK(on_create), w.get());
        g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                         w.get());

        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        w->window = GTK_WINDOW(window);
        // Both the widget name and the window role are the label.
        gtk_widget_set_name(window, cfg.label.c_str());
        gtk_window_set_role(w->window, cfg.label.c_str());
        if (!cfg.title.empty()) gtk_window_set_title(w->window, cfg.title.c_str());
        gtk_window_set_default_size(w->window, cfg.size.width, cfg.size.height);
        // A non-resizable window is pinned to its configured size; do_set_size moves this request
        // later.
        if (!cfg.resizable) gtk_widget_set_size_request(window, cfg.size.width, cfg.size.height);
        gtk_window_set_resizable(w->window, cfg.resizable);
        if (cfg.min_size) {
            GdkGeometry geom{};
            geom.min_width = cfg.min_size->width;
            geom.min_height = cfg.min_size->height;
            gtk_window_set_geometry_hints(w->window, nullptr, &geom, GDK_HINT_MIN_SIZE);
        }
        // Centring here applies when the window is first shown; window.center and Shell::center
        // centre later.
        if (cfg.center) gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
        gtk_window_set_decorated(w->window, cfg.decorations);
        gtk_window_set_deletable(w->window, cfg.closable);
        gtk_window_set_focus_on_map(w->window, cfg.focus);
        gtk_window_set_accept_focus(w->window, cfg.focusable);
        gtk_window_set_keep_above(w->window, cfg.always_on_top);
        gtk_window_set_keep_below(w->window, cfg.always_on_bottom);
        gtk_window_set_skip_taskbar_hint(w->window, cfg.skip_taskbar);
        // skip_taskbar also hides the window from the pager.
        gtk_window_set_skip_pager_hint(w->window, cfg.skip_taskbar);
        if (cfg.visible_on_all_workspaces) gtk_window_stick(w->window);
        // Uses an RGBA visual when the screen has one, lets the page paint the whole window, and
        // clears the view's background so transparent page areas show through.
        if (cfg.transparent) {
            GdkScreen* screen = gtk_widget_get_screen(window);
            if (GdkVisual* rgba = gdk_screen_get_rgba_visual(screen))
                gtk_widget_set_visual(window, rgba);
            gtk_widget_set_app_paintable(window, TRUE);
            const GdkRGBA clear{0, 0, 0, 0};
            webkit_web_view_set_background_color(w->view, &clear);
        }
        if (cfg.maximized) gtk_window_maximize(w->window);
        if (cfg.fullscreen) gtk_window_fullscreen(w->window);
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));
        gtk_widget_show(GTK_WIDGET(w->view));
        g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), w.get());
        g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), w.get());
        g_signal_connect(window, "configure-event", G_CALLBACK(on_configure), w.get());
        g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active_changed), w.get());

        // The page path is joined to kPageOrigin with one slash, e.g. "overlay/index.html".
        const std::string uri = std::string(kPageOrigin) + "/" + cfg.page;
        webkit_web_view_load_uri(w->view, uri.c_str());
        // Both configured windows have visible false, so they stay hidden here.
        if (cfg.visible) gtk_widget_show(window);
        // Added after setup, so the first Win in `wins` is the one with the first view, which
        // later views relate to.
        raw->wins.push_back(std::move(w));
    }
    return shell;
}

int Shell::run() {
    // An exit requested before run is honoured without entering the loop.
    if (!impl_->exit_requested) {
        impl_->running = true;
        gtk_main();
        impl_->running = false;
    }
    return impl_->exit_code;
}

void Shell::request_exit(int code) {
    auto* impl = impl_.get();
    // Runs on the main thread. Only the first request counts, so its code is kept. When the loop
    // is not running yet, run sees exit_requested and returns at once.
    MainThread::post([impl, code] {
        if (impl->exit_requested) return;
        impl->exit_requested = true;
        impl->exit_code = code;
        if (impl->running) gtk_main_quit();
    });
}

void Shell::emit(std::string_view event, std::string payload_json) {
    auto* impl = impl_.get();
    // Name and payload are passed through repair_utf8 before posting. Every window gets the event,
    // in creation order.
    MainThread::post([impl, name = repair_utf8(event), payload = repair_utf8(payload_json)] {
        for (auto& w : impl->wins) impl->deliver_event(*w, name, payload);
    });
}

namespace {

// On the main thread an operation is done at once, as a query there is answered at
// once: otherwise a query right after it (the indicator's size read to place it just
// after it was resized) would overtake it and see the window as it was.
template <class F>
void on_window(Shell::Impl* impl, std::string_view label, F&& fn) {
    // An unknown label is ignored on both paths. The posted closure copies the label, since the
    // caller's view of it may not outlive the call.
    if (MainThread::is_main()) {
        if (Win* w = impl->find(label)) fn(*w);
        return;
    }
    MainThread::post([impl, label = std::string(label), fn = std::forward<F>(fn)]() mutable {
        if (Win* w = impl->find(label)) fn(*w);
    });
}

}  // namespace

bool Shell::has_window(std::string_view label) {
    // The windows are fixed once created: no need to wait for a busy main loop.
    for (const auto& w : impl_->opt.config.windows)
        if (w.label == label) return true;
    return false;
}

void Shell::center(std::string_view label) {
    on_window(impl_.get(), label, [](Win& w) { Impl::do_center(w); });
}
void Shell::show(std::string_view label) {
    on_window(impl_.get(), label, [](Win& w) { gtk_widget_show(GTK_WIDGET(w.window)); });
}
void Shell::hide(std::string_view label) {
    on_window(impl_.get(), label, [](Win& w) { gtk_widget_hide(GTK_WIDGET(w.window)); });
}
void Shell::minimize(std::string_view label) {
    on_window(impl_.get(), label, [](Win& w) { gtk_window_iconify(w.window); });
}
void Shell::unminimize(std::string_view label) {
    on_window(impl_.get(), label, [](Win& w) { gtk_window_deiconify(w.window); });
}
void Shell::set_focus(std::string_view label) {
    on_window(impl_.get(), label, [](Win& w) { gtk_window_present(w.window); });
}
void Shell::set_always_on_top(std::string_view label, bool on) {
    on_window(impl_.get(), label, [on](Win& w) {
        // The stored config is updated too, so window.is_always_on_top reports the new value.
        w.cfg.always_on_top = on;
        gtk_window_set_keep_above(w.window, on);
    });
}
void Shell::set_size(std::string_view label, Size logical) {
    on_window(impl_.get(), label, [logical](Win& w) { Impl::do_set_size(w, logical); });
}
void Shell::set_position(std::string_view label, int x, int y) {
    on_window(impl_.get(), label, [x, y](Win& w) {
        // Physical pixels are turned into GTK's logical ones by integer division, with the scale
        // at least 1. Example: x 3001 at scale 2 moves to 1500.
        const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w.window)));
        gtk_window_move(w.window, x / scale, y / scale);
    });
}
void Shell::set_ignore_pointer(std::string_view label, bool ignore) {
    on_window(impl_.get(), label, [ignore](Win& w) {
        if (ignore) {
            // An empty input region gives the window no input area, so pointer events pass through
            // to what lies below. A null region restores input over the whole window.
            cairo_region_t* none = cairo_region_create();
            gtk_widget_input_shape_combine_region(GTK_WIDGET(w.window), none);
            cairo_region_destroy(none);
        } else {
            gtk_widget_input_shape_combine_region(GTK_WIDGET(w.window), nullptr);
        }
    });
}

std::optional<Size> Shell::outer_size(std::string_view label) {
    auto* impl = impl_.get();
    // Waits up to call_on_main's default timeout. None for an unknown label or when the main loop
    // does not answer; the nested optional is flattened.
    auto r =
        call_on_main<std::optional<Size>>([impl, l = std::string(label)]() -> std::optional<Size> {
            Win* w = impl->find(l);
            if (!w) return std::nullopt;
            const Size size = Impl::logical_size(*w);
            const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
            return Size{size.width * scale, size.height * scale};
        });
    return r ? *r : std::nullopt;
}

std::optional<Monitor> Shell::primary_monitor() {
    // Same pattern: none without a monitor or without an answer in time.
    auto r = call_on_main<std::optional<Monitor>>([]() -> std::optional<Monitor> {
        GdkMonitor* m = Impl::primary_gdk_monitor();
        if (!m) return std::nullopt;
        return Impl::describe(m);
    });
    return r ? *r : std::nullopt;
}

void Shell::realize_windows() {
    // Gives each window its GdkWindow without showing it.
    for (auto& w : impl_->wins) gtk_widget_realize(GTK_WIDGET(w->window));
}

GtkWindow* Shell::gtk_window(std::string_view label) {
    // Null for an unknown label. Direct access with no posting, so main thread only.
    Win* w = impl_->find(label);
    return w ? w->window : nullptr;
}

WebKitWebView* Shell::web_view(std::string_view label) {
    Win* w = impl_->find(label);
    return w ? w->view : nullptr;
}

const AppConfig& Shell::config() const {
    return impl_->opt.config;
}

std::vector<std::string> Shell::labels() const {
    std::vector<std::string> out;
    // Creation order, the same as window.list.
    for (auto& w : impl_->wins) out.push_back(w->cfg.label);
    return out;
}

void Shell::set_navigation_guard_for_testing(bool on) {
    // Turns the navigation guard on or off; with it off, on_decide_policy no longer blocks
    // navigations away from app URIs.
    impl_->guard = on;
}

}  // namespace murro::shell
