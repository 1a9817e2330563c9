#pragma once
// A stand-in for the windowing side: a main loop of its own (one thread draining a FIFO
// queue, installed as the program's main loop) and an App that records every event and
// window operation in the order the main loop carries them out, as the shell does.
//
//   TestMainLoop loop;             // installs itself; stops and uninstalls when it goes
//   RecordingApp app;
//   ... app.emit("dictation", ...) from any thread ...
//   loop.sync();                   // everything posted so far has run
//   EXPECT_EQ(app.dictation_states(), (std::vector<std::string>{"starting", "listening"}));
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/application.h"
#include "host/main_loop.h"

namespace murro::test {

class TestMainLoop {
  public:
    TestMainLoop() {
        instance() = this;
        thread_ = std::thread([this] { run(); });
        host::install_main_loop(&TestMainLoop::post_static);
    }
    ~TestMainLoop() {
        sync();
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        cv_.notify_all();
        thread_.join();
        host::install_main_loop(nullptr);
        instance() = nullptr;
    }

    // Notifies under the lock: a poster that let go first could still be inside
    // notify_all when the last sync returns and the loop is destroyed.
    void post(std::function<void()> fn) {
        std::lock_guard lock(mu_);
        queue_.push_back(std::move(fn));
        cv_.notify_all();
    }

    // Waits until everything posted before this call has run (bounded).
    bool sync(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto done = std::make_shared<bool>(false);
        post([this, done] {
            std::lock_guard lock(mu_);
            *done = true;
            cv_.notify_all();
        });
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return *done; });
    }

    bool on_loop_thread() const { return std::this_thread::get_id() == thread_.get_id(); }

  private:
    static TestMainLoop*& instance() {
        static TestMainLoop* p = nullptr;
        return p;
    }
    static void post_static(std::function<void()> fn) {
        if (instance()) instance()->post(std::move(fn));
    }
    void run() {
        std::unique_lock lock(mu_);
        for (;;) {
            cv_.wait(lock, [&] { return stop_ || !queue_.empty(); });
            if (queue_.empty() && stop_) return;
            auto fn = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            fn();
            lock.lock();
        }
    }

    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
    bool stop_ = false;
    std::thread thread_;
};

class RecordingApp final : public host::App {
  public:
    // Windows that exist; the indicator and the overlay by default.
    explicit RecordingApp(std::vector<std::string> windows = {"overlay", "indicator"})
        : windows_(std::move(windows)) {}

    void emit(std::string_view event, std::string payload) override {
        record("emit " + std::string(event) + " " + payload);
    }
    void request_exit(int code) override { record("exit " + std::to_string(code)); }
    bool has_window(std::string_view label) override {
        for (const auto& w : windows_)
            if (w == label) return true;
        return false;
    }
    void center(std::string_view l) override { window_op("center", l); }
    void show(std::string_view l) override { window_op("show", l); }
    void hide(std::string_view l) override { window_op("hide", l); }
    void minimize(std::string_view l) override { window_op("minimize", l); }
    void unminimize(std::string_view l) override { window_op("unminimize", l); }
    void set_focus(std::string_view l) override { window_op("focus", l); }
    void set_always_on_top(std::string_view l, bool on) override {
        window_op(on ? "on_top" : "not_on_top", l);
    }
    void set_size(std::string_view l, host::Size s) override {
        window_op("size " + std::to_string(s.width) + "x" + std::to_string(s.height), l);
    }
    void set_position(std::string_view l, int x, int y) override {
        window_op("position " + std::to_string(x) + "," + std::to_string(y), l);
    }
    void set_ignore_pointer(std::string_view l, bool on) override {
        window_op(on ? "ignore_pointer" : "take_pointer", l);
    }
    std::optional<host::Size> outer_size(std::string_view) override { return host::Size{76, 40}; }
    std::optional<host::Monitor> primary_monitor() override {
        return host::Monitor{"test", 0, 0, 1920, 1080, 1.0};
    }

    // Everything carried out so far, in order ("emit dictation {...}", "show indicator").
    std::vector<std::string> log() const {
        std::lock_guard lock(mu_);
        return log_;
    }
    // The "state" of every "dictation" event so far, in order.
    std::vector<std::string> dictation_states() const {
        std::vector<std::string> out;
        for (const auto& p : dictation_payloads())
            out.push_back(nlohmann::json::parse(p).at("state").get<std::string>());
        return out;
    }
    std::vector<std::string> dictation_payloads() const {
        std::vector<std::string> out;
        const std::string prefix = "emit dictation ";
        for (const auto& l : log())
            if (l.rfind(prefix, 0) == 0) out.push_back(l.substr(prefix.size()));
        return out;
    }
    // Whether the indicator is shown after every operation so far.
    bool indicator_shown() const {
        bool shown = false;
        for (const auto& l : log()) {
            if (l == "show indicator") shown = true;
            if (l == "hide indicator") shown = false;
        }
        return shown;
    }
    void clear() {
        std::lock_guard lock(mu_);
        log_.clear();
    }

  private:
    void window_op(const std::string& op, std::string_view label) {
        if (!has_window(label)) return;
        record(op + " " + std::string(label));
    }
    // Like the shell: carried out on the main loop, in the order posted.
    void record(std::string line) {
        auto fn = [this, line = std::move(line)] {
            std::lock_guard lock(mu_);
            log_.push_back(line);
        };
        if (!host::post_to_main(fn)) fn();
    }

    std::vector<std::string> windows_;
    mutable std::mutex mu_;
    std::vector<std::string> log_;
};

}  // namespace murro::test
