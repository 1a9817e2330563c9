#pragma once
// An unbounded channel: many senders, one receiver. Sends never block (the capture
// callback must never wait on the session), and the receiver learns that the channel
// is closed once every sender is gone — that is how the session sees the end of its
// audio. Senders are copied to add senders; the last one destroyed closes the channel.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace murro {

enum class RecvError { timeout, closed };

namespace channel_detail {

template <class T>
struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<T> queue;
    size_t senders = 0;
    bool receiver_alive = true;
};

}  // namespace channel_detail

template <class T>
class Receiver;

template <class T>
class Sender {
  public:
    Sender() = default;
    Sender(const Sender& other) : state_(other.state_) { add(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
        std::swap(state_, other.state_);
        return *this;
    }
    ~Sender() { release(); }

    // False when the receiver is gone (or this sender is empty); the value is dropped.
    bool send(T value) const {
        if (!state_) return false;
        {
            std::lock_guard lock(state_->mu);
            if (!state_->receiver_alive) return false;
            state_->queue.push_back(std::move(value));
        }
        state_->cv.notify_one();
        return true;
    }

    explicit operator bool() const { return static_cast<bool>(state_); }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {
        add();
    }

    void add() {
        if (!state_) return;
        std::lock_guard lock(state_->mu);
        ++state_->senders;
    }
    void release() {
        if (!state_) return;
        bool closed = false;
        {
            std::lock_guard lock(state_->mu);
            closed = --state_->senders == 0;
        }
        if (closed) state_->cv.notify_all();
        state_.reset();
    }

    std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
  public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { close(); }

    // A queued value without waiting; none when the queue is empty (closed or not).
    std::optional<T> try_recv() {
        if (!state_) return std::nullopt;
        std::lock_guard lock(state_->mu);
        if (state_->queue.empty()) return std::nullopt;
        T value = std::move(state_->queue.front());
        state_->queue.pop_front();
        return value;
    }

    // Every value queued at this moment, in order, without waiting. The queue is swapped
    // out under the lock once, so a fast sender cannot keep the receiver draining.
    std::deque<T> take_all() {
        std::deque<T> out;
        if (!state_) return out;
        std::lock_guard lock(state_->mu);
        out.swap(state_->queue);
        return out;
    }

    // Waits up to timeout for a value. Values queued before the last sender left are
    // still handed out; closed comes only once the queue is empty.
    template <class Rep, class Period>
    std::expected<T, RecvError> recv_for(std::chrono::duration<Rep, Period> timeout) {
        if (!state_) return std::unexpected(RecvError::closed);
        std::unique_lock lock(state_->mu);
        const bool ready = state_->cv.wait_for(
            lock, timeout, [&] { return !state_->queue.empty() || state_->senders == 0; });
        if (!state_->queue.empty()) {
            T value = std::move(state_->queue.front());
            state_->queue.pop_front();
            return value;
        }
        return std::unexpected(ready ? RecvError::closed : RecvError::timeout);
    }

    // How many values are queued at this moment.
    size_t queued() const {
        if (!state_) return 0;
        std::lock_guard lock(state_->mu);
        return state_->queue.size();
    }

    bool closed() const {
        if (!state_) return true;
        std::lock_guard lock(state_->mu);
        return state_->senders == 0;
    }

  private:
    template <class U>
    friend std::pair<Sender<U>, Receiver<U>> make_channel();

    explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

    void close() {
        if (!state_) return;
        std::lock_guard lock(state_->mu);
        state_->receiver_alive = false;
        state_->queue.clear();
    }

    std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto state = std::make_shared<channel_detail::State<T>>();
    return {Sender<T>(state), Receiver<T>(state)};
}

}  // namespace murro
