#include "dictation/typing/typing.h"

#include <linux/input-event-codes.h>
#include <unicode/brkiter.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "common/utf8.h"
#include "state/log.h"

namespace murro {

std::atomic<bool>& session_live() {
    static std::atomic<bool> flag{false};
    return flag;
}

namespace {

// Every keystroke into the focused application moves this on: ours after each of our
// typing operations, the user's from the key listeners.
std::atomic<uint64_t>& keystroke_count() {
    static std::atomic<uint64_t> count{0};
    return count;
}

// Every press of a button of the user's own pointers, from the pointer listeners.
std::atomic<uint64_t>& click_count() {
    static std::atomic<uint64_t> count{0};
    return count;
}

std::atomic<UserInputCatchUp>& user_input_catch_up() {
    static std::atomic<UserInputCatchUp> catch_up{nullptr};
    return catch_up;
}

bool tracks_anything(const TypingBackend& b) {
    return !b.typed.empty() || b.live_fixed < count_chars(b.live_line);
}

uint64_t focus_changes_now(const TypingBackend& b) {
    return b.focus ? b.focus->focus_changes() : 0;
}

// Before one of our own typing operations: what others typed, and where the focus went,
// while nothing of ours was on screen is no concern of ours.
void begin_own_keystrokes(TypingBackend& b) {
    const uint64_t now = keystroke_count().load();
    if (now != b.own_mark && !b.overtyped_during_own && !tracks_anything(b)) b.own_mark = now;
    if (!tracks_anything(b)) {
        b.focus_mark = focus_changes_now(b);
        b.click_mark = click_count().load();
    }
}

// Until the last paste has landed, as far as can be known (see TypingTimings).
void wait_for_paste(const TypingBackend& b) {
    const auto now = std::chrono::steady_clock::now();
    if (b.paste_landed > now) std::this_thread::sleep_for(b.paste_landed - now);
}

// After one of our own typing operations: a count that moved by more than ours means
// someone else typed since our last one (or during this one).
void mark_own_keystrokes(TypingBackend& b) {
    const uint64_t before = keystroke_count().fetch_add(1);
    if (before != b.own_mark) b.overtyped_during_own = true;
    b.own_mark = before + 1;
}

}  // namespace

void note_user_keystroke() {
    keystroke_count().fetch_add(1);
}

void note_user_click() {
    click_count().fetch_add(1);
}

void set_user_input_catch_up(UserInputCatchUp catch_up) {
    user_input_catch_up().store(catch_up);
}

uint16_t key_code(TypingKey key) {
    static constexpr uint16_t codes[] = {KEY_BACKSPACE, KEY_LEFT, KEY_RIGHT, KEY_LEFTSHIFT,
                                         KEY_ENTER};
    return codes[static_cast<size_t>(key)];
}

std::string likely_characters(std::string_view language) {
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {"he", "יוהלאםמבתרשנכעדקפחגצסטזךןףץ"},
        {"ar", "الينمهوبرتعفقدسكحجةأطصشخإذضثزآغظءىئؤ،؟"},
        {"ru", "оеаинтсрвлкмдпуяыьгзбчйхжшюцщэфъё—«»ЯВНПСОКМИЭДТЧБГЕАЗУ"},
        {"es", "éóíáñúü¿¡ÉÁÍÓÚÑ"},
        {"fr", "éèàçêâôûùîëïœÉÈÀÇ«»"},
        {"de", "äüöß„“ÄÜÖ"},
        {"pt", "ãçéáíóõúâêôàÉÁÇ"},
        {"it", "èàòùìéÈ"},
    };
    for (const auto& [code, chars] : table)
        if (code == language) return std::string(chars);
    return {};
}

size_t count_chars(std::string_view text) {
    size_t n = 0;
    for (const char c : text)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++n;
    return n;
}

namespace {

std::string to_utf8(std::u32string_view cps) {
    std::string out;
    for (const char32_t c : cps) append_utf8(out, c);
    return out;
}

// The code-point offsets where extended grapheme clusters start, with the end last.
std::vector<size_t> cluster_bounds(std::u32string_view cps) {
    std::vector<size_t> bounds;
    const icu::UnicodeString u = icu::UnicodeString::fromUTF32(
        reinterpret_cast<const UChar32*>(cps.data()), static_cast<int32_t>(cps.size()));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status) || !it) {
        for (size_t i = 0; i <= cps.size(); ++i) bounds.push_back(i);
        return bounds;
    }
    it->setText(u);
    // UTF-16 offsets to code-point offsets: count the code points before each boundary.
    int32_t unit = 0;
    size_t cp = 0;
    for (int32_t b = it->first(); b != icu::BreakIterator::DONE; b = it->next()) {
        while (unit < b) {
            unit += U16_LENGTH(u.char32At(unit));
            ++cp;
        }
        bounds.push_back(cp);
    }
    if (bounds.empty() || bounds.back() != cps.size()) bounds.push_back(cps.size());
    return bounds;
}

bool emoji_part(char32_t c) {
    const auto u = static_cast<UChar32>(c);
    return u_hasBinaryProperty(u, UCHAR_EXTENDED_PICTOGRAPHIC) ||
           u_hasBinaryProperty(u, UCHAR_REGIONAL_INDICATOR) ||
           u_hasBinaryProperty(u, UCHAR_EMOJI_MODIFIER) || c == 0x20E3 || c == 0xFE0F;
}

// BackSpaces for one cluster (see erase_count).
size_t cluster_erase_count(std::u32string_view cluster) {
    if (cluster.size() <= 1) return cluster.size();
    for (const char32_t c : cluster)
        if (emoji_part(c)) return 1;
    UErrorCode status = U_ZERO_ERROR;
    const UScriptCode script = uscript_getScript(static_cast<UChar32>(cluster[0]), &status);
    switch (script) {
        case USCRIPT_LATIN:
        case USCRIPT_GREEK:
        case USCRIPT_CYRILLIC:
        case USCRIPT_COMMON:
        case USCRIPT_INHERITED:
        case USCRIPT_HIRAGANA:
        case USCRIPT_KATAKANA:
            // GTK erases the whole cluster, Chromium one mark at a time: one BackSpace
            // never reaches past our own text (at worst a letter of ours stays). An editor
            // inside a page or an Electron application may erase either way, and the
            // application's name does not tell which.
            return 1;
        default:
            return cluster.size();
    }
}

size_t erase_count_of(std::u32string_view cps) {
    const std::vector<size_t> bounds = cluster_bounds(cps);
    size_t n = 0;
    for (size_t i = 0; i + 1 < bounds.size(); ++i)
        n += cluster_erase_count(cps.substr(bounds[i], bounds[i + 1] - bounds[i]));
    return n;
}

std::string nfc(const std::string& text) {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    if (U_FAILURE(status) || !n) return text;
    const icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
    if (n->isNormalized(u, status) && U_SUCCESS(status)) return text;
    status = U_ZERO_ERROR;
    const icu::UnicodeString out = n->normalize(u, status);
    if (U_FAILURE(status)) return text;
    std::string bytes;
    out.toUTF8String(bytes);
    return bytes;
}

// The session's text on screen from segment `first` on, with the live line's own part.
std::string tracked_text_from(const TypingBackend& b, size_t first) {
    std::string out;
    for (size_t i = first; i < b.typed.size(); ++i) {
        out += b.typed[i].text;
        if (b.typed[i].spaced) out += ' ';
    }
    const std::u32string live = code_points(b.live_line);
    out += to_utf8(std::u32string_view(live).substr(std::min(b.live_fixed, live.size())));
    return out;
}

void pause_for(std::chrono::microseconds d) {
    if (d.count() > 0) std::this_thread::sleep_for(d);
}

bool is_utf8_locale_name(std::string_view name) {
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
    const std::string effective = !all.empty() ? all : !ctype.empty() ? ctype : lang;
    if (is_utf8_locale_name(effective)) return {};
    std::vector<std::pair<std::string, std::optional<std::string>>> env;
    if (!all.empty()) env.emplace_back("LC_ALL", std::nullopt);
    env.emplace_back("LC_CTYPE", "C.UTF-8");
    return env;
}

// The most of the user's clipboard kept to put back; a larger one is left alone.
constexpr size_t kClipboardLimit = 16 * 1024 * 1024;

// A typing helper's own output and complaints stay visible on ours.
RunOptions shown_child(std::chrono::milliseconds timeout) {
    RunOptions options;
    options.timeout = timeout;
    options.inherit_stdout = true;
    options.inherit_stderr = true;
    return options;
}

// The clipboard's text through wl-paste; none when it cannot be read.
std::optional<std::string> read_clipboard(ProcessRunner& runner,
                                          std::chrono::milliseconds timeout) {
    RunOptions paste;
    paste.capture_stdout = true;
    paste.max_output = kClipboardLimit;
    paste.timeout = timeout;
    auto got = runner.run({"wl-paste", "--no-newline"}, paste);
    if (!got || !got->success() || got->output_truncated) return std::nullopt;
    return std::move(got->output);
}

}  // namespace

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
    return nfc(out);
}

size_t erase_count(std::string_view text) {
    return erase_count_of(code_points(text));
}

namespace {

// What is tracked stays on screen, never to be erased or replaced by us.
void let_go(TypingBackend& b, std::string_view reason) {
    write_log_line(fmt::format(
        "type: {} — {} segments and the live line stay as they are, never erased or replaced",
        reason, b.typed.size()));
    b.typed.clear();
    b.live_fixed = count_chars(b.live_line);
}

}  // namespace

bool let_go_if_overtyped(TypingBackend& b) {
    const uint64_t now = keystroke_count().load();
    const uint64_t focus = focus_changes_now(b);
    const uint64_t clicks = click_count().load();
    const bool overtyped = now != b.own_mark || b.overtyped_during_own;
    // A click anywhere may have moved the text cursor away from the end of our text.
    const bool clicked = clicks != b.click_mark;
    // A focus that came back to the window is no help: what happened there meanwhile
    // (the user's typing, a click moving the cursor) cannot be known.
    const bool focus_moved = focus != b.focus_mark;
    if (!overtyped && !clicked && !focus_moved) return false;
    ++b.others_seen;
    b.own_mark = now;
    b.overtyped_during_own = false;
    b.click_mark = clicks;
    b.focus_mark = focus;
    if (!tracks_anything(b)) return false;
    let_go(b, overtyped ? "other typing came after ours"
              : clicked ? "a click came after ours"
                        : "the focus moved to another window");
    return true;
}

bool focus_is_current(TypingBackend& b) {
    return !b.focus || b.focus->catch_up(b.timings.focus_catch_up);
}

std::optional<std::string> others_not_current(TypingBackend& b) {
    // A key the user pressed just now may still sit in the kernel's buffer, unread by a
    // listener thread that a busy machine kept off the CPU.
    if (const auto catch_up = user_input_catch_up().load();
        catch_up && !catch_up(b.timings.input_catch_up))
        return fmt::format("the keyboards and pointers were not read within {} ms",
                           b.timings.input_catch_up.count());
    if (!focus_is_current(b))
        return fmt::format("the compositor did not tell within {} ms which window has the focus",
                           b.timings.focus_catch_up.count());
    return std::nullopt;
}

bool ready_to_erase(TypingBackend& b) {
    // Erasing blind is worse than not erasing: stalled listeners may hold the user's
    // keystrokes, and a stalled compositor may have moved the focus before it stalled, so
    // the BackSpaces would take the user's text or reach that window once it runs.
    if (tracks_anything(b)) {
        if (const auto why = others_not_current(b)) {
            let_go(b, *why);
            return false;
        }
    }
    let_go_if_overtyped(b);
    return tracks_anything(b);
}

namespace {

// After keys that failed: true when they may still arrive (see KeySink::unconfirmed).
bool keys_may_arrive(const TypingBackend& b) {
    return b.device && b.device->unconfirmed();
}

// erase_tracked, telling whether the keyboard took the BackSpaces.
bool erase_from(TypingBackend& b, size_t first, size_t& pressed) {
    pressed = erase_count(tracked_text_from(b, first));
    return tap_key(b, TypingKey::backspace, pressed);
}

}  // namespace

size_t erase_tracked(TypingBackend& b, size_t first) {
    size_t k = 0;
    erase_from(b, first, k);
    return k;
}

Result<TypingBackend> open_typing_backend(TypingDeps deps) {
    auto device = deps.open_keyboard();
    if (!device) return std::unexpected(device.error());
    pause_for(deps.timings.settle);

    if (*device && !deps.expected_characters.empty())
        (*device)->expect_characters(typeable_text(deps.expected_characters));

    TypingBackend backend;
    backend.device = std::move(*device);
    backend.runner = deps.runner;
    backend.timings = deps.timings;
    backend.live = deps.live;
    backend.open_clipboard = std::move(deps.open_clipboard);

    backend.saved_clipboard = read_clipboard(*backend.runner, deps.timings.clipboard_timeout);
    backend.own_mark = keystroke_count().load();
    backend.click_mark = click_count().load();
    if (deps.open_focus_watch) backend.focus = deps.open_focus_watch();
    backend.focus_mark = focus_changes_now(backend);
    return backend;
}

void close_typing_backend(TypingBackend& backend) {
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
    // Ours no longer served: a clipboard that still held our paste is empty now.
    backend.clipboard.reset();
    backend.device.reset();
    backend.focus.reset();
}

bool emit_key_events(TypingBackend& backend, std::span<const KeyEvent> events) {
    if (events.empty()) return true;
    wait_for_paste(backend);
    begin_own_keystrokes(backend);
    const bool paced = !backend.device || backend.device->paced();
    for (const KeyEvent& e : events) {
        if (backend.device && backend.device->write_event(e))
            backend.device->write_event(KeyEvent{EV_SYN, SYN_REPORT, 0});
        if (paced) pause_for(backend.timings.key_pause);
    }
    const bool delivered = !backend.device || backend.device->end_batch();
    mark_own_keystrokes(backend);
    // Keys lost or still on their way: what is on screen is no longer known.
    if (!delivered) backend.overtyped_during_own = true;
    return delivered;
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

bool tap_key(TypingBackend& backend, TypingKey key, size_t count) {
    std::vector<KeyEvent> events;
    add_taps(events, key, count);
    return emit_key_events(backend, events);
}

void tap_key_with_shift(TypingBackend& backend, TypingKey key, size_t count) {
    if (count == 0) return;
    const uint16_t shift = key_code(TypingKey::left_shift);
    std::vector<KeyEvent> events{{EV_KEY, shift, 1}};
    add_taps(events, key, count);
    events.push_back({EV_KEY, shift, 0});
    emit_key_events(backend, events);
}

bool copy_to_clipboard(ProcessRunner& runner, std::string_view bytes,
                       std::chrono::milliseconds timeout) {
    RunOptions copy = shown_child(timeout);
    copy.input = std::string(bytes);
    const auto got = runner.run({"wl-copy", "--type", "text/plain;charset=utf-8"}, copy);
    return got && got->success();
}

AstralEntry astral_entry_for(std::string_view app_id) {
    // Chromium and the applications built on it read a keysym cut to 16 bits and show
    // another character; they all have the code-point entry. Elsewhere that entry is no
    // safe guess: a terminal without an input method reads Ctrl+Shift+U as ^U (the
    // shell erases the user's line) and an IDE may take it for a shortcut on the user's
    // selection, while a keysym is read whole by GTK, Qt, the terminals and Firefox.
    static constexpr std::string_view chromium_based[] = {
        "chromium",
        "chromium-browser",
        "google-chrome",
        "google-chrome-beta",
        "google-chrome-unstable",
        "brave-browser",
        "microsoft-edge",
        "microsoft-edge-beta",
        "vivaldi-stable",
        "opera",
        "code",
        "code-oss",
        "code-url-handler",
        "codium",
        "vscodium",
        "slack",
        "discord",
        "obsidian",
        "signal",
        "element",
        "teams-for-linux",
        "mattermost",
        "com.google.chrome",
        "com.brave.browser",
        "com.microsoft.edge",
        "com.vivaldi.vivaldi",
        "com.visualstudio.code",
        "com.slack.slack",
        "com.discordapp.discord",
        "md.obsidian.obsidian",
        "org.signal.signal",
        "im.riot.riot",
    };
    // Windows of web applications: Chrome and Chromium name them "chrome-<site>-<profile>",
    // Brave "brave-…", Edge "msedge-…"; Flatpak builds of Chromium "org.chromium.…".
    static constexpr std::string_view chromium_prefixes[] = {"chrome-", "brave-", "msedge-",
                                                             "org.chromium."};
    std::string id(app_id);
    std::transform(id.begin(), id.end(), id.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    for (const std::string_view known : chromium_based)
        if (id == known) return AstralEntry::code_point;
    for (const std::string_view prefix : chromium_prefixes)
        if (id.starts_with(prefix)) return AstralEntry::code_point;
    return AstralEntry::keysym;
}

namespace {

size_t count_astral(std::string_view text) {
    size_t n = 0;
    for (const char c : text)
        if (static_cast<unsigned char>(c) >= 0xF0) ++n;
    return n;
}

// The focused application once the watch has caught up: right after a switch the last
// one it read may be the previous window's. Unknown when the compositor does not answer
// in time.
std::string current_app_id(TypingBackend& b) {
    if (!b.focus || !focus_is_current(b)) return {};
    return b.focus->focused_app_id();
}

}  // namespace

bool type_text(TypingBackend& backend, std::string_view raw) {
    const std::string text = typeable_text(raw);
    if (text.empty()) return true;
    const size_t chars = count_chars(text);
    wait_for_paste(backend);

    if (backend.device && backend.device->types_text()) {
        const size_t astral = count_astral(text);
        const std::string app_id = astral > 0 ? current_app_id(backend) : "";
        const AstralEntry entry = astral_entry_for(app_id);
        begin_own_keystrokes(backend);
        const auto sent = backend.device->type_text(text, entry);
        // A failed batch may still have typed part of the text.
        mark_own_keystrokes(backend);
        if (sent) {
            write_log_line(fmt::format("type: typed {} chars via the virtual keyboard", chars));
            if (astral > 0)
                write_log_line(fmt::format("type: {} of them beyond U+FFFF {} for {}", astral,
                                           entry == AstralEntry::keysym
                                               ? "as keys of their own"
                                               : "by code-point entry (Ctrl+Shift+U)",
                                           // The client names itself: escaped, it
                                           // cannot break the log's lines.
                                           app_id.empty() ? std::string("an unknown application")
                                                          : fmt::format("{:?}", app_id)));
            return true;
        }
        if (backend.device->unconfirmed()) {
            // Typed again another way it would arrive twice once the compositor runs.
            write_log_line(fmt::format(
                "type: the compositor did not confirm {} chars in time — they may still arrive; "
                "not typed again, and what we typed is no longer ours to erase",
                chars));
            backend.overtyped_during_own = true;
            return true;
        }
        write_log_line(fmt::format("type: virtual keyboard failed ({}) — falling back to wtype",
                                   sent.error().message));
    }

    if (!backend.runner) return false;
    RunOptions wtype = shown_child(backend.timings.wtype_base_timeout +
                                   backend.timings.wtype_per_char * static_cast<long>(chars));
    wtype.environment = wtype_environment();
    begin_own_keystrokes(backend);
    // "--" ends wtype's options, so a text starting with "-" (or a lone "-") is typed
    // as it is; standard input stays /dev/null.
    const auto got = backend.runner->run({"wtype", "-s", "60", "-d", "6", "--", text}, wtype);
    // A failed run may still have typed part of the text.
    mark_own_keystrokes(backend);
    if (got && got->success()) {
        write_log_line(fmt::format("type: typed {} chars via wtype", chars));
        return true;
    }
    if (!got) {
        write_log_line(fmt::format("type: wtype unavailable ({}) — falling back to clipboard paste",
                                   got.error().reason));
    } else {
        write_log_line(fmt::format("type: wtype exited {} — falling back to clipboard paste",
                                   got->status_text()));
    }

    if (!backend.pasting && backend.open_clipboard) backend.clipboard = backend.open_clipboard();
    backend.pasting = true;
    PasteClipboard* served = backend.clipboard.get();
    if (served && !served->set(text, backend.timings.clipboard_timeout)) {
        write_log_line("type: the compositor did not take the text to paste — pasting via wl-copy");
        backend.clipboard.reset();
        served = nullptr;
    }
    if (!served && !copy_to_clipboard(*backend.runner, text, backend.timings.clipboard_timeout)) {
        write_log_line(
            "type: wl-copy FAILED — text not inserted (is wl-clipboard installed, WAYLAND_DISPLAY "
            "set?)");
        return false;
    }
    backend.clipboard_changed = true;
    backend.last_paste = text;
    write_log_line(fmt::format("type: pasting {} chars via Ctrl+V", chars));
    pause_for(backend.timings.paste_pause);
    // A fetch before the Ctrl+V (a clipboard manager's) says nothing about this paste.
    const uint64_t fetched = served ? served->fetches() : 0;
    const KeyEvent paste[] = {{EV_KEY, KEY_LEFTCTRL, 1},
                              {EV_KEY, KEY_V, 1},
                              {EV_KEY, KEY_V, 0},
                              {EV_KEY, KEY_LEFTCTRL, 0}};
    if (!emit_key_events(backend, paste)) {
        // The keyboard is gone: the text sits on the clipboard, not in the field.
        write_log_line("type: Ctrl+V not delivered — text not inserted");
        return false;
    }
    const auto pressed = std::chrono::steady_clock::now();
    if (served && !served->wait_fetched(fetched, backend.timings.paste_fetch)) {
        // Ignored (no text field has the focus), or the application is slow: it may
        // still land, after keys we send later.
        write_log_line(fmt::format(
            "type: no application fetched the paste within {} ms — it may still land; what we "
            "typed is no longer ours to erase",
            backend.timings.paste_fetch.count()));
        backend.overtyped_during_own = true;
    }
    // An application slow to fetch the paste is as slow to insert it: the settle grows
    // with the time the fetch took, up to the fetch's own bound.
    const auto now = std::chrono::steady_clock::now();
    backend.paste_landed = now + std::max<std::chrono::steady_clock::duration>(
                                     backend.timings.paste_settle,
                                     std::min<std::chrono::steady_clock::duration>(
                                         2 * (now - pressed), backend.timings.paste_fetch));
    return true;
}

void sync_live_line(TypingBackend& backend, std::string_view raw) {
    if (!backend.session_live()) return;
    const std::string text = typeable_text(raw);
    // A correction erases first, so the focus must be current; text that only extends
    // the line is typed without waiting.
    if (text.starts_with(backend.live_line))
        let_go_if_overtyped(backend);
    else
        ready_to_erase(backend);
    if (text == backend.live_line) return;
    const std::u32string next = code_points(text);
    const std::u32string live = code_points(backend.live_line);
    size_t common = 0;
    while (common < next.size() && common < live.size() && next[common] == live[common]) ++common;
    // Applications erase whole clusters: erase from the start of the cluster that differs.
    if (common < live.size()) {
        const std::vector<size_t> bounds = cluster_bounds(live);
        common = *std::prev(std::upper_bound(bounds.begin(), bounds.end(), common));
    }
    const size_t keep = std::max(common, std::min(backend.live_fixed, live.size()));
    const std::u32string_view live_view(live);
    if (!tap_key(backend, TypingKey::backspace, erase_count_of(live_view.substr(keep))) &&
        !keys_may_arrive(backend)) {
        // The old tail is still there: the new one typed another way would follow it.
        write_log_line(
            "type: correction dropped — the keys erasing the old text were not delivered");
        return;
    }
    if (keep > common) {
        // The new text differs inside what someone else typed after: it stays as it is.
        write_log_line("type: correction dropped — other typing came after the text to correct");
        backend.live_line = to_utf8(live_view.substr(0, keep));
        return;
    }
    if (next.size() > common) {
        if (!type_text(backend, to_utf8(std::u32string_view(next).substr(common)))) {
            // Only the common start is on screen now.
            backend.live_line = to_utf8(std::u32string_view(next).substr(0, common));
            return;
        }
    }
    backend.live_line = text;
}

void replace_typed(TypingBackend& backend, std::span<const uint64_t> ids, std::string_view raw) {
    const std::string text = trim_unicode(typeable_text(raw));
    if (ids.empty() || text.empty()) return;
    if (!backend.session_live()) {
        write_log_line("replace: DROPPED — no editable field focused");
        return;
    }
    ready_to_erase(backend);
    auto& typed = backend.typed;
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
    if (backend.live_fixed > 0) {
        write_log_line("replace: DROPPED — other typing came after the text to replace");
        return;
    }

    // What follows the range is erased with it and typed again after the new text: the
    // cursor ends where it was, at the end, whatever the paragraph's direction.
    const std::string after = tracked_text_from(backend, hi + 1);
    size_t erased = 0;
    if (!erase_from(backend, lo, erased) && !keys_may_arrive(backend)) {
        // The old text is still there: the new one typed another way would double it.
        write_log_line(
            "replace: FAILED — the keys erasing the old text were not delivered; it stays as "
            "it is, no longer tracked");
        return;
    }
    const uint64_t keep_id = typed[lo].id;
    if (!type_text(backend, text + " " + after)) {
        write_log_line(
            "replace: FAILED — the new text could not be typed; what it replaced "
            "and what followed are gone and no longer tracked");
        typed.erase(typed.begin() + static_cast<long>(lo), typed.end());
        backend.live_line.clear();
        return;
    }
    typed.erase(typed.begin() + static_cast<long>(lo), typed.begin() + static_cast<long>(hi) + 1);
    typed.insert(typed.begin() + static_cast<long>(lo), TypedSegment{text, keep_id, true});
    // A line break (a tidied text in paragraphs) goes out as Return, which inserts nothing
    // in a one-line field and sends the message in a chat: what is on screen no longer
    // matches what an erase would count.
    if (text.find('\n') != std::string::npos) let_go(backend, "a line break was typed");
}

void type_partial(TypingBackend& backend, std::string_view raw) {
    // Pasted partials would be corrected by BackSpaces right behind their pastes.
    if (!backend.session_live() || backend.pasting) return;
    // The live line records what reached the application, so compare in that form.
    const std::string text = typeable_text(raw);
    const std::string& live = backend.live_line;
    if (text.size() < live.size() || !text.starts_with(live) || text == live) return;
    // Only what reached the application counts as typed (a later erase counts it).
    if (type_text(backend, std::string_view(text).substr(live.size()))) backend.live_line = text;
}

std::optional<uint64_t> commit_live_line(TypingBackend& b, std::string_view text) {
    std::optional<uint64_t> id;
    // While pasting, the text and its space go out as one paste: a second Ctrl+V right
    // behind the first may be handled before it.
    bool spaced_already = false;
    if (b.pasting && b.session_live() && text.starts_with(b.live_line) && text != b.live_line) {
        let_go_if_overtyped(b);
        if (type_text(b, std::string(text.substr(b.live_line.size())) + " ")) {
            b.live_line = text;
            spaced_already = true;
        }
    } else {
        sync_live_line(b, text);
    }
    const bool reached = b.live_line == text;
    // Part of it typed before someone else's typing is not ours to erase or replace.
    const bool ours = reached && b.live_fixed == 0;
    if (reached) {
        // Without its space on screen, the segment is erased without one.
        const bool spaced = spaced_already || type_text(b, " ");
        if (ours) {
            id = b.next_id++;
            b.typed.push_back(TypedSegment{std::string(text), *id, spaced});
        }
    }
    // Otherwise the text did not reach the application: there is no segment to track,
    // tidy or erase.
    b.live_line.clear();
    b.live_fixed = 0;
    return id;
}

std::optional<size_t> erase_last_segment(TypingBackend& b) {
    sync_live_line(b, "");
    ready_to_erase(b);
    std::optional<size_t> k;
    if (!b.typed.empty()) {
        k = erase_tracked(b, b.typed.size() - 1);
        b.typed.pop_back();
    }
    b.live_line.clear();
    b.live_fixed = 0;
    return k;
}

ErasedScreen erase_screen(TypingBackend& b) {
    ready_to_erase(b);
    ErasedScreen erased;
    erased.segments = b.typed.size();
    erased.backspaces = erase_tracked(b, 0);
    forget_screen(b);
    return erased;
}

void forget_screen(TypingBackend& b) {
    b.live_line.clear();
    b.live_fixed = 0;
    b.typed.clear();
}

}  // namespace murro
