#pragma once
// Batches of dictated text sent to the text services: translated first when a target
// is set, then tidied when auto-tidy is on, with the "dictation" events that show it
// and the closing state that follows. A dictation session hands its batches over
// through the text-service interface; this is the work behind it.
//
// Thread rules: run_flush blocks the thread that calls it (the session thread) for at
// most the flush bound; start_background_batch returns at once and runs the batch as a
// task of its own. Hooks may be called from any thread.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "host/events.h"
#include "host/text_service.h"
#include "tidy/service.h"

namespace murro {

// What a batch needs from the rest of the program.
struct BatchHooks {
    host::EmitFn emit;                  // "dictation" events to the pages
    std::function<bool()> recording;    // whether a dictation is running right now
    const ServiceSite* site = nullptr;  // null: service_site()
    // A flush keeps the session thread (and with it the virtual keyboard and the typed
    // text) waiting; a minute covers a translate and a tidy request on a slow service.
    std::chrono::milliseconds flush_bound{std::chrono::seconds(60)};
};

// The requests of one batch with their events ("translating", "tidying").
Result<TidyResult> translate_then_tidy(const host::EmitFn& emit, ServiceClient& service,
                                       std::string_view text, const BatchOptions& settings);

// The synchronous flush on the calling thread, bounded by hooks.flush_bound. On success
// apply gets the new text (on this thread) before the closing state goes out; on failure
// the log line "flush FAILED: {message}". Closing state: "listening" while a dictation
// runs, else "idle".
void run_flush(const BatchHooks& hooks, const BatchOptions& settings, std::string_view text,
               const std::function<void(std::string_view)>& apply);

// A background batch on a detached thread. On success deliver gets the new text (false:
// nobody listens any more; the text is dropped) and the closing state is "tidied" with
// the tone while a dictation runs; on failure (a batch that cannot even start included)
// "flush FAILED: ..." and "listening". With no dictation running the closing state is
// "idle".
void start_background_batch(BatchHooks hooks, BatchOptions settings, std::string text,
                            std::function<bool(std::string)> deliver);

}  // namespace murro
