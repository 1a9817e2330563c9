#include "shell/single_instance.h"

#include <gio/gio.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "common/thread.h"
#include "common/utf8.h"
#include "shell/config.h"
#include "shell/gobject_ptr.h"
#include "shell/hand_over.h"
#include "state/instance_lock.h"
#include "state/log.h"

namespace murro::shell {
namespace {

constexpr const char* kIntrospection =
    "<node>"
    "  <interface name='org.SingleInstance.DBus'>"
    "    <method name='ExecuteCallback'>"
    "      <arg type='as' name='argv' direction='in'/>"
    "      <arg type='s' name='cwd' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";

// How long a later launch waits for the running process to take its arguments.
constexpr int kHandOverTimeoutMs = 10000;

// Empty when it cannot be determined (a directory removed under the launch, say); GLib's
// own answer would make up "/".
std::string current_dir() {
    std::error_code ec;
    const auto cwd = std::filesystem::current_path(ec);
    return ec ? std::string() : repair_utf8(cwd.native());
}

}  // namespace

struct SingleInstance::Impl {
    SecondInstanceCallback callback;
    GObjectPtr<GDBusConnection> bus;
    GMainContextPtr context;
    GMainLoopPtr loop;
    guint registration = 0;
    std::thread thread;
    std::string path;
    std::optional<InstanceLock> lock;  // held for the life of the guard

    static void on_method(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                          const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                          gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (g_strcmp0(method, "ExecuteCallback") != 0) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                  G_DBUS_ERROR_UNKNOWN_METHOD, "no such method");
            return;
        }
        auto hand_over = read_hand_over(params);
        if (!hand_over) {
            g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                  G_DBUS_ERROR_INVALID_ARGS, "expected (ass)");
            return;
        }
        // Answer first: the later launch must not wait on what the callback does.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        if (self->callback) self->callback(std::move(hand_over->argv), std::move(hand_over->cwd));
    }
};

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SingleInstance::~SingleInstance() {
    if (impl_->loop) {
        GMainLoop* loop = impl_->loop.get();
        g_main_context_invoke(
            impl_->context.get(),
            [](gpointer l) -> gboolean {
                g_main_loop_quit(static_cast<GMainLoop*>(l));
                return G_SOURCE_REMOVE;
            },
            loop);
        if (impl_->thread.joinable()) impl_->thread.join();
    }
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::acquire(
    const std::string& identifier, const std::vector<std::string>& argv,
    SecondInstanceCallback callback, InstanceRole& role,
    const std::optional<std::filesystem::path>& lock_file) {
    role = InstanceRole::primary;
    auto impl = std::make_unique<Impl>();
    impl->callback = std::move(callback);
    const std::string name = single_instance_bus_name(identifier);
    impl->path = single_instance_object_path(identifier);

    GErrorPtr err;
    // A private connection: its method calls are dispatched on our service thread's
    // context, whatever the main thread is doing.
    if (const GCharsPtr<> address{
            g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, out(err))}) {
        impl->bus.reset(g_dbus_connection_new_for_address_sync(
            address.get(),
            static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                              G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
            nullptr, nullptr, out(err)));
    }
    if (!impl->bus) {
        const std::string why = error_text(err);
        if (!lock_file) {
            write_log_line(fmt::format(
                "single-instance: no session bus ({}) — running without the guard", why));
        } else {
            auto lock = InstanceLock::try_acquire(*lock_file);
            switch (lock.outcome()) {
                case InstanceLock::Outcome::held:
                    write_log_line(fmt::format(
                        "single-instance: no session bus ({}) — {} keeps this the only instance",
                        why, lock_file->string()));
                    impl->lock.emplace(std::move(lock));
                    break;
                case InstanceLock::Outcome::busy:
                    write_log_line(fmt::format(
                        "single-instance: no session bus ({}) and murro is already running — "
                        "this launch ends without handing over its arguments",
                        why));
                    role = InstanceRole::already_running;
                    break;
                case InstanceLock::Outcome::failed:
                    write_log_line(fmt::format(
                        "single-instance: no session bus ({}) and {} — running without the guard",
                        why, lock.error()));
                    break;
            }
        }
        return std::unique_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
    }
    g_dbus_connection_set_exit_on_close(impl->bus.get(), FALSE);

    // The service thread registers the object on its own context, then runs it.
    impl->context.reset(g_main_context_new());
    impl->loop.reset(g_main_loop_new(impl->context.get(), FALSE));
    struct Start {
        std::mutex mu;
        std::condition_variable cv;
        bool ready = false;
        guint id = 0;
        std::string error;
    } start;
    Impl* raw = impl.get();
    auto service = start_thread([raw, &start] {
        pthread_setname_np(pthread_self(), "murro-instance");
        g_main_context_push_thread_default(raw->context.get());
        GErrorPtr e;
        const std::unique_ptr<GDBusNodeInfo, GFreeWith<g_dbus_node_info_unref>> info(
            g_dbus_node_info_new_for_xml(kIntrospection, out(e)));
        guint id = 0;
        if (info) {
            static const GDBusInterfaceVTable vtable = {Impl::on_method, nullptr, nullptr, {}};
            id = g_dbus_connection_register_object(raw->bus.get(), raw->path.c_str(),
                                                   info->interfaces[0], &vtable, raw, nullptr,
                                                   out(e));
        }
        {
            // Notified under the lock: once the waiter sees `ready` it may return and
            // take `start` (on its stack) with it.
            std::lock_guard lock(start.mu);
            start.id = id;
            if (e) start.error = e->message;
            start.ready = true;
            start.cv.notify_all();
        }
        if (id != 0) g_main_loop_run(raw->loop.get());
        if (id != 0) g_dbus_connection_unregister_object(raw->bus.get(), id);
        g_main_context_pop_thread_default(raw->context.get());
    });
    if (!service) {
        impl->loop.reset();
        return fail(fmt::format("single-instance: cannot start the service thread: {}",
                                service.error().message));
    }
    impl->thread = std::move(*service);
    {
        std::unique_lock lock(start.mu);
        start.cv.wait(lock, [&] { return start.ready; });
    }
    if (start.id == 0) {
        impl->thread.join();
        impl->loop.reset();
        return fail(fmt::format("single-instance: cannot serve {}: {}", impl->path, start.error));
    }
    impl->registration = start.id;
    // From here on the guard owns the service thread: every return stops it properly.
    std::unique_ptr<SingleInstance> guard(new SingleInstance(std::move(impl)));
    Impl* const self = guard->impl_.get();

    const GVariantPtr reply(g_dbus_connection_call_sync(
        self->bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name.c_str(), 0x4u /* DBUS_NAME_FLAG_DO_NOT_QUEUE */),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kHandOverTimeoutMs, nullptr, out(err)));
    if (!reply)
        return fail(fmt::format("single-instance: cannot ask for {}: {}", name, error_text(err)));
    guint32 result = 0;
    g_variant_get(reply.get(), "(u)", &result);
    if (result == 1 /* PRIMARY_OWNER */ || result == 4 /* ALREADY_OWNER */) {
        // The bus decides while it works; the lock is for later launches that find no
        // bus. Held already, it belongs to an instance that started without the bus: that
        // one listens to the keyboards too and cannot be reached over the bus, so this
        // launch gives the name back and ends, as a launch without the bus would.
        if (lock_file) {
            auto lock = InstanceLock::try_acquire(*lock_file);
            if (lock.outcome() == InstanceLock::Outcome::held) self->lock.emplace(std::move(lock));
            if (lock.outcome() == InstanceLock::Outcome::busy) {
                const GVariantPtr released(g_dbus_connection_call_sync(
                    self->bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                    "org.freedesktop.DBus", "ReleaseName", g_variant_new("(s)", name.c_str()),
                    G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kHandOverTimeoutMs, nullptr,
                    nullptr));
                write_log_line(fmt::format(
                    "single-instance: murro is already running without the session bus ({} is "
                    "held) — this launch ends without handing over its arguments",
                    lock_file->string()));
                role = InstanceRole::already_running;
            }
        }
        return guard;
    }

    // Someone else owns it: hand our arguments over and let the caller end.
    const GVariantPtr done(g_dbus_connection_call_sync(
        self->bus.get(), name.c_str(), self->path.c_str(), kSingleInstanceInterface,
        "ExecuteCallback", hand_over_body(argv, current_dir()), nullptr, G_DBUS_CALL_FLAGS_NONE,
        kHandOverTimeoutMs, nullptr, out(err)));
    if (!done)
        return fail(
            fmt::format("murro is already running but did not answer: {}", error_text(err)));
    role = InstanceRole::handed_over;
    return guard;
}

}  // namespace murro::shell
