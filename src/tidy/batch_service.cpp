#include "tidy/batch_service.h"

namespace murro {

namespace {

BatchSettings settings_of(BatchOptions options) {
    return BatchSettings{std::move(options.api_key), std::move(options.speak_language),
                         std::move(options.tidy_prompt), std::move(options.translate_to),
                         options.auto_tidy};
}

}  // namespace

void BatchTextService::flush_blocking(const BatchOptions& options, const PendingBatch& batch,
                                      const std::function<void(std::string_view)>& apply) {
    run_flush(hooks_, settings_of(options), batch.text, apply);
}

void BatchTextService::start_background_batch(BatchOptions options, PendingBatch batch,
                                              std::function<bool(SegmentReplacement)> deliver) {
    murro::start_background_batch(
        hooks_, settings_of(std::move(options)), std::move(batch.text),
        [ids = std::move(batch.ids), deliver = std::move(deliver)](std::string text) {
            return deliver && deliver(SegmentReplacement{ids, std::move(text)});
        });
}

}  // namespace murro
