// Which window has the keyboard focus, from the compositor's list of toplevel windows
// (wlr-foreign-toplevel-management, version 3 at most), read on a thread of our own.
//
// Why a connection and a thread of its own: the compositor sends the list's changes
// whenever a window changes (a terminal's title changes with every command), and a
// client that leaves them unread fills its socket until the compositor drops it. The
// session keyboard's connection is read only while it types; this one is read always.
//
// Being read on its own thread, the list lags the compositor by however long that thread
// takes to be scheduled: a catch-up asks the thread for a round trip on the connection.
// The compositor answers requests in order, after every event it sent before, so once
// the answer is read every focus change it made before the request is counted.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "common/thread.h"
#include "dictation/typing/typing_ports.h"
#include "dictation/typing/wayland_wait.h"
#include "state/log.h"

namespace murro {
namespace {

// --- the protocol, as the compositor expects it -------------------------------------
//
// zwlr_foreign_toplevel_manager_v1
//   request 0 stop()
//   event 0 toplevel(toplevel: new_id zwlr_foreign_toplevel_handle_v1)
//   event 1 finished()  -- no more events; the compositor destroys the manager
// zwlr_foreign_toplevel_handle_v1
//   requests 0..3 set/unset maximized/minimized, 4 activate(seat), 5 close,
//   6 set_rectangle(surface, x, y, width, height), 7 destroy() (destructor),
//   8 set_fullscreen(output, since 2), 9 unset_fullscreen (since 2)
//   event 0 title(string), 1 app_id(string), 2 output_enter(wl_output),
//   3 output_leave(wl_output), 4 state(array of uint), 5 done(), 6 closed(),
//   7 parent(handle or null, since 3)
// A handle's changes come as events ending with done; state holds the window's states,
// 2 (activated) while it has the keyboard focus.

extern const wl_interface handle_interface;

const wl_interface* const no_types[] = {nullptr, nullptr, nullptr, nullptr, nullptr};
const wl_interface* const toplevel_types[] = {&handle_interface};
const wl_interface* const seat_types[] = {&wl_seat_interface};
const wl_interface* const rectangle_types[] = {&wl_surface_interface, nullptr, nullptr, nullptr,
                                               nullptr};
const wl_interface* const output_types[] = {&wl_output_interface};
const wl_interface* const parent_types[] = {&handle_interface};

const wl_interface** types(const wl_interface* const* t) {
    return const_cast<const wl_interface**>(t);
}

const wl_message manager_requests[] = {
    {"stop", "", types(no_types)},
};
const wl_message manager_events[] = {
    {"toplevel", "n", types(toplevel_types)},
    {"finished", "", types(no_types)},
};
const wl_interface manager_interface = {
    "zwlr_foreign_toplevel_manager_v1", 3, 1, manager_requests, 2, manager_events,
};

const wl_message handle_requests[] = {
    {"set_maximized", "", types(no_types)},
    {"unset_maximized", "", types(no_types)},
    {"set_minimized", "", types(no_types)},
    {"unset_minimized", "", types(no_types)},
    {"activate", "o", types(seat_types)},
    {"close", "", types(no_types)},
    {"set_rectangle", "oiiii", types(rectangle_types)},
    {"destroy", "", types(no_types)},
    {"set_fullscreen", "2?o", types(output_types)},
    {"unset_fullscreen", "2", types(no_types)},
};
const wl_message handle_events[] = {
    {"title", "s", types(no_types)},
    {"app_id", "s", types(no_types)},
    {"output_enter", "o", types(output_types)},
    {"output_leave", "o", types(output_types)},
    {"state", "a", types(no_types)},
    {"done", "", types(no_types)},
    {"closed", "", types(no_types)},
    {"parent", "3?o", types(parent_types)},
};
const wl_interface handle_interface = {
    "zwlr_foreign_toplevel_handle_v1", 3, 10, handle_requests, 8, handle_events,
};

constexpr uint32_t handle_request_destroy = 7;
constexpr uint32_t state_activated = 2;

// The listeners, laid out as libwayland calls them: one function per event, in order.
struct ManagerListener {
    void (*toplevel)(void*, wl_proxy*, wl_proxy*);
    void (*finished)(void*, wl_proxy*);
};
struct HandleListener {
    void (*title)(void*, wl_proxy*, const char*);
    void (*app_id)(void*, wl_proxy*, const char*);
    void (*output_enter)(void*, wl_proxy*, wl_proxy*);
    void (*output_leave)(void*, wl_proxy*, wl_proxy*);
    void (*state)(void*, wl_proxy*, wl_array*);
    void (*done)(void*, wl_proxy*);
    void (*closed)(void*, wl_proxy*);
    void (*parent)(void*, wl_proxy*, wl_proxy*);
};

class ToplevelFocusWatch final : public FocusWatch {
  public:
    ToplevelFocusWatch(std::chrono::milliseconds bound, std::chrono::milliseconds lag)
        : bound_(bound), lag_(lag) {}
    ~ToplevelFocusWatch() override {
        if (reader_.joinable()) {
            wake_event_fd(stop_fd_);
            reader_.join();
        }
        for (const auto& [callback, ticket] : syncs_) wl_callback_destroy(callback);
        for (const auto& [handle, pending] : handles_) wl_proxy_destroy(handle);
        if (manager_) wl_proxy_destroy(manager_);
        if (registry_) wl_registry_destroy(registry_);
        if (display_) wl_display_disconnect(display_);
        if (stop_fd_ >= 0) ::close(stop_fd_);
        if (sync_fd_ >= 0) ::close(sync_fd_);
    }
    ToplevelFocusWatch(const ToplevelFocusWatch&) = delete;
    ToplevelFocusWatch& operator=(const ToplevelFocusWatch&) = delete;

    uint64_t focus_changes() const override { return changes_.load(); }
    std::string focused_app_id() const override {
        std::lock_guard lock(app_id_mu_);
        return focused_app_id_;
    }

    bool catch_up(std::chrono::milliseconds bound) override {
        std::unique_lock lock(sync_mu_);
        // A reader that ended counted the loss as a change: nothing more is to be learnt.
        if (reader_done_) return true;
        const uint64_t ticket = ++asked_;
        wake_event_fd(sync_fd_);
        return sync_cv_.wait_for(lock, bound, [&] { return answered_ >= ticket || reader_done_; });
    }

    Status connect() {
        stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
        sync_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stop_fd_ < 0 || sync_fd_ < 0)
            return fail(fmt::format("no event descriptor ({})", std::strerror(errno)));
        display_ = wl_display_connect(nullptr);
        if (!display_) return fail(fmt::format("no Wayland display ({})", std::strerror(errno)));
        registry_ = wl_display_get_registry(display_);
        static const wl_registry_listener listener = {
            [](void* data, wl_registry* registry, uint32_t name, const char* interface,
               uint32_t version) {
                auto* self = static_cast<ToplevelFocusWatch*>(data);
                if (self->manager_ || std::strcmp(interface, manager_interface.name) != 0) return;
                self->manager_ = static_cast<wl_proxy*>(wl_registry_bind(
                    registry, name, &manager_interface,
                    std::min<uint32_t>(version, static_cast<uint32_t>(manager_interface.version))));
                static const ManagerListener manager_listener = {
                    [](void* watch, wl_proxy*, wl_proxy* handle) {
                        static_cast<ToplevelFocusWatch*>(watch)->add(handle);
                    },
                    [](void* watch, wl_proxy*) {
                        static_cast<ToplevelFocusWatch*>(watch)->finished_ = true;
                    },
                };
                wl_proxy_add_listener(self->manager_,
                                      reinterpret_cast<void (**)(void)>(
                                          const_cast<ManagerListener*>(&manager_listener)),
                                      self);
            },
            [](void*, wl_registry*, uint32_t) {},
        };
        wl_registry_add_listener(registry_, &listener, this);
        const auto deadline = std::chrono::steady_clock::now() + bound_;
        // The first round trip finds the manager, the second brings the list as it is.
        if (!wayland_roundtrip(display_, deadline)) return fail("the compositor did not answer");
        if (!manager_) return fail("the compositor offers no window list");
        if (!wayland_roundtrip(display_, deadline))
            return fail("the compositor did not send its window list");
        if (finished_) return fail("the compositor ended its window list");
        auto reader = start_thread([this] { read_changes(); });
        if (!reader) return fail(fmt::format("no thread to read it ({})", reader.error().message));
        reader_ = std::move(*reader);
        return {};
    }

  private:
    void add(wl_proxy* handle) {
        handles_.emplace(handle, Toplevel{});
        static const HandleListener handle_listener = {
            [](void*, wl_proxy*, const char*) {},
            [](void* data, wl_proxy* toplevel, const char* app_id) {
                static_cast<ToplevelFocusWatch*>(data)->handles_[toplevel].app_id =
                    app_id ? app_id : "";
            },
            [](void*, wl_proxy*, wl_proxy*) {},
            [](void*, wl_proxy*, wl_proxy*) {},
            [](void* data, wl_proxy* toplevel, wl_array* states) {
                bool activated = false;
                const auto* s = static_cast<const uint32_t*>(states->data);
                for (size_t i = 0; i < states->size / sizeof(uint32_t); ++i)
                    activated = activated || s[i] == state_activated;
                auto* self = static_cast<ToplevelFocusWatch*>(data);
                self->handles_[toplevel].activated = activated;
                // Counted now rather than at the window's done: the compositor may send
                // done only once it is idle, after answering a catch-up asked meanwhile,
                // while the keyboard focus has already moved with the state.
                self->apply(toplevel);
            },
            [](void* data, wl_proxy* toplevel) {
                static_cast<ToplevelFocusWatch*>(data)->apply(toplevel);
            },
            [](void* data, wl_proxy* toplevel) {
                static_cast<ToplevelFocusWatch*>(data)->closed(toplevel);
            },
            [](void*, wl_proxy*, wl_proxy*) {},
        };
        wl_proxy_add_listener(
            handle,
            reinterpret_cast<void (**)(void)>(const_cast<HandleListener*>(&handle_listener)), this);
    }

    // A handle's state changed: the focused window is this one, or no longer is.
    void apply(wl_proxy* handle) {
        const Toplevel& toplevel = handles_[handle];
        if (toplevel.activated && focused_ != handle) {
            focused_ = handle;
            set_focused_app_id(toplevel.app_id);
            changes_.fetch_add(1);
        } else if (!toplevel.activated && focused_ == handle) {
            focused_ = nullptr;
            set_focused_app_id("");
            changes_.fetch_add(1);
        } else if (focused_ == handle) {
            set_focused_app_id(toplevel.app_id);
        }
    }

    void set_focused_app_id(const std::string& app_id) {
        std::lock_guard lock(app_id_mu_);
        focused_app_id_ = app_id;
    }

    void closed(wl_proxy* handle) {
        if (focused_ == handle) {
            focused_ = nullptr;
            set_focused_app_id("");
            changes_.fetch_add(1);
        }
        handles_.erase(handle);
        wl_proxy_marshal_flags(handle, handle_request_destroy, nullptr,
                               wl_proxy_get_version(handle), WL_MARSHAL_FLAG_DESTROY);
    }

    // The reader thread: dispatches the list's changes and answers catch-ups until told
    // to stop. A connection that fails or a list that ends leaves the focus unknown from
    // then on, which counts as a change: nothing typed before it is known to be where it
    // was.
    void read_changes() {
        read_until_stopped();
        {
            std::lock_guard lock(sync_mu_);
            reader_done_ = true;
        }
        sync_cv_.notify_all();
    }

    void read_until_stopped() {
        for (;;) {
            // Only handle destructions are ever sent from here: a socket that stays full
            // is a compositor that stopped reading us. No bound on the wait: it ends with
            // the compositor's next change, a catch-up asked or the stop.
            const WaylandTurn turn = wayland_serve_turn(
                display_, stop_fd_, sync_fd_, bound_,
                [](void* self) { return static_cast<ToplevelFocusWatch*>(self)->hold_back(); },
                this);
            if (turn == WaylandTurn::stopped) return;
            if (turn == WaylandTurn::lost || finished_) return lost();
            if (turn == WaylandTurn::asked) ask_for_round_trip();
        }
    }

    // Waits out the reader's lag before a read; false when told to stop meanwhile.
    bool hold_back() {
        if (lag_.count() <= 0) return true;
        pollfd stop{stop_fd_, POLLIN, 0};
        const int n = ::poll(&stop, 1, static_cast<int>(lag_.count()));
        return n == 0 || (n < 0 && errno == EINTR);
    }

    // Every catch-up asked so far is answered by one round trip; the next loop sends it.
    void ask_for_round_trip() {
        uint64_t asks = 0;
        [[maybe_unused]] const ssize_t n = ::read(sync_fd_, &asks, sizeof asks);
        uint64_t ticket = 0;
        {
            std::lock_guard lock(sync_mu_);
            ticket = asked_;
        }
        wl_callback* callback = wl_display_sync(display_);
        static const wl_callback_listener listener = {
            [](void* data, wl_callback* done, uint32_t) {
                static_cast<ToplevelFocusWatch*>(data)->answered(done);
            },
        };
        wl_callback_add_listener(callback, &listener, this);
        syncs_.emplace_back(callback, ticket);
    }

    // Answers come in the order the round trips were asked.
    void answered(wl_callback* callback) {
        uint64_t ticket = 0;
        while (!syncs_.empty()) {
            const auto [front, front_ticket] = syncs_.front();
            syncs_.pop_front();
            wl_callback_destroy(front);
            ticket = front_ticket;
            if (front == callback) break;
        }
        {
            std::lock_guard lock(sync_mu_);
            answered_ = std::max(answered_, ticket);
        }
        sync_cv_.notify_all();
    }

    void lost() {
        set_focused_app_id("");
        changes_.fetch_add(1);
        write_log_line(
            "type: the compositor's window list ended — a focus change is no longer seen");
    }

    std::chrono::milliseconds bound_;
    std::chrono::milliseconds lag_;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_proxy* manager_ = nullptr;
    // Every window's state and app_id as its last events left them (the reader's own).
    struct Toplevel {
        bool activated = false;
        std::string app_id;
    };
    std::map<wl_proxy*, Toplevel> handles_;
    wl_proxy* focused_ = nullptr;
    // The focused window's app_id, for the session thread.
    mutable std::mutex app_id_mu_;
    std::string focused_app_id_;
    bool finished_ = false;
    std::atomic<uint64_t> changes_{0};
    int stop_fd_ = -1;
    // Catch-ups: asked by any thread through sync_fd_, answered by the reader.
    int sync_fd_ = -1;
    std::deque<std::pair<wl_callback*, uint64_t>> syncs_;  // the reader's own
    std::mutex sync_mu_;
    std::condition_variable sync_cv_;
    uint64_t asked_ = 0;
    uint64_t answered_ = 0;
    bool reader_done_ = false;
    std::thread reader_;
};

}  // namespace

Result<std::unique_ptr<FocusWatch>> open_toplevel_focus_watch(
    std::chrono::milliseconds bound, std::chrono::milliseconds reader_lag) {
    auto watch = std::make_unique<ToplevelFocusWatch>(bound, reader_lag);
    if (auto ok = watch->connect(); !ok) return std::unexpected(ok.error());
    return std::unique_ptr<FocusWatch>(std::move(watch));
}

std::unique_ptr<FocusWatch> open_session_focus_watch() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (display == nullptr || *display == '\0') return nullptr;
    auto watch = open_toplevel_focus_watch();
    if (watch) return std::move(*watch);
    // Said once per run: on a desktop without a window list every session would say it.
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        write_log_line(fmt::format(
            "type: the focused window is not known ({}) — text typed before a focus change "
            "stays ours to erase and replace",
            watch.error().message));
    return nullptr;
}

}  // namespace murro
