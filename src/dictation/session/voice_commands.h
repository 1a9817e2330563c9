#pragma once
// Finished utterances: the voice-command grammar, typed segments and the pending list
// that waits for the text services.
//
//   auto ctx = open_session_context(settings, replacement_tx, text_service);
//   auto id = apply_final_text(*ctx, "hello velmora new line");  // types, then Shift+Enter
//   replace_segment(*ctx, id, "...");        // a whisper pass's better text
//   apply_replacements(*ctx, replacement_rx); // results of background batches
//   maybe_start_auto_tidy(*ctx, idle);       // once per loop turn
//   log_stop_and_flush(*ctx);                // at the stop
//   close_session_context(*ctx);
//
// Everything here runs on the session thread that owns the context.
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "dictation/typing/typing.h"
#include "host/channel.h"
#include "host/text_service.h"
#include "state/settings.h"

namespace murro {

struct PendingSegment {
    uint64_t id = 0;
    std::string text;
};

struct SessionContext {
    Sender<SegmentReplacement> replacements;  // cloned into every background batch
    TypingBackend backend;
    Settings settings;  // the session's own copy
    std::vector<PendingSegment> pending;
    std::chrono::steady_clock::time_point last_segment;
    uint64_t pending_chars = 0;   // Unicode scalar values of the pending texts
    bool stop_requested = false;  // the "stop" voice command
    TextService* text_service = nullptr;
};

// Opens the typing backend and assembles the session context around it.
Result<SessionContext> open_session_context(Settings settings,
                                            Sender<SegmentReplacement> replacements,
                                            TextService& text_service = no_text_service(),
                                            TypingDeps deps = {});

// close_typing_backend, then releases the rest (the replacement sender included).
void close_session_context(SessionContext& context);

enum class VoiceCommand { remove_last, remove_all, enter, newline, stop };

// The name the log shows: "delete", "deleteall", "enter", "newline", "stop".
std::string_view command_name(VoiceCommand command);

// Letters and digits only, lower-cased (full mapping, root locale): 'Delete all!' ->
// 'deleteall'.
std::string normalize_command_text(std::string_view text);

// Splits at runs of Unicode white space and normalises each word, skipping words that
// come out empty. Call with the position to start at; returns none at the end.
std::optional<std::string> next_normalized_word(std::string_view text, size_t& pos);

struct CommandMatch {
    std::optional<VoiceCommand> command;
    std::string text_before;  // the words before the command word, or the whole text
};

CommandMatch match_voice_command(std::string_view text, std::string_view command_word,
                                 std::string_view speak_language);

// What a caller holds while a flush's answer is typed, so that no other session types
// at the same moment. Null when the caller holds it already (or nobody else can type).
using TypingGuard = std::function<std::unique_lock<std::mutex>()>;

// Handles one finished utterance: types it as a segment and/or runs its voice command.
// Returns the id of the segment it typed, or none. The typing happens under the guard,
// which is never held while the "enter" command's flush waits for the text services.
std::optional<uint64_t> apply_final_text(SessionContext& context, std::string_view final_text,
                                         const TypingGuard& guard = {});

// Replaces one typed segment and its pending entry (a whisper pass's text).
void replace_segment(SessionContext& context, uint64_t id, std::string_view text);

// Applies every replacement already waiting, in arrival order, without waiting.
void apply_replacements(SessionContext& context, Receiver<SegmentReplacement>& receiver);

// Starts a background tidy or translation of the pending segments when one is due.
// idle: no recognition pass is in flight.
void maybe_start_auto_tidy(
    SessionContext& context, bool idle,
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

// "stopped: segments=.. pending=.." and the final flush.
void log_stop_and_flush(SessionContext& context, const TypingGuard& guard = {});

// --- batches (shared with the text services) ---

// auto_tidy on, or a translation target set.
bool flush_wanted(const Settings& settings);
// Trimmed of Unicode white space; none when nothing is left.
std::optional<std::string> trimmed_nonempty(std::string_view text);
// Moves the pending list out as one batch; none when it is empty.
std::optional<PendingBatch> take_pending_segments(SessionContext& context);
// The synchronous flush: waits for the text services, then replaces the typed text
// under the guard (not held while waiting).
void flush_pending(SessionContext& context, const TypingGuard& guard = {});

}  // namespace murro
