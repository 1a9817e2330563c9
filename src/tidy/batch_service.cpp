/*
 * Adapts the session's TextService calls to the batch functions: a blocking flush runs run_flush
 * on the caller's thread, and a background batch goes to murro::start_background_batch; both use
 * the hooks fixed at construction.
 */
#include "tidy/batch_service.h"

#include <utility>

namespace murro {

void BatchTextService::flush_blocking(const BatchOptions& options, const PendingBatch& batch,
                                      const std::function<void(std::string_view)>& apply) {
    run_flush(hooks_, options, batch.text, apply);
}

void BatchTextService::start_background_batch(BatchOptions options, PendingBatch batch,
                                              std::function<bool(SegmentReplacement)> deliver) {
    murro::start_background_batch(
        hooks_, std::move(options), std::move(batch.text),
        [ids = std::move(batch.ids), deliver = std::move(deliver)](std::string text) {
            // The batch's ids travel in the closure, so the returned text is delivered against the
            // segments it replaces; an empty deliver gives false.
            return deliver && deliver(SegmentReplacement{ids, std::move(text)});
        });
}

}  // namespace murro
