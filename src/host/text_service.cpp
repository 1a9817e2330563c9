/*
 * Supplies a TextService whose methods ignore every batch, so apply and deliver are never called.
 */
#include "host/text_service.h"

namespace murro {

namespace {
class NoTextService final : public TextService {
  public:
    void flush_blocking(const BatchOptions&, const PendingBatch&,
                        const std::function<void(std::string_view)>&) override {}
    void start_background_batch(BatchOptions, PendingBatch,
                                std::function<bool(SegmentReplacement)>) override {}
};
}  // namespace

TextService& no_text_service() {
    // Heap-allocated and never deleted, so the reference outlives static destruction.
    static NoTextService* service = new NoTextService;
    return *service;
}

}  // namespace murro
