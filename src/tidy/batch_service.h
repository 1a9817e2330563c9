#pragma once
// The text services a dictation session talks to: its batches go to the web service
// (translated, then tidied) with their "dictation" events and closing state.
//
//   BatchHooks hooks;                      // events, whether a dictation runs
//   BatchTextService service(std::move(hooks));
//   session_env.text_service = &service;   // outlives every session and batch
//
// Thread rules: flush_blocking runs on the calling (session) thread; background batches
// run on tasks of their own and may outlive the session, never the service.
#include "host/text_service.h"
#include "tidy/batches.h"

namespace murro {

class BatchTextService final : public TextService {
  public:
    explicit BatchTextService(BatchHooks hooks) : hooks_(std::move(hooks)) {}

    void flush_blocking(const BatchOptions& options, const PendingBatch& batch,
                        const std::function<void(std::string_view)>& apply) override;
    void start_background_batch(BatchOptions options, PendingBatch batch,
                                std::function<bool(SegmentReplacement)> deliver) override;

  private:
    const BatchHooks hooks_;
};

}  // namespace murro
