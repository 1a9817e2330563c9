#include "shell/shell.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "common/utf8.h"
#include "shell/bridge_message.h"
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

namespace {

// The shell operations of the permission set that this shell carries out. Anything
// else (closing or moving a window, always-on-top, decorations, titles, new windows or
// views, start-at-login, global shortcuts...) is refused.
constexpr std::string_view kAllowedOps[] = {
    "app.version",
    "app.name",
    "app.identifier",
    "app.shell_version",
    "event.listen",
    "event.unlisten",
    "event.emit",
    "event.emit_to",
    "window.list",
    "window.scale_factor",
    "window.inner_position",
    "window.outer_position",
    "window.inner_size",
    "window.outer_size",
    "window.is_fullscreen",
    "window.is_minimized",
    "window.is_maximized",
    "window.is_focused",
    "window.is_decorated",
    "window.is_resizable",
    "window.is_maximizable",
    "window.is_minimizable",
    "window.is_closable",
    "window.is_visible",
    "window.is_enabled",
    "window.is_always_on_top",
    "window.title",
    "window.current_monitor",
    "window.primary_monitor",
    "window.available_monitors",
    "window.cursor_position",
    "window.toggle_maximize",
    "window.center",
    "window.hide",
    "window.minimize",
    "window.set_focus",
    "window.set_size",
    "window.show",
    "window.start_dragging",
};

}  // namespace

bool shell_op_allowed(std::string_view op) {
    for (auto a : kAllowedOps)
        if (a == op) return true;
    return false;
}

struct Win {
    WindowConfig cfg;
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitUserContentManager* ucm = nullptr;
    bool iconified = false;
    bool maximized = false;
    bool fullscreen = false;
    Shell::Impl* impl = nullptr;
};

struct Shell::Impl {
    ShellOptions opt;
    Shell* self = nullptr;
    WebKitWebContext* context = nullptr;
    std::vector<std::unique_ptr<Win>> wins;
    bool guard = true;
    bool exit_requested = false;
    bool running = false;
    int exit_code = 0;

    Win* find(std::string_view label) {
        for (auto& w : wins)
            if (w->cfg.label == label) return w.get();
        return nullptr;
    }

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

    static GdkMonitor* primary_gdk_monitor() {
        GdkDisplay* d = gdk_display_get_default();
        if (!d) return nullptr;
        GdkMonitor* m = gdk_display_get_primary_monitor(d);
        if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
        return m;
    }

    static GdkMonitor* monitor_of(Win& w) {
        GdkDisplay* d = gdk_display_get_default();
        GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w.window));
        if (d && gw) {
            if (GdkMonitor* m = gdk_display_get_monitor_at_window(d, gw)) return m;
        }
        return primary_gdk_monitor();
    }

    static json monitor_json(GdkMonitor* m) {
        if (!m) return nullptr;
        const Monitor mon = describe(m);
        return json{{"name", mon.name.empty() ? json(nullptr) : json(mon.name)},
                    {"position", {{"x", mon.x}, {"y", mon.y}}},
                    {"size", {{"width", mon.width}, {"height", mon.height}}},
                    {"scaleFactor", mon.scale}};
    }

    // Window operations, main thread only.
    static void do_center(Win& w) {
        GdkMonitor* m = monitor_of(w);
        if (!m) return;
        GdkRectangle area;
        gdk_monitor_get_workarea(m, &area);
        int width = 0, height = 0;
        gtk_window_get_size(w.window, &width, &height);
        gtk_window_move(w.window, area.x + (area.width - width) / 2,
                        area.y + (area.height - height) / 2);
    }
    static void do_set_size(Win& w, Size s) {
        if (s.width <= 0 || s.height <= 0) return;
        if (!w.cfg.resizable) gtk_widget_set_size_request(GTK_WIDGET(w.window), s.width, s.height);
        gtk_window_resize(w.window, s.width, s.height);
    }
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
    GInputStream* empty = g_memory_input_stream_new();
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(empty, 0);
    webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason);
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(empty);
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* impl = static_cast<Shell::Impl*>(data);
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GError* err = nullptr;
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, &err);
    if (!parsed) {
        g_clear_error(&err);
        finish_status(request, 400, "Bad Request");
        return;
    }
    const char* host = g_uri_get_host(parsed);
    const std::string path = g_uri_get_path(parsed) ? g_uri_get_path(parsed) : "";
    const bool local = host && std::string_view(host) == "localhost";
    g_uri_unref(parsed);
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
    if (type.starts_with("text/") || type == "application/json") type += "; charset=utf-8";
    auto* owned = new std::string(std::move(*bytes));
    GBytes* gbytes = g_bytes_new_with_free_func(
        owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); },
        owned);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(gbytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(gbytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, type.c_str());
    // Scripts reading the response (fetch) see the headers, not the scheme's MIME type.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_replace(headers, "Content-Type", type.c_str());
    soup_message_headers_replace(headers, "Content-Length",
                                 std::to_string(g_bytes_get_size(gbytes)).c_str());
    soup_message_headers_replace(headers, "Cache-Control", "no-cache");
    webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(gbytes);
}

// ---- navigation guard -----------------------------------------------------------------

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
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
    return nullptr;  // no new windows, ever
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
    auto* w = static_cast<Win*>(data);
    write_log_line(fmt::format("shell: page of {} ended ({}), reloading", w->cfg.label,
                               reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "out of memory"));
    webkit_web_view_reload(view);
}

// ---- the page bridge's message handler -----------------------------------------------

struct JsReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* wreply, gpointer data) {
    auto* w = static_cast<Win*>(data);
    auto* impl = w->impl;

    // The reply object is kept until the one answer has been given on the main loop.
    auto* hold = new JsReply{webkit_script_message_reply_ref(wreply),
                             JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    auto reply = std::make_shared<Reply>([hold](bool ok, std::string text) {
        auto answer = [hold, ok, text = std::move(text)] {
            if (ok) {
                JSCValue* v = jsc_value_new_string(hold->context, text.c_str());
                webkit_script_message_reply_return_value(hold->reply, v);
                g_object_unref(v);
            } else {
                webkit_script_message_reply_return_error_message(hold->reply,
                                                                 repair_utf8(text).c_str());
            }
            webkit_script_message_reply_unref(hold->reply);
            g_object_unref(hold->context);
            delete hold;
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

    Result<BridgeCall> call = fail("the message is not JSON data");
    {
        gchar* text = jsc_value_to_json(value, 0);
        if (text) call = check_bridge_message(text);
        g_free(text);
    }
    if (!call) {
        reply->reject(call.error().message);
        return TRUE;
    }
    if (call->kind == BridgeCall::Kind::invoke) {
        const std::string cmd = call->name;
        Invocation inv{std::move(call->name), std::move(call->args), w->cfg.label, reply};
        const bool handled = impl->opt.on_invoke && impl->opt.on_invoke(inv);
        if (!handled) reply->reject(command_not_found_text(cmd));
        return TRUE;
    }
    auto result = impl->shell_op(*w, call->name, call->args);
    if (result)
        reply->resolve_json(result->dump(-1, ' ', false, json::error_handler_t::replace));
    else
        reply->reject(result.error().message);
    return TRUE;
}

gboolean on_delete(GtkWidget* widget, GdkEvent*, gpointer) {
    // The windows live as long as the process: closing one only hides it.
    gtk_widget_hide(widget);
    return TRUE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* w = static_cast<Win*>(data);
    w->iconified = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    w->maximized = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    w->fullscreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    return FALSE;
}

void on_active_changed(GObject* obj, GParamSpec*, gpointer data) {
    auto* w = static_cast<Win*>(data);
    const bool active = gtk_window_is_active(GTK_WINDOW(obj));
    w->impl->deliver_event(*w, kFocusEvent, active ? "true" : "false");
}

std::string label_literal(const std::string& label) {
    return json(label).dump();
}

}  // namespace

Result<json> Shell::Impl::shell_op(Win& w, const std::string& op, const json& args) {
    if (!shell_op_allowed(op)) return fail(fmt::format("shell operation `{}` is not allowed", op));
    const auto& cfg = opt.config;
    if (op == "app.version") return json(cfg.version);
    if (op == "app.name") return json(cfg.product_name);
    if (op == "app.identifier") return json(cfg.identifier);
    if (op == "app.shell_version")
        return json(fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                webkit_get_micro_version()));
    // Listening is kept in the page; the shell delivers every event to every window.
    if (op == "event.listen" || op == "event.unlisten") return json(nullptr);
    if (op == "event.emit" || op == "event.emit_to") {
        if (!args.contains("event") || !args["event"].is_string())
            return fail("event name missing");
        const std::string name = args["event"];
        if (name.starts_with("murro://")) return fail("reserved event name");
        const json payload = args.contains("payload") ? args["payload"] : json(nullptr);
        const std::string text = payload.dump(-1, ' ', false, json::error_handler_t::replace);
        if (op == "event.emit") {
            self->emit(name, text);
        } else {
            if (!args.contains("target") || !args["target"].is_string())
                return fail("event target missing");
            if (Win* t = find(args["target"].get<std::string>())) deliver_event(*t, name, text);
        }
        return json(nullptr);
    }
    if (op == "window.list") {
        json labels = json::array();
        for (auto& x : wins) labels.push_back(x->cfg.label);
        return labels;
    }
    GtkWindow* win = w.window;
    const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(win));
    if (op == "window.scale_factor") return json(scale);
    if (op == "window.inner_size" || op == "window.outer_size") {
        int width = 0, height = 0;
        gtk_window_get_size(win, &width, &height);
        return json{{"width", width * scale}, {"height", height * scale}};
    }
    if (op == "window.inner_position" || op == "window.outer_position") {
        int x = 0, y = 0;
        gtk_window_get_position(win, &x, &y);
        return json{{"x", x * scale}, {"y", y * scale}};
    }
    if (op == "window.is_fullscreen") return json(w.fullscreen);
    if (op == "window.is_minimized") return json(w.iconified);
    if (op == "window.is_maximized") return json(static_cast<bool>(gtk_window_is_maximized(win)));
    if (op == "window.is_focused") return json(static_cast<bool>(gtk_window_is_active(win)));
    if (op == "window.is_decorated") return json(static_cast<bool>(gtk_window_get_decorated(win)));
    if (op == "window.is_resizable") return json(w.cfg.resizable);
    if (op == "window.is_maximizable") return json(w.cfg.maximizable);
    if (op == "window.is_minimizable") return json(w.cfg.minimizable);
    if (op == "window.is_closable") return json(w.cfg.closable);
    if (op == "window.is_visible")
        return json(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(win))));
    if (op == "window.is_enabled")
        return json(static_cast<bool>(gtk_widget_get_sensitive(GTK_WIDGET(win))));
    if (op == "window.is_always_on_top") return json(w.cfg.always_on_top);
    if (op == "window.title") {
        const char* t = gtk_window_get_title(win);
        return json(t ? t : "");
    }
    if (op == "window.current_monitor") return monitor_json(monitor_of(w));
    if (op == "window.primary_monitor") return monitor_json(primary_gdk_monitor());
    if (op == "window.available_monitors") {
        json list = json::array();
        if (GdkDisplay* d = gdk_display_get_default())
            for (int i = 0; i < gdk_display_get_n_monitors(d); ++i)
                list.push_back(monitor_json(gdk_display_get_monitor(d, i)));
        return list;
    }
    if (op == "window.cursor_position") {
        int x = 0, y = 0;
        if (GdkDisplay* d = gdk_display_get_default())
            if (GdkSeat* seat = gdk_display_get_default_seat(d))
                if (GdkDevice* p = gdk_seat_get_pointer(seat))
                    gdk_device_get_position(p, nullptr, &x, &y);
        return json{{"x", x * scale}, {"y", y * scale}};
    }
    if (op == "window.toggle_maximize") {
        do_toggle_maximize(w);
        return json(nullptr);
    }
    if (op == "window.center") {
        do_center(w);
        return json(nullptr);
    }
    if (op == "window.hide") {
        gtk_widget_hide(GTK_WIDGET(win));
        return json(nullptr);
    }
    if (op == "window.show") {
        gtk_widget_show(GTK_WIDGET(win));
        return json(nullptr);
    }
    if (op == "window.minimize") {
        gtk_window_iconify(win);
        return json(nullptr);
    }
    if (op == "window.set_focus") {
        gtk_window_present(win);
        return json(nullptr);
    }
    if (op == "window.start_dragging") {
        do_start_dragging(w);
        return json(nullptr);
    }
    if (op == "window.set_size") {
        auto dim = [&](const char* key) -> std::optional<int> {
            if (!args.contains(key) || !args[key].is_number()) return std::nullopt;
            const double v = args[key].get<double>();
            if (!std::isfinite(v) || v < 1 || v > 100000) return std::nullopt;
            return static_cast<int>(std::lround(v));
        };
        const auto width = dim("width");
        const auto height = dim("height");
        if (!width || !height) return fail("set_size needs a width and a height in logical pixels");
        do_set_size(w, Size{*width, *height});
        return json(nullptr);
    }
    return fail(fmt::format("shell operation `{}` is not available", op));
}

Shell::Shell(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {
    impl_->self = this;
}

Shell::~Shell() {
    for (auto& w : impl_->wins) {
        // No focus or state callbacks into a window that is going away.
        if (w->window) g_signal_handlers_disconnect_by_data(w->window, w.get());
        if (w->view) g_signal_handlers_disconnect_by_data(w->view, w.get());
        if (w->ucm) g_signal_handlers_disconnect_by_data(w->ucm, w.get());
        if (w->window) gtk_widget_destroy(GTK_WIDGET(w->window));
    }
    if (impl_->context) g_object_unref(impl_->context);
}

Result<std::unique_ptr<Shell>> Shell::create(ShellOptions options) {
    MainThread::install();
    auto impl = std::make_unique<Impl>();
    impl->opt = std::move(options);
    auto* raw = impl.get();
    std::unique_ptr<Shell> shell(new Shell(std::move(impl)));

    WebKitWebsiteDataManager* data = nullptr;
    if (raw->opt.webkit_data_dir.empty()) {
        data = webkit_website_data_manager_new_ephemeral();
    } else {
        const std::string base = raw->opt.webkit_data_dir.string();
        const std::string cache = (raw->opt.webkit_data_dir / "cache").string();
        data = webkit_website_data_manager_new("base-data-directory", base.c_str(),
                                               "base-cache-directory", cache.c_str(), nullptr);
    }
    raw->context = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);
    webkit_web_context_set_cache_model(raw->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    webkit_web_context_register_uri_scheme(raw->context, "murro", on_scheme_request, raw, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(raw->context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "murro");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "murro");

    const std::string bridge(bridge_script());
    const bool console = std::getenv("MURRO_WEBKIT_CONSOLE") != nullptr;

    for (const auto& cfg : raw->opt.config.windows) {
        auto w = std::make_unique<Win>();
        w->cfg = cfg;
        w->impl = raw;

        w->ucm = webkit_user_content_manager_new();
        const std::string source =
            "window.__murroWindowLabel = " + label_literal(cfg.label) + ";\n" + bridge;
        const gchar* allow[] = {"murro://localhost/*", nullptr};
        WebKitUserScript* script =
            webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(w->ucm, script);
        webkit_user_script_unref(script);
        webkit_user_content_manager_register_script_message_handler_with_reply(w->ucm, "murro",
                                                                               nullptr);
        g_signal_connect(w->ucm, "script-message-with-reply-received::murro",
                         G_CALLBACK(on_script_message), w.get());

        w->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", raw->context,
                                               "user-content-manager", w->ucm, nullptr));
        g_object_unref(w->ucm);  // the view holds it
        WebKitSettings* settings = webkit_web_view_get_settings(w->view);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
        webkit_settings_set_zoom_text_only(settings, FALSE);
        if (console) webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
#ifndef NDEBUG
        webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
        g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), w.get());
        g_signal_connect(w->view, "create", G_CALLBACK(on_create), w.get());
        g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                         w.get());

        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        w->window = GTK_WINDOW(window);
        gtk_widget_set_name(window, cfg.label.c_str());
        gtk_window_set_role(w->window, cfg.label.c_str());
        if (!cfg.title.empty()) gtk_window_set_title(w->window, cfg.title.c_str());
        gtk_window_set_default_size(w->window, cfg.size.width, cfg.size.height);
        if (!cfg.resizable) gtk_widget_set_size_request(window, cfg.size.width, cfg.size.height);
        gtk_window_set_resizable(w->window, cfg.resizable);
        if (cfg.min_size) {
            GdkGeometry geom{};
            geom.min_width = cfg.min_size->width;
            geom.min_height = cfg.min_size->height;
            gtk_window_set_geometry_hints(w->window, nullptr, &geom, GDK_HINT_MIN_SIZE);
        }
        if (cfg.center) gtk_window_set_position(w->window, GTK_WIN_POS_CENTER);
        gtk_window_set_decorated(w->window, cfg.decorations);
        gtk_window_set_deletable(w->window, cfg.closable);
        gtk_window_set_focus_on_map(w->window, cfg.focus);
        gtk_window_set_accept_focus(w->window, cfg.focusable);
        gtk_window_set_keep_above(w->window, cfg.always_on_top);
        gtk_window_set_keep_below(w->window, cfg.always_on_bottom);
        gtk_window_set_skip_taskbar_hint(w->window, cfg.skip_taskbar);
        gtk_window_set_skip_pager_hint(w->window, cfg.skip_taskbar);
        if (cfg.visible_on_all_workspaces) gtk_window_stick(w->window);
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
        g_signal_connect(window, "notify::is-active", G_CALLBACK(on_active_changed), w.get());

        const std::string uri = std::string(kPageOrigin) + "/" + cfg.page;
        webkit_web_view_load_uri(w->view, uri.c_str());
        if (cfg.visible) gtk_widget_show(window);
        raw->wins.push_back(std::move(w));
    }
    return shell;
}

int Shell::run() {
    if (!impl_->exit_requested) {
        impl_->running = true;
        gtk_main();
        impl_->running = false;
    }
    return impl_->exit_code;
}

void Shell::request_exit(int code) {
    auto* impl = impl_.get();
    MainThread::post([impl, code] {
        if (impl->exit_requested) return;
        impl->exit_requested = true;
        impl->exit_code = code;
        if (impl->running) gtk_main_quit();
    });
}

void Shell::emit(std::string_view event, std::string payload_json) {
    auto* impl = impl_.get();
    MainThread::post([impl, name = repair_utf8(event), payload = repair_utf8(payload_json)] {
        for (auto& w : impl->wins) impl->deliver_event(*w, name, payload);
    });
}

namespace {

template <class F>
void on_window(Shell::Impl* impl, std::string_view label, F&& fn) {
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
        w.cfg.always_on_top = on;
        gtk_window_set_keep_above(w.window, on);
    });
}
void Shell::set_size(std::string_view label, Size logical) {
    on_window(impl_.get(), label, [logical](Win& w) { Impl::do_set_size(w, logical); });
}
void Shell::set_position(std::string_view label, int x, int y) {
    on_window(impl_.get(), label, [x, y](Win& w) {
        const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w.window)));
        gtk_window_move(w.window, x / scale, y / scale);
    });
}
void Shell::set_ignore_pointer(std::string_view label, bool ignore) {
    on_window(impl_.get(), label, [ignore](Win& w) {
        if (ignore) {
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
    auto r =
        call_on_main<std::optional<Size>>([impl, l = std::string(label)]() -> std::optional<Size> {
            Win* w = impl->find(l);
            if (!w) return std::nullopt;
            int width = 0, height = 0;
            gtk_window_get_size(w->window, &width, &height);
            const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w->window));
            return Size{width * scale, height * scale};
        });
    return r ? *r : std::nullopt;
}

std::optional<Monitor> Shell::primary_monitor() {
    auto r = call_on_main<std::optional<Monitor>>([]() -> std::optional<Monitor> {
        GdkMonitor* m = Impl::primary_gdk_monitor();
        if (!m) return std::nullopt;
        return Impl::describe(m);
    });
    return r ? *r : std::nullopt;
}

void Shell::realize_windows() {
    for (auto& w : impl_->wins) gtk_widget_realize(GTK_WIDGET(w->window));
}

GtkWindow* Shell::gtk_window(std::string_view label) {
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
    for (auto& w : impl_->wins) out.push_back(w->cfg.label);
    return out;
}

void Shell::set_navigation_guard_for_testing(bool on) {
    impl_->guard = on;
}

}  // namespace murro::shell
