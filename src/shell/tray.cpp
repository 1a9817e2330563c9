/*
 * Puts an indicator in the tray with no link-time dependency on an app-indicator library. load_api
 * opens the first library that has the required functions, write_tray_icon saves the spec's pixels
 * as a PNG in the first directory that accepts it, and Tray::create builds the GTK menu, then the
 * indicator pointed at that file. A menu click reaches spec.on_item through an ItemData owned by
 * Impl, which points at Impl's own copy of the handler.
 */
#include "shell/tray.h"

#include <dlfcn.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <filesystem>

#include <fmt/format.h>

#include "shell/gobject_ptr.h"

namespace murro::shell {
namespace {

// The part of the app-indicator C API we use; both libraries share it.
struct IndicatorApi {
    // Handle of the library every pointer below came from; it is not closed once the API is
    // returned.
    void* lib = nullptr;
    GObject* (*new_indicator)(const gchar*, const gchar*, int) = nullptr;
    void (*set_status)(GObject*, int) = nullptr;
    void (*set_menu)(GObject*, GtkMenu*) = nullptr;
    void (*set_icon_full)(GObject*, const gchar*, const gchar*) = nullptr;
    // Optional: load_api accepts a library without it, and create calls it only when found.
    void (*set_title)(GObject*, const gchar*) = nullptr;
};

// Passed as plain ints because the library's headers are not included.
constexpr int kCategoryApplicationStatus = 0;
constexpr int kStatusActive = 1;

// Tries the names in order and returns the first library with the four required symbols. Failures
// pile up with "; " between them, e.g. "tray: no app-indicator library (<dlerror text>;
// libappindicator3.so.1: missing functions)".
Result<IndicatorApi> load_api() {
    static constexpr const char* kLibraries[] = {"libayatana-appindicator3.so.1",
                                                 "libappindicator3.so.1"};
    std::string errors;
    for (const char* name : kLibraries) {
        // RTLD_NOW makes unresolvable symbols fail here rather than at the first call; RTLD_LOCAL
        // keeps the library's symbols out of later lookups.
        void* lib = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (!lib) {
            const char* e = dlerror();
            // dlerror can return null, and then the library name stands in the message.
            errors += fmt::format("{}{}", errors.empty() ? "" : "; ", e ? e : name);
            continue;
        }
        IndicatorApi api;
        api.lib = lib;
        api.new_indicator =
            reinterpret_cast<decltype(api.new_indicator)>(dlsym(lib, "app_indicator_new"));
        api.set_status =
            reinterpret_cast<decltype(api.set_status)>(dlsym(lib, "app_indicator_set_status"));
        api.set_menu =
            reinterpret_cast<decltype(api.set_menu)>(dlsym(lib, "app_indicator_set_menu"));
        api.set_icon_full = reinterpret_cast<decltype(api.set_icon_full)>(
            dlsym(lib, "app_indicator_set_icon_full"));
        api.set_title =
            reinterpret_cast<decltype(api.set_title)>(dlsym(lib, "app_indicator_set_title"));
        if (api.new_indicator && api.set_status && api.set_menu && api.set_icon_full) return api;
        errors += fmt::format("{}{}: missing functions", errors.empty() ? "" : "; ", name);
        // A library without the functions is closed before the next name is tried.
        dlclose(lib);
    }
    return fail(fmt::format("tray: no app-indicator library ({})", errors));
}

// Wraps icon_rgba without copying: 32 x 32, with alpha, 8 bits a channel, 128 bytes a row. The
// null destroy notify leaves the buffer to the spec, so it must hold 4,096 bytes and outlive the
// save.
Status save_icon(const TraySpec& spec, const std::filesystem::path& file) {
    const GObjectPtr<GdkPixbuf> pix(gdk_pixbuf_new_from_data(
        spec.icon_rgba, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4, nullptr, nullptr));
    GErrorPtr err;
    if (gdk_pixbuf_save(pix.get(), file.c_str(), "png", out(err), nullptr)) return {};
    return fail(error_text(err));
}

}  // namespace

Result<std::filesystem::path> write_tray_icon(const TraySpec& spec) {
    // The icon is cosmetic: a place that cannot take it (unwritable, full, a stray file
    // or directory in the way) only sends it to the next one.
    const std::filesystem::path candidates[] = {
        std::filesystem::path(g_get_user_runtime_dir()) / "murro",
        std::filesystem::path(g_get_user_cache_dir()) / "murro"};
    // Each failed place adds "<dir>: <reason>", so the final error names every place that was
    // tried.
    std::string errors;
    auto note = [&](const std::filesystem::path& dir, std::string_view what) {
        errors += fmt::format("{}{}: {}", errors.empty() ? "" : "; ", dir.string(), what);
    };
    const std::string name = spec.id + ".png";
    for (const auto& dir : candidates) {
        std::error_code ec;
        // The error_code overload reports instead of throwing, and a directory that already exists
        // is not an error.
        std::filesystem::create_directories(dir, ec);
        if (ec) {
            note(dir, ec.message());
            continue;
        }
        ::chmod(dir.c_str(), 0700);
        auto saved = save_icon(spec, dir / name);
        // Returns the directory, not the file; the caller appends "<id>.png" again.
        if (saved) return dir;
        note(dir, saved.error().message);
    }
    // Last, a private directory of our own under the temporary directory.
    GErrorPtr err;
    // Each call makes a new directory with a unique name, so this fallback never reuses an earlier
    // one.
    if (const GCharsPtr<> tmp{g_dir_make_tmp("murro-XXXXXX", out(err))}) {
        const std::filesystem::path dir(tmp.get());
        auto saved = save_icon(spec, dir / name);
        if (saved) return dir;
        note(dir, saved.error().message);
    } else {
        // Without a directory, the failure is recorded against the temporary directory's root.
        note(g_get_tmp_dir(), error_text(err));
    }
    return fail(fmt::format("tray: cannot write the icon: {}", errors));
}

namespace {

// User data of one item's "activate" signal. It points at Impl::handler rather than holding a
// copy, so every item calls the one handler Impl keeps.
struct ItemData {
    std::function<void(const std::string&)>* handler;
    std::string id;
};

void on_activate(GtkMenuItem*, gpointer data) {
    auto* d = static_cast<ItemData*>(data);
    // on_item may be left empty; a click then does nothing.
    if (*d->handler) (*d->handler)(d->id);
}

}  // namespace

struct Tray::Impl {
    IndicatorApi api;
    GObjectPtr<GObject> indicator;
    GObjectPtr<GtkWidget> menu;  // sunk: ours until the indicator takes its own reference
    std::function<void(const std::string&)> handler;
    // Heap-allocated so the raw pointers given to g_signal_connect stay valid when the vector
    // grows.
    std::vector<std::unique_ptr<ItemData>> items;
};

Tray::Tray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The library stays loaded: GLib types it registered cannot be unloaded.
Tray::~Tray() = default;

Result<std::unique_ptr<Tray>> Tray::create(const TraySpec& spec) {
    auto api = load_api();
    if (!api) return std::unexpected(api.error());
    auto impl = std::make_unique<Impl>();
    impl->api = *api;
    impl->handler = spec.on_item;

    // Items first, then the menu in display order.
    std::vector<GtkWidget*> widgets;
    for (const auto& item : spec.items) {
        // An empty id makes a separator: its text is ignored and it gets no signal.
        GtkWidget* w = item.id.empty() ? gtk_separator_menu_item_new()
                                       : gtk_menu_item_new_with_label(item.text.c_str());
        if (!w) return fail("tray: cannot create a menu item");
        if (!item.id.empty()) {
            // &impl->handler stays valid because Impl lives on the heap and only its pointer is
            // moved into the Tray.
            auto data = std::make_unique<ItemData>(ItemData{&impl->handler, item.id});
            g_signal_connect(w, "activate", G_CALLBACK(on_activate), data.get());
            impl->items.push_back(std::move(data));
        }
        widgets.push_back(w);
    }
    // Sinking the floating reference lets GObjectPtr hold the menu's only reference until
    // set_menu.
    impl->menu.reset(GTK_WIDGET(g_object_ref_sink(gtk_menu_new())));
    for (GtkWidget* w : widgets) {
        gtk_menu_shell_append(GTK_MENU_SHELL(impl->menu.get()), w);
        gtk_widget_show(w);
    }

    // Checked only after the menu is built; with no pixels the whole tray fails.
    if (!spec.icon_rgba) return fail("tray: no icon");
    auto dir = write_tray_icon(spec);
    if (!dir) return std::unexpected(dir.error());

    // The icon goes by its absolute path: an icon theme path sends the library's
    // fallback tray (used when no StatusNotifier host runs) through a search-path loop
    // that reads past the end of the list.
    const std::string icon = (*dir / (spec.id + ".png")).string();
    impl->indicator.reset(
        impl->api.new_indicator(spec.id.c_str(), icon.c_str(), kCategoryApplicationStatus));
    GObject* indicator = impl->indicator.get();
    if (!indicator) return fail("tray: the indicator could not be created");
    impl->api.set_icon_full(indicator, icon.c_str(), spec.tooltip.c_str());
    // set_title is the one optional function, so it is skipped when the library lacks it.
    if (impl->api.set_title) impl->api.set_title(indicator, spec.tooltip.c_str());
    impl->api.set_status(indicator, kStatusActive);
    // The menu is attached last, once the indicator has its icon, title and status.
    impl->api.set_menu(indicator, GTK_MENU(impl->menu.get()));
    return std::unique_ptr<Tray>(new Tray(std::move(impl)));
}

}  // namespace murro::shell
