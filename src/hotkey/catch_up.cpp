// The listeners' catch-up: a key or click the kernel already holds for one of our
// listeners, but that the listener's thread has not yet read (it was off the CPU), is
// brought to the hooks before the caller goes on.
//
// Each listener counts the reads it began and the reads it has handed on; a read begins
// before read() takes events from the device and is handed on once every event of it went
// to the hooks. A device whose buffer holds nothing (one zero-timeout poll over all of
// them) and whose listener has handed on every read it began has nothing on its way. The
// listeners never wait on a caller: they move counters and notify, taking the wait's
// mutex only while someone waits.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "hotkey/devices.h"
#include "hotkey/event_stream.h"

namespace murro::hotkey {

namespace detail {

struct ListenerProgress {
    explicit ListenerProgress(int device) : fd(device) {}
    const int fd;
    std::atomic<uint64_t> began{0};
    std::atomic<uint64_t> handed{0};
    std::atomic<bool> ended{false};
};

}  // namespace detail

namespace {

using detail::ListenerProgress;

// Listener threads are detached and may still run at exit: never destroyed.
struct Listeners {
    std::mutex mu;
    std::vector<std::shared_ptr<ListenerProgress>> running;

    // Moves on whenever a listener hands on a read or ends.
    std::atomic<uint64_t> moves{0};
    std::atomic<int> waiting{0};
    std::mutex wait_mu;
    std::condition_variable moved;

    void move_on() {
        moves.fetch_add(1);
        if (waiting.load() == 0) return;
        { std::lock_guard lock(wait_mu); }
        moved.notify_all();
    }
};

Listeners& listeners() {
    static auto* all = new Listeners;
    return *all;
}

std::atomic<void (*)()>& read_hold() {
    static std::atomic<void (*)()> hook{nullptr};
    return hook;
}

// Nothing is on its way from this listener's device: the buffer was empty at `polled`'s
// poll and every read begun by then is handed on. The counters are read after the poll,
// so a read that emptied the buffer before it counts as begun.
bool caught_up(const ListenerProgress& p, const pollfd& polled) {
    if (p.ended.load()) return true;  // the device went away: nothing of it to wait for
    if (polled.revents != 0) return false;
    const uint64_t began = p.began.load();
    return p.handed.load() >= began;
}

}  // namespace

namespace detail {

ListenerTurn::ListenerTurn(int fd) : progress_(std::make_shared<ListenerProgress>(fd)) {
    auto& all = listeners();
    std::lock_guard lock(all.mu);
    all.running.push_back(progress_);
}

ListenerTurn::~ListenerTurn() {
    progress_->ended.store(true);
    auto& all = listeners();
    {
        std::lock_guard lock(all.mu);
        std::erase(all.running, progress_);
    }
    all.move_on();
}

void ListenerTurn::woken() const {
    if (const auto hold = read_hold().load()) hold();
}

void ListenerTurn::reading() {
    progress_->began.fetch_add(1);
}

void ListenerTurn::handed_on() {
    progress_->handed.store(progress_->began.load());
    listeners().move_on();
}

}  // namespace detail

bool catch_up_listeners(std::chrono::milliseconds bound) {
    auto& all = listeners();
    std::vector<std::shared_ptr<ListenerProgress>> pending;
    {
        std::lock_guard lock(all.mu);
        pending = all.running;
    }
    if (pending.empty()) return true;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    all.waiting.fetch_add(1);
    std::vector<pollfd> fds;
    bool done = false;
    for (;;) {
        const uint64_t seen = all.moves.load();
        fds.clear();
        for (const auto& p : pending) fds.push_back({p->fd, POLLIN, 0});
        while (::poll(fds.data(), fds.size(), 0) < 0 && errno == EINTR) {
        }
        size_t kept = 0;
        for (size_t i = 0; i < pending.size(); ++i)
            if (!caught_up(*pending[i], fds[i])) std::swap(pending[kept++], pending[i]);
        pending.resize(kept);
        if (pending.empty()) {
            done = true;
            break;
        }
        std::unique_lock lock(all.wait_mu);
        if (!all.moved.wait_until(lock, deadline, [&] { return all.moves.load() != seen; })) break;
    }
    all.waiting.fetch_sub(1);
    return done;
}

void set_read_hold_hook(void (*hook)()) {
    read_hold().store(hook);
}

}  // namespace murro::hotkey
