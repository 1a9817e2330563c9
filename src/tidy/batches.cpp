#include "tidy/batches.h"

#include <fmt/format.h>

#include "host/dictation_event.h"
#include "host/tasks.h"
#include "state/log.h"
#include "tidy/replies.h"

namespace murro {

namespace {

void emit_state(const BatchHooks& hooks, std::string_view state,
                std::optional<std::string_view> tone = std::nullopt) {
    if (!hooks.emit) return;
    DictationEvent event = dictation_state_event(state);
    if (tone) event.tone = std::string(*tone);
    hooks.emit("dictation", dictation_event_json(event));
}

bool recording(const BatchHooks& hooks) {
    return hooks.recording && hooks.recording();
}

const ServiceSite& site_of(const BatchHooks& hooks) {
    return hooks.site ? *hooks.site : service_site();
}

// The end of a background batch that brought nothing back.
void batch_failed(const BatchHooks& hooks, const Error& error) {
    write_log_line(fmt::format("flush FAILED: {}", error.message));
    emit_state(hooks, recording(hooks) ? "listening" : "idle");
}

}  // namespace

Result<TidyResult> translate_then_tidy(const host::EmitFn& emit, ServiceClient& service,
                                       std::string_view text, const BatchOptions& settings) {
    const auto event = [&](std::string_view state) {
        if (emit) emit("dictation", dictation_event_json(dictation_state_event(state)));
    };
    if (settings.translate_to) {
        event("translating");
        auto translated = translate_text(service, text, *settings.translate_to);
        if (!translated) return std::unexpected(translated.error());
        if (!settings.auto_tidy) return TidyResult{std::move(*translated), ""};
        event("tidying");
        return tidy_text(service, *translated, *settings.translate_to, settings.tidy_prompt);
    }
    event("tidying");
    return tidy_text(service, text, settings.speak_language, settings.tidy_prompt);
}

void run_flush(const BatchHooks& hooks, const BatchOptions& settings, std::string_view text,
               const std::function<void(std::string_view)>& apply) {
    // Runs right here on the session thread: a pool thread could be held up by other
    // work while the session (and the keyboard it holds open) waits.
    ServiceClient service(settings.api_key, site_of(hooks));
    service.deadline = std::chrono::steady_clock::now() + hooks.flush_bound;
    auto result = translate_then_tidy(hooks.emit, service, text, settings);
    if (result) {
        if (apply) apply(result->text);
    } else {
        write_log_line(fmt::format("flush FAILED: {}", result.error().message));
    }
    emit_state(hooks, recording(hooks) ? "listening" : "idle");
}

void start_background_batch(BatchHooks hooks, BatchOptions settings, std::string text,
                            std::function<bool(std::string)> deliver) {
    auto body = [hooks, settings = std::move(settings), text = std::move(text),
                 deliver = std::move(deliver)] {
        ServiceClient service(settings.api_key, site_of(hooks));
        auto result = translate_then_tidy(hooks.emit, service, text, settings);
        if (!result) {
            batch_failed(hooks, result.error());
            return;
        }
        if (deliver) (void)deliver(result->text);
        if (recording(hooks)) {
            emit_state(hooks, "tidied", result->tone);
        } else {
            emit_state(hooks, "idle");
        }
    };
    // A batch that cannot start (every task place taken) is a failed batch: its segments
    // keep their raw text, and the page still gets the closing state it would otherwise
    // wait for.
    if (auto started = host::spawn_task("text batch", std::move(body)); !started)
        batch_failed(hooks, started.error());
}

}  // namespace murro
