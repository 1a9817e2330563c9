/*
 * Puts dictated text into the focused field and edits text typed there earlier. type_text tries
 * the keyboard device's own text typing, then wtype, then the clipboard with a Ctrl+V tap, and
 * logs which route worked. open_typing_backend saves the clipboard first, and close_typing_backend
 * puts it back unless something else was copied after our last paste. sync_live_line keeps the
 * growing line on screen by erasing only what follows the part it shares with the new text;
 * replace_typed moves the caret left, selects earlier segments with Shift+Left and types over
 * them. All text goes through typeable_text first, so characters are counted over exactly the text
 * that is typed.
 */
#include "dictation/typing.h"

#include <linux/input-event-codes.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "common/utf8.h"
#include "state/log.h"

namespace murro {

// One flag for the whole process, made on the first call and starting false; being atomic, any
// thread may read or set it.
std::atomic<bool>& caret_ok() {
    static std::atomic<bool> flag{false};
    return flag;
}

// The table is indexed by the enum's underlying value, so its order must follow TypingKey's
// enumerators, and the key must be one of these five.
uint16_t key_code(TypingKey key) {
    static constexpr uint16_t codes[] = {KEY_BACKSPACE, KEY_LEFT, KEY_RIGHT, KEY_LEFTSHIFT,
                                         KEY_ENTER};
    return codes[static_cast<size_t>(key)];
}

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so each lead byte is one
// character: "שלום" is 8 bytes and 4 characters.
size_t count_chars(std::string_view text) {
    size_t n = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

namespace {

// Splits valid UTF-8 into scalar values.
std::u32string code_points(std::string_view s) {
    // next_code_point advances pos past each scalar; the input is expected to be valid already.
    std::u32string out;
    size_t pos = 0;
    while (pos < s.size()) out += next_code_point(s, pos);
    return out;
}

void pause_for(std::chrono::microseconds d) {
    // A zero or negative duration skips the sleep, so a zero timing costs nothing.
    if (d.count() > 0) std::this_thread::sleep_for(d);
}

bool is_utf8_locale_name(std::string_view name) {
    // Compared lowercased, so "en_US.UTF-8" and "C.utf8" both match, while "C", "POSIX" or an
    // empty name do not.
    std::string lower;
    for (const char c : name)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
}

// wtype reads its argument with the C library's multibyte functions under the inherited
// locale: under a non-UTF-8 one every non-ASCII text fails. Give it a UTF-8 LC_CTYPE.
std::vector<std::pair<std::string, std::optional<std::string>>> wtype_environment() {
    const auto get = [](const char* name) -> std::string {
        const char* v = std::getenv(name);
        return v ? v : "";
    };
    const std::string all = get("LC_ALL");
    const std::string ctype = get("LC_CTYPE");
    const std::string lang = get("LANG");
    // The same order the C library uses: LC_ALL wins over LC_CTYPE, which wins over LANG.
    const std::string effective = !all.empty() ? all : !ctype.empty() ? ctype : lang;
    // An empty list leaves the inherited environment as it is.
    if (is_utf8_locale_name(effective)) return {};
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    // LC_ALL, when set, would override LC_CTYPE, so it is listed with no value to keep it out of
    // wtype's environment.
    if (!all.empty()) env.emplace_back("LC_ALL", std::nullopt);
    env.emplace_back("LC_CTYPE", "C.UTF-8");
    return env;
}

// The clipboard's text through wl-paste; none when it cannot be read.
std::optional<std::string> read_clipboard(ProcessRunner& runner,
                                          std::chrono::milliseconds timeout) {
    ProcessSpec paste;
    paste.argv = {"wl-paste", "--no-newline"};
    paste.capture_stdout = true;
    paste.discard_stderr = true;
    paste.timeout = timeout;
    auto got = runner.run(paste);
    // Output cut short counts as unreadable, so a partial clipboard is never saved and later put
    // back in place of the whole.
    if (!got || !got->success() || got->output_truncated) return std::nullopt;
    return std::move(got->output);
}

}  // namespace

// Repairs invalid UTF-8, turns tabs into spaces, keeps newlines and drops every other C0 control,
// DEL and the C1 range: "a\tb\r\n" becomes "a b\n".
std::string typeable_text(std::string_view text) {
    const std::string valid = repair_utf8(text);
    std::string out;
    out.reserve(valid.size());
    size_t pos = 0;
    while (pos < valid.size()) {
        const char32_t cp = next_code_point(valid, pos);
        if (cp == U'\t') {
            out += ' ';
        } else if (cp == U'\n') {
            out += '\n';
        } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
            continue;
        } else {
            append_utf8(out, cp);
        }
    }
    return out;
}

std::string ProcessExit::status_text() const {
    // A timeout is reported first, then a signal, and only otherwise the exit code.
    if (timed_out) return "timed out";
    if (term_signal != 0) return fmt::format("signal {}", term_signal);
    return fmt::format("{}", exit_code);
}

Result<TypingBackend> open_typing_backend(TypingDeps deps) {
    auto device = deps.open_keyboard();
    if (!device) return std::unexpected(device.error());
    // Waits for the new keyboard to settle before the clipboard is read or anything is typed
    // through it.
    pause_for(deps.timings.settle);

    TypingBackend backend;
    backend.device = std::move(*device);
    backend.runner = deps.runner;
    backend.timings = deps.timings;
    backend.live = deps.live;

    // None when the clipboard cannot be read; close_typing_backend then never writes it back.
    backend.saved_clipboard = read_clipboard(*backend.runner, deps.timings.clipboard_timeout);
    return backend;
}

void close_typing_backend(TypingBackend& backend) {
    // Only a backend that saved a clipboard and has pasted since has anything to put back.
    if (backend.saved_clipboard && backend.clipboard_changed && backend.runner) {
        // Something other than our last paste on the clipboard was copied by the user
        // after it: theirs to keep. A clipboard that cannot be read is put back as before.
        const auto now = read_clipboard(*backend.runner, backend.timings.clipboard_timeout);
        if (!now || *now == backend.last_paste)
            copy_to_clipboard(*backend.runner, *backend.saved_clipboard,
                              backend.timings.clipboard_timeout);
    }
    backend.saved_clipboard.reset();
    backend.clipboard_changed = false;
    backend.last_paste.clear();
    backend.device.reset();
}

bool emit_key_events(TypingBackend& backend, std::span<const KeyEvent> events) {
    // With no device every event is still paced, and the result is true without a batch to end.
    const bool paced = !backend.device || backend.device->paced();
    for (const KeyEvent& e : events) {
        if (backend.device && backend.device->write_event(e))
            backend.device->write_event(KeyEvent{EV_SYN, SYN_REPORT, 0});
        if (paced) pause_for(backend.timings.key_pause);
    }
    return !backend.device || events.empty() || backend.device->end_batch();
}

namespace {

// The taps as one batch, so that a keyboard confirming batches confirms once.
void add_taps(std::vector<KeyEvent>& events, TypingKey key, size_t count) {
    const uint16_t code = key_code(key);
    for (size_t i = 0; i < count; ++i) {
        events.push_back({EV_KEY, code, 1});
        events.push_back({EV_KEY, code, 0});
    }
}

}  // namespace

// A count of zero sends an empty batch, which emit_key_events reports as delivered without ending
// a batch.
void tap_key(TypingBackend& backend, TypingKey key, size_t count) {
    std::vector<KeyEvent> events;
    add_taps(events, key, count);
    emit_key_events(backend, events);
}

void tap_key_with_shift(TypingBackend& backend, TypingKey key, size_t count) {
    // Returns before Shift is pressed, so no lone Shift press and release is sent.
    if (count == 0) return;
    const uint16_t shift = key_code(TypingKey::left_shift);
    std::vector<KeyEvent> events{{EV_KEY, shift, 1}};
    add_taps(events, key, count);
    events.push_back({EV_KEY, shift, 0});
    emit_key_events(backend, events);
}

bool copy_to_clipboard(ProcessRunner& runner, std::string_view bytes,
                       std::chrono::milliseconds timeout) {
    ProcessSpec spec;
    spec.argv = {"wl-copy"};
    spec.stdin_bytes = std::string(bytes);
    spec.timeout = timeout;
    const auto got = runner.run(spec);
    return got && got->success();
}

bool type_text(TypingBackend& backend, std::string_view raw) {
    const std::string text = typeable_text(raw);
    if (text.empty()) return true;
    const size_t chars = count_chars(text);

    // The device's own typing is tried first; wtype and the clipboard follow only when it fails or
    // cannot type text.
    if (backend.device && backend.device->types_text()) {
        const auto sent = backend.device->type_text(text);
        if (sent) {
            write_log_line(fmt::format("type: typed {} chars via the virtual keyboard", chars));
            return true;
        }
        write_log_line(fmt::format("type: virtual keyboard failed ({}) — falling back to wtype",
                                   sent.error().message));
    }

    if (!backend.runner) return false;
    ProcessSpec spec;
    // "--" ends wtype's options, so a text starting with "-" (or a lone "-") is typed
    // as it is; standard input stays /dev/null.
    spec.argv = {"wtype", "-s", "60", "-d", "6", "--", text};
    spec.env = wtype_environment();
    // The bound grows with the text: a 10-character text gets the base timeout plus ten
    // per-character allowances.
    spec.timeout = backend.timings.wtype_base_timeout +
                   backend.timings.wtype_per_char * static_cast<long>(chars);
    const auto got = backend.runner->run(spec);
    if (got && got->success()) {
        write_log_line(fmt::format("type: typed {} chars via wtype", chars));
        return true;
    }
    if (!got) {
        write_log_line(fmt::format("type: wtype unavailable ({}) — falling back to clipboard paste",
                                   got.error().message));
    } else {
        write_log_line(fmt::format("type: wtype exited {} — falling back to clipboard paste",
                                   got->status_text()));
    }

    if (!copy_to_clipboard(*backend.runner, text, backend.timings.clipboard_timeout)) {
        write_log_line(
            "type: wl-copy FAILED — text not inserted (is wl-clipboard installed, WAYLAND_DISPLAY "
            "set?)");
        return false;
    }
    // Recorded so close_typing_backend restores the saved clipboard only while our paste is still
    // what it holds.
    backend.clipboard_changed = true;
    backend.last_paste = text;
    write_log_line(fmt::format("type: pasting {} chars via Ctrl+V", chars));
    pause_for(backend.timings.paste_pause);
    const KeyEvent paste[] = {{EV_KEY, KEY_LEFTCTRL, 1},
                              {EV_KEY, KEY_V, 1},
                              {EV_KEY, KEY_V, 0},
                              {EV_KEY, KEY_LEFTCTRL, 0}};
    if (!emit_key_events(backend, paste)) {
        // The keyboard is gone: the text sits on the clipboard, not in the field.
        write_log_line("type: Ctrl+V not delivered — text not inserted");
        return false;
    }
    pause_for(backend.timings.paste_pause);
    return true;
}

void sync_live_line(TypingBackend& backend, std::string_view raw) {
    // Without a usable caret nothing is typed and live_line keeps what it held.
    if (!backend.caret_ok()) return;
    const std::string text = typeable_text(raw);
    if (text == backend.live_line) return;
    const std::u32string next = code_points(text);
    const std::u32string live = code_points(backend.live_line);
    size_t common = 0;
    while (common < next.size() && common < live.size() && next[common] == live[common]) ++common;
    if (live.size() > common) tap_key(backend, TypingKey::backspace, live.size() - common);
    if (next.size() > common) {
        std::string tail;
        for (size_t i = common; i < next.size(); ++i) append_utf8(tail, next[i]);
        if (!type_text(backend, tail)) {
            // Only the common start is on screen now.
            backend.live_line.clear();
            for (size_t i = 0; i < common; ++i) append_utf8(backend.live_line, next[i]);
            return;
        }
    }
    // live_line now matches what is on screen, the base for the next call's shared start.
    backend.live_line = text;
}

void replace_typed(TypingBackend& backend, std::span<const uint64_t> ids, std::string_view raw) {
    const std::string text = trim_unicode(typeable_text(raw));
    // Nothing to replace, or a text that trims to nothing, leaves the screen and the tracked
    // segments as they are.
    if (ids.empty() || text.empty()) return;
    if (!backend.caret_ok()) {
        write_log_line("replace: DROPPED — no editable field focused");
        return;
    }
    auto& typed = backend.typed;
    // lo starts past the end and hi at zero, so after the loop they bound the positions of every
    // requested id.
    size_t lo = typed.size(), hi = 0;
    for (const uint64_t id : ids) {
        const auto it =
            std::find_if(typed.begin(), typed.end(), [&](const auto& s) { return s.id == id; });
        // A batch whose segments are not all on screen any more would type words that
        // were deleted (or are already there): the whole replacement is dropped.
        if (it == typed.end()) {
            write_log_line("replace: DROPPED — the text we typed is no longer tracked");
            return;
        }
        const size_t at = static_cast<size_t>(it - typed.begin());
        lo = std::min(lo, at);
        hi = std::max(hi, at);
    }

    // Counts assume each tracked segment sits on screen followed by one separator, with the live
    // line last: segments "ab", "cde", "f" and live "gh", replacing "cde", give after = 2 + (1+1)
    // = 4 and selected = 3+1 = 4.
    size_t after = count_chars(backend.live_line);
    for (size_t i = hi + 1; i < typed.size(); ++i) after += count_chars(typed[i].text) + 1;
    size_t selected = 0;
    for (size_t i = lo; i <= hi; ++i) selected += count_chars(typed[i].text) + 1;

    tap_key(backend, TypingKey::left, after);
    tap_key_with_shift(backend, TypingKey::left, selected);
    if (!type_text(backend, text)) {
        // The old text is still there, selected: a space typed now would delete it.
        // Right ends the selection at its end; then back over what follows.
        tap_key(backend, TypingKey::right, after + 1);
        return;
    }
    // The space takes the place of the separator that was selected along with the old text.
    type_text(backend, " ");
    tap_key(backend, TypingKey::right, after);

    // The replaced range becomes one segment under the first segment's id; the batch's other ids
    // are no longer tracked, so a later replacement naming them is dropped.
    const uint64_t keep_id = typed[lo].id;
    typed.erase(typed.begin() + static_cast<long>(lo), typed.begin() + static_cast<long>(hi) + 1);
    typed.insert(typed.begin() + static_cast<long>(lo), TypedSegment{text, keep_id});
}

}  // namespace murro
