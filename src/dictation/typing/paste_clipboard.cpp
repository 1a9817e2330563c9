// The clipboard the paste fall-back pastes from, served by this process through the
// compositor's data-control protocol (zwlr_data_control_manager_v1, version 2 at most)
// on a connection and a thread of its own.
//
// Why serve it ourselves rather than through wl-copy: an application answers Ctrl+V by
// asking the clipboard's owner for the text and inserts it only once it has read it
// all, handling the keys that come meanwhile first. A BackSpace sent right after a paste
// can so erase the user's character before the paste lands. Served here, the paste is
// known to have left once the application has asked for it and the text was written out
// whole, and later keys wait until then. A text stays offered until another replaces it
// (an application drops a paste whose clipboard is emptied while it reads it), and a
// fetch under way is written out whole even when a newer text has replaced it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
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
#include <map>
#include <memory>
#include <mutex>
#include <set>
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
// zwlr_data_control_manager_v1
//   request 0 create_data_source(id: new_id zwlr_data_control_source_v1)
//   request 1 get_data_device(id: new_id zwlr_data_control_device_v1, seat: wl_seat)
//   request 2 destroy() (destructor)
// zwlr_data_control_device_v1
//   request 0 set_selection(source: zwlr_data_control_source_v1 or null)
//   request 1 destroy() (destructor)
//   request 2 set_primary_selection(source or null, since 2)
//   event 0 data_offer(id: new_id zwlr_data_control_offer_v1)
//   event 1 selection(id: zwlr_data_control_offer_v1 or null)
//   event 2 finished()  -- the device is no longer valid
//   event 3 primary_selection(id: offer or null, since 2)
// zwlr_data_control_source_v1
//   request 0 offer(mime_type: string)
//   request 1 destroy() (destructor)
//   event 0 send(mime_type: string, fd: fd)  -- write the data to fd, then close it
//   event 1 cancelled()  -- replaced; destroy it
// zwlr_data_control_offer_v1
//   request 0 receive(mime_type: string, fd: fd)
//   request 1 destroy() (destructor)
//   event 0 offer(mime_type: string)
// The device announces every selection, ours included, as a new offer object that the
// client destroys when it is done with it.

extern const wl_interface source_interface;
extern const wl_interface device_interface;
extern const wl_interface offer_interface;

const wl_interface* const no_types[] = {nullptr, nullptr};
const wl_interface* const source_types[] = {&source_interface};
const wl_interface* const device_types[] = {&device_interface, &wl_seat_interface};
const wl_interface* const offer_types[] = {&offer_interface};

const wl_interface** types(const wl_interface* const* t) {
    return const_cast<const wl_interface**>(t);
}

const wl_message manager_requests[] = {
    {"create_data_source", "n", types(source_types)},
    {"get_data_device", "no", types(device_types)},
    {"destroy", "", types(no_types)},
};
const wl_interface manager_interface = {
    "zwlr_data_control_manager_v1", 2, 3, manager_requests, 0, nullptr,
};

const wl_message device_requests[] = {
    {"set_selection", "?o", types(source_types)},
    {"destroy", "", types(no_types)},
    {"set_primary_selection", "2?o", types(source_types)},
};
const wl_message device_events[] = {
    {"data_offer", "n", types(offer_types)},
    {"selection", "?o", types(offer_types)},
    {"finished", "", types(no_types)},
    {"primary_selection", "2?o", types(offer_types)},
};
const wl_interface device_interface = {
    "zwlr_data_control_device_v1", 2, 3, device_requests, 4, device_events,
};

const wl_message source_requests[] = {
    {"offer", "s", types(no_types)},
    {"destroy", "", types(no_types)},
};
const wl_message source_events[] = {
    {"send", "sh", types(no_types)},
    {"cancelled", "", types(no_types)},
};
const wl_interface source_interface = {
    "zwlr_data_control_source_v1", 1, 2, source_requests, 2, source_events,
};

const wl_message offer_requests[] = {
    {"receive", "sh", types(no_types)},
    {"destroy", "", types(no_types)},
};
const wl_message offer_events[] = {
    {"offer", "s", types(no_types)},
};
const wl_interface offer_interface = {
    "zwlr_data_control_offer_v1", 1, 2, offer_requests, 1, offer_events,
};

constexpr uint32_t manager_create_source = 0;
constexpr uint32_t manager_get_device = 1;
constexpr uint32_t manager_destroy = 2;
constexpr uint32_t device_set_selection = 0;
constexpr uint32_t device_destroy = 1;
constexpr uint32_t source_offer = 0;
constexpr uint32_t source_destroy = 1;
constexpr uint32_t offer_destroy = 1;

// What text fields ask for: the MIME types first, then the X11 names that clients
// bridged to X ask for.
constexpr const char* kTextTypes[] = {"text/plain;charset=utf-8", "text/plain", "UTF8_STRING",
                                      "STRING", "TEXT"};

// The listeners, laid out as libwayland calls them: one function per event, in order.
struct DeviceListener {
    void (*data_offer)(void*, wl_proxy*, wl_proxy*);
    void (*selection)(void*, wl_proxy*, wl_proxy*);
    void (*finished)(void*, wl_proxy*);
    void (*primary_selection)(void*, wl_proxy*, wl_proxy*);
};
struct SourceListener {
    void (*send)(void*, wl_proxy*, const char*, int32_t);
    void (*cancelled)(void*, wl_proxy*);
};

void destroy_proxy(wl_proxy* proxy, uint32_t request) {
    wl_proxy_marshal_flags(proxy, request, nullptr, wl_proxy_get_version(proxy),
                           WL_MARSHAL_FLAG_DESTROY);
}

class DataControlClipboard final : public PasteClipboard {
  public:
    explicit DataControlClipboard(std::chrono::milliseconds bound) : bound_(bound) {}
    ~DataControlClipboard() override {
        if (server_.joinable()) {
            wake_event_fd(stop_fd_);
            server_.join();
        }
        for (const auto& [callback, ticket] : syncs_) wl_callback_destroy(callback);
        for (const auto& [source, text] : sources_) destroy_proxy(source, source_destroy);
        for (wl_proxy* offer : offers_) destroy_proxy(offer, offer_destroy);
        if (device_) destroy_proxy(device_, device_destroy);
        if (manager_) destroy_proxy(manager_, manager_destroy);
        if (seat_) wl_proxy_destroy(seat_);
        if (registry_) wl_registry_destroy(registry_);
        if (display_) wl_display_disconnect(display_);
        if (stop_fd_ >= 0) ::close(stop_fd_);
        if (set_fd_ >= 0) ::close(set_fd_);
    }
    DataControlClipboard(const DataControlClipboard&) = delete;
    DataControlClipboard& operator=(const DataControlClipboard&) = delete;

    bool set(std::string_view text, std::chrono::milliseconds bound) override {
        const auto deadline = std::chrono::steady_clock::now() + bound;
        std::unique_lock lock(mu_);
        if (server_done_) return false;
        const uint64_t ticket = ++asked_;
        wanted_ = std::make_shared<const std::string>(text);
        wake_event_fd(set_fd_);
        if (!cv_.wait_until(lock, deadline, [&] { return set_ >= ticket || server_done_; }) ||
            set_ < ticket)
            return false;
        // A manager's fetch that came after the Ctrl+V would pass for the application's:
        // its own fetches are awaited first. One that no longer fetches is forgotten.
        const uint64_t managers = managers_seen.load();
        if (!cv_.wait_until(lock, deadline,
                            [&] { return fetches_ >= text_start_ + managers || server_done_; }))
            note_managers(fetches_ - text_start_);
        return !server_done_;
    }

    uint64_t fetches() const override {
        std::lock_guard lock(mu_);
        return fetches_;
    }

    bool wait_fetched(uint64_t seen, std::chrono::milliseconds bound) override {
        std::unique_lock lock(mu_);
        // Fetches before the Ctrl+V came from clipboard managers, which fetch every new
        // text once, whenever they get to it. An application may fetch a paste more than
        // once, so only these tell how many managers there are.
        if (seen >= text_start_ && seen - text_start_ > managers_seen.load())
            note_managers(seen - text_start_);
        return cv_.wait_for(lock, bound, [&] { return fetches_ > seen || server_done_; }) &&
               fetches_ > seen;
    }

    Status connect() {
        stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
        set_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (stop_fd_ < 0 || set_fd_ < 0)
            return fail(fmt::format("no event descriptor ({})", std::strerror(errno)));
        display_ = wl_display_connect(nullptr);
        if (!display_) return fail(fmt::format("no Wayland display ({})", std::strerror(errno)));
        registry_ = wl_display_get_registry(display_);
        static const wl_registry_listener listener = {
            [](void* data, wl_registry* registry, uint32_t name, const char* interface,
               uint32_t version) {
                auto* self = static_cast<DataControlClipboard*>(data);
                if (!self->seat_ && std::strcmp(interface, wl_seat_interface.name) == 0)
                    self->seat_ = static_cast<wl_proxy*>(
                        wl_registry_bind(registry, name, &wl_seat_interface, 1));
                if (!self->manager_ && std::strcmp(interface, manager_interface.name) == 0)
                    self->manager_ = static_cast<wl_proxy*>(wl_registry_bind(
                        registry, name, &manager_interface,
                        std::min<uint32_t>(version,
                                           static_cast<uint32_t>(manager_interface.version))));
            },
            [](void*, wl_registry*, uint32_t) {},
        };
        wl_registry_add_listener(registry_, &listener, this);
        const auto deadline = std::chrono::steady_clock::now() + bound_;
        if (!wayland_roundtrip(display_, deadline)) return fail("the compositor did not answer");
        if (!manager_) return fail("the compositor offers no clipboard control");
        if (!seat_) return fail("the compositor has no seat");
        device_ = wl_proxy_marshal_flags(manager_, manager_get_device, &device_interface,
                                         wl_proxy_get_version(manager_), 0, nullptr, seat_);
        static const DeviceListener device_listener = {
            [](void* data, wl_proxy*, wl_proxy* offer) {
                static_cast<DataControlClipboard*>(data)->offers_.insert(offer);
            },
            [](void* data, wl_proxy*, wl_proxy* offer) {
                auto* self = static_cast<DataControlClipboard*>(data);
                self->selection_ = offer;
                self->drop_old_offers();
            },
            [](void* data, wl_proxy*) {
                static_cast<DataControlClipboard*>(data)->finished_ = true;
            },
            [](void* data, wl_proxy*, wl_proxy* offer) {
                auto* self = static_cast<DataControlClipboard*>(data);
                self->primary_ = offer;
                self->drop_old_offers();
            },
        };
        wl_proxy_add_listener(
            device_,
            reinterpret_cast<void (**)(void)>(const_cast<DeviceListener*>(&device_listener)), this);
        if (!wayland_roundtrip(display_, deadline) || finished_)
            return fail(fmt::format("the compositor refused clipboard control ({})",
                                    std::strerror(wl_display_get_error(display_))));
        auto server = start_thread([this] { serve(); });
        if (!server) return fail(fmt::format("no thread to serve it ({})", server.error().message));
        server_ = std::move(*server);
        return {};
    }

  private:
    // Clipboard managers seen fetching every text, for the whole run: each session's
    // clipboard serves the same desktop.
    static inline std::atomic<uint64_t> managers_seen{0};
    static void note_managers(uint64_t n) {
        if (managers_seen.exchange(n) != n)
            write_log_line(fmt::format(
                "type: {} clipboard manager(s) fetch every paste — each paste waits for them", n));
    }

    // Offers that are neither the selection nor the primary selection any more.
    void drop_old_offers() {
        for (auto it = offers_.begin(); it != offers_.end();) {
            if (*it == selection_ || *it == primary_) {
                ++it;
            } else {
                destroy_proxy(*it, offer_destroy);
                it = offers_.erase(it);
            }
        }
    }

    // The server thread: serves fetches and takes new texts until told to stop. A
    // connection that fails leaves every later set and wait failing.
    void serve() {
        // A reader that goes away mid-fetch must not end the program.
        sigset_t pipe_set;
        sigemptyset(&pipe_set);
        sigaddset(&pipe_set, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
        const bool stopped = serve_until_stopped();
        {
            std::lock_guard lock(mu_);
            server_done_ = true;
        }
        cv_.notify_all();
        if (!stopped)
            write_log_line(
                "type: the connection serving pasted text to applications ended — later "
                "pastes go through wl-copy");
    }

    // True when told to stop, false when the connection failed.
    bool serve_until_stopped() {
        for (;;) {
            const WaylandTurn turn = wayland_serve_turn(display_, stop_fd_, set_fd_, bound_);
            if (turn == WaylandTurn::stopped) return true;
            if (turn == WaylandTurn::lost || finished_) return false;
            if (turn == WaylandTurn::asked) take_new_text();
        }
    }

    // Offers the newest text asked for; a round trip tells the caller once the
    // compositor has made it the selection.
    void take_new_text() {
        uint64_t asks = 0;
        [[maybe_unused]] const ssize_t n = ::read(set_fd_, &asks, sizeof asks);
        std::shared_ptr<const std::string> text;
        uint64_t ticket = 0;
        {
            std::lock_guard lock(mu_);
            text = wanted_;
            ticket = asked_;
        }
        if (!text) return;
        auto* source = wl_proxy_marshal_flags(manager_, manager_create_source, &source_interface,
                                              wl_proxy_get_version(manager_), 0, nullptr);
        if (!source) return;
        static const SourceListener source_listener = {
            [](void* data, wl_proxy* from, const char*, int32_t fd) {
                static_cast<DataControlClipboard*>(data)->send(from, fd);
            },
            [](void* data, wl_proxy* from) {
                static_cast<DataControlClipboard*>(data)->cancelled(from);
            },
        };
        wl_proxy_add_listener(
            source,
            reinterpret_cast<void (**)(void)>(const_cast<SourceListener*>(&source_listener)), this);
        for (const char* type : kTextTypes)
            wl_proxy_marshal_flags(source, source_offer, nullptr, wl_proxy_get_version(source), 0,
                                   type);
        wl_proxy_marshal_flags(device_, device_set_selection, nullptr,
                               wl_proxy_get_version(device_), 0, source);
        sources_[source] = std::move(text);
        current_ = source;
        {
            std::lock_guard lock(mu_);
            text_start_ = fetches_;
        }
        wl_callback* callback = wl_display_sync(display_);
        static const wl_callback_listener listener = {
            [](void* data, wl_callback* done, uint32_t) {
                static_cast<DataControlClipboard*>(data)->answered(done);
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
            syncs_.erase(syncs_.begin());
            wl_callback_destroy(front);
            ticket = front_ticket;
            if (front == callback) break;
        }
        {
            std::lock_guard lock(mu_);
            set_ = std::max(set_, ticket);
        }
        cv_.notify_all();
    }

    // Writes the source's text out whole, then closes: the reader inserts the paste at
    // the end of the data. A reader that stops reading is given up after the bound.
    void send(wl_proxy* source, int fd) {
        const auto it = sources_.find(source);
        const std::string_view text = it != sources_.end() ? *it->second : std::string_view();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        const auto deadline = std::chrono::steady_clock::now() + bound_;
        size_t done = 0;
        bool whole = true;
        while (done < text.size()) {
            const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd out{fd, POLLOUT, 0};
            if (n == 0 || errno != EAGAIN || left.count() <= 0 ||
                ::poll(&out, 1, static_cast<int>(left.count())) <= 0) {
                whole = false;
                break;
            }
        }
        ::close(fd);
        if (!whole || source != current_) return;
        {
            std::lock_guard lock(mu_);
            ++fetches_;
        }
        cv_.notify_all();
    }

    void cancelled(wl_proxy* source) {
        if (source == current_) current_ = nullptr;
        sources_.erase(source);
        destroy_proxy(source, source_destroy);
    }

    std::chrono::milliseconds bound_;
    wl_display* display_ = nullptr;
    wl_registry* registry_ = nullptr;
    wl_proxy* seat_ = nullptr;
    wl_proxy* manager_ = nullptr;
    wl_proxy* device_ = nullptr;
    bool finished_ = false;
    // The server thread's own: every source still offered or fetched from, with its
    // text; the newest; the offers the device announced that are still current.
    std::map<wl_proxy*, std::shared_ptr<const std::string>> sources_;
    wl_proxy* current_ = nullptr;
    std::set<wl_proxy*> offers_;
    wl_proxy* selection_ = nullptr;
    wl_proxy* primary_ = nullptr;
    std::vector<std::pair<wl_callback*, uint64_t>> syncs_;
    int stop_fd_ = -1;
    int set_fd_ = -1;
    // Between the caller and the server thread.
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::shared_ptr<const std::string> wanted_;
    uint64_t asked_ = 0;
    uint64_t set_ = 0;
    uint64_t fetches_ = 0;
    // fetches_ when the newest text was offered.
    uint64_t text_start_ = 0;
    bool server_done_ = false;
    std::thread server_;
};

}  // namespace

Result<std::unique_ptr<PasteClipboard>> open_data_control_clipboard(
    std::chrono::milliseconds bound) {
    auto clipboard = std::make_unique<DataControlClipboard>(bound);
    if (auto ok = clipboard->connect(); !ok) return std::unexpected(ok.error());
    return std::unique_ptr<PasteClipboard>(std::move(clipboard));
}

std::unique_ptr<PasteClipboard> open_session_clipboard() {
    const char* display = std::getenv("WAYLAND_DISPLAY");
    if (display == nullptr || *display == '\0') return nullptr;
    auto clipboard = open_data_control_clipboard();
    if (clipboard) return std::move(*clipboard);
    // Said once per run: on a desktop without clipboard control every paste would say it.
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        write_log_line(fmt::format(
            "type: pasted text cannot be served by murro ({}) — pastes go through wl-copy, and "
            "keys after a paste wait a fixed time for it to land",
            clipboard.error().message));
    return nullptr;
}

}  // namespace murro
