#pragma once
// The reply channel of one page call. It is answered exactly once: the first answer
// wins, later ones are ignored, and a channel dropped unanswered rejects the call, so
// a page never waits for a promise that cannot settle. Any thread may answer; the
// sink (given by the shell) carries the answer to the main loop.
#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace murro::shell {

inline constexpr const char* kDroppedReplyText = "the command ended without an answer";

class Reply {
  public:
    // ok: text is the reply value as JSON text; otherwise it is the error text.
    using Sink = std::function<void(bool ok, std::string text)>;

    explicit Reply(Sink sink) : sink_(std::move(sink)) {}
    ~Reply() {
        if (!answered_.exchange(true)) sink_(false, kDroppedReplyText);
    }
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;

    // Resolves the call with a JSON value given as text ("null" for none).
    void resolve_json(std::string json_text) {
        if (!answered_.exchange(true)) sink_(true, std::move(json_text));
    }
    void reject(std::string text) {
        if (!answered_.exchange(true)) sink_(false, std::move(text));
    }
    bool answered() const { return answered_.load(); }

  private:
    Sink sink_;
    std::atomic<bool> answered_{false};
};

using ReplyPtr = std::shared_ptr<Reply>;

}  // namespace murro::shell
