#pragma once
// What a dictation session asks of the text services (tidy and translate), without
// knowing how they are done: the session takes its pending segments as one batch and
// hands it over, either waiting for the answer (the flush at the end of a session and
// before "enter") or not (a background batch whose result comes back as a message).
// The implementation owns the requests, their "dictation" events and their closing
// state; the session owns the typed text and replaces it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace murro {

// Pending segments taken for one batch: ids in list order, texts joined by one space.
struct PendingBatch {
    std::vector<uint64_t> ids;
    std::string text;
};

// A background batch's result, sent back to the session thread.
struct SegmentReplacement {
    std::vector<uint64_t> ids;
    std::string text;
};

// The session's values a batch works with (copies: a batch may outlive its session).
struct BatchOptions {
    std::string api_key;  // never logged
    std::string speak_language;
    std::string tidy_prompt;
    std::optional<std::string> translate_to;  // trimmed, none when empty
    bool auto_tidy = false;
};

class TextService {
  public:
    virtual ~TextService() = default;

    // Runs the batch's requests and blocks the calling (session) thread until they end.
    // On success calls apply with the new text on this same thread, so the session can
    // replace the typed segments before the closing state goes out; a failure is logged
    // by the service. Never called from a thread of the service's own runtime.
    virtual void flush_blocking(const BatchOptions& options, const PendingBatch& batch,
                                const std::function<void(std::string_view)>& apply) = 0;

    // Starts a background batch and returns at once. Its result goes to deliver (from
    // any thread), which answers false when the session no longer listens.
    virtual void start_background_batch(BatchOptions options, PendingBatch batch,
                                        std::function<bool(SegmentReplacement)> deliver) = 0;
};

// A service that drops every batch handed to it, so the raw text stays typed: what a
// session uses when it was given none (tests and tools; the program installs the real
// one at start-up).
TextService& no_text_service();

}  // namespace murro
