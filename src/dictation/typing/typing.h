#pragma once
// The typing backend: puts text into the focused application and edits what the session
// typed earlier by erasing from the end, counted the way applications erase (an emoji
// sequence or a Latin letter with its accents at one BackSpace).
//
//   auto backend = open_typing_backend({});        // virtual keyboard + saved clipboard
//   sync_live_line(*backend, "hello wor");         // partial text as it grows
//   sync_live_line(*backend, "hello world");       // types "ld"
//   ... the voice-command layer commits segments to backend->typed ...
//   replace_typed(*backend, ids, "Hello, world."); // rewrites them in place
//   close_typing_backend(*backend);                // restores the clipboard, removes the device
//
// On screen the session's output is every typed segment followed by one space, then the
// live line; the text cursor is assumed to stand at the end of the live line. Only
// BackSpace edits: arrows move visually in right-to-left paragraphs and Shift+arrow
// selects nothing in some applications, but BackSpace erases the logically previous
// character everywhere.
//
// What we typed is ours to erase only while nobody else has typed since, the text cursor
// stayed where we left it and the keyboard focus stayed on the window it went to: a
// keystroke of the user's own keyboard (note_user_keystroke) or of another session lets
// go of it, so does a click of the user's own pointer (note_user_click), and so does a
// change of the focused window (the backend's FocusWatch), even one that came back since.
// Before BackSpaces go over tracked text the key and pointer listeners read what the
// kernel already holds for them and the focus watch catches up with the compositor, so a
// keystroke, click or focus change made just before counts; listeners or a compositor
// that do not catch up in time let go too. Typing new text never waits for them.
//
// Threads: a backend belongs to one session thread. Nothing here locks; the process-wide
// flag session_live() is read with atomic loads.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "dictation/typing/typing_ports.h"

namespace murro {

// The session-live flag: typing, erasing and replacing do nothing while it is clear.
// Set by a successful dictation start, cleared by the end of a session that is current.
std::atomic<bool>& session_live();

struct TypedSegment {
    std::string text;  // as typed, without the space typed after it
    uint64_t id = 0;
    bool spaced = true;  // the space after it reached the application
};

// The pauses of the backend. Tests shorten them; the program uses the defaults.
struct TypingTimings {
    std::chrono::microseconds key_pause{6000};  // after every key event
    std::chrono::milliseconds settle{200};      // after creating the device
    std::chrono::milliseconds paste_pause{20};  // before and after Ctrl+V
    // How long a paste served by us may take to be fetched after Ctrl+V, and how long
    // after it was fetched (or, through wl-copy, after Ctrl+V) no key is sent: the
    // application inserts it only after reading it.
    std::chrono::milliseconds paste_fetch{1000};
    std::chrono::milliseconds paste_settle{150};
    std::chrono::milliseconds clipboard_timeout{3000};  // wl-paste and wl-copy
    std::chrono::milliseconds wtype_base_timeout{10000};
    std::chrono::milliseconds wtype_per_char{50};
    // How long an erase waits for the focus watch to catch up with the compositor; past
    // it the compositor is taken as stalled and the erase is not made.
    std::chrono::milliseconds focus_catch_up{500};
    // How long an erase waits for the user's keyboards and pointers to be read up to now;
    // past it their listeners are taken as stalled and the erase is not made.
    std::chrono::milliseconds input_catch_up{500};
};

// Everything the backend needs from outside, with the real parts as defaults.
struct TypingDeps {
    std::function<Result<std::unique_ptr<KeySink>>()> open_keyboard = [] {
        return open_session_keyboard();
    };
    ProcessRunner* runner = &system_process_runner();
    TypingTimings timings{};
    const std::atomic<bool>* live = &session_live();
    // None where the focused window cannot be known: then only keystrokes let go.
    std::function<std::unique_ptr<FocusWatch>()> open_focus_watch = [] {
        return open_session_focus_watch();
    };
    // What the session will most likely type (see likely_characters); the keyboard
    // readies it when it opens.
    std::string expected_characters;
    // Opened at the first paste; none: pastes go through wl-copy.
    std::function<std::unique_ptr<PasteClipboard>()> open_clipboard = [] {
        return open_session_clipboard();
    };
};

// Index into the key table of the typing operations.
enum class TypingKey : uint8_t { backspace = 0, left = 1, right = 2, left_shift = 3, enter = 4 };

// The Linux key code of a typing key: 14, 105, 106, 42, 28.
uint16_t key_code(TypingKey key);

struct TypingBackend {
    std::unique_ptr<KeySink> device;
    std::optional<std::string> saved_clipboard;
    std::string live_line;
    std::vector<TypedSegment> typed;
    uint64_t next_id = 1;

    ProcessRunner* runner = nullptr;
    TypingTimings timings{};
    const std::atomic<bool>* live = nullptr;
    // Set once this session's paste fall-back has put text on the clipboard; only then
    // is the saved clipboard put back at close (a copy the user made meanwhile survives).
    bool clipboard_changed = false;
    // What the last paste put there: a clipboard holding anything else at close was
    // copied by the user after it, and is left alone.
    std::string last_paste;
    // Set once text went out through the paste fall-back: from then on partial text is
    // not typed (each correction of a paste would be a BackSpace racing it), only whole
    // utterances.
    bool pasting = false;
    // The clipboard we serve pastes from, opened at the first paste (see PasteClipboard).
    std::function<std::unique_ptr<PasteClipboard>()> open_clipboard;
    std::unique_ptr<PasteClipboard> clipboard;
    // No key and no new paste before this: the last paste is still landing.
    std::chrono::steady_clock::time_point paste_landed{};
    // The leading code points of the live line that someone else typed after: not ours
    // to erase any more.
    size_t live_fixed = 0;
    // The process-wide keystroke count after our own last keystroke, and whether another
    // keystroke came in the middle of one of ours.
    uint64_t own_mark = 0;
    bool overtyped_during_own = false;
    // The process-wide click count as counted when what is tracked began to be typed.
    uint64_t click_mark = 0;
    // The focused window's changes as counted when what is tracked began to be typed.
    std::unique_ptr<FocusWatch> focus;
    uint64_t focus_mark = 0;
    // How many times let_go_if_overtyped found that someone else had typed, clicked or
    // moved the focus, whether or not anything was tracked then.
    uint64_t others_seen = 0;

    bool session_live() const { return live != nullptr && live->load(); }
};

// Opens the virtual keyboard, waits for it to settle and saves the clipboard.
Result<TypingBackend> open_typing_backend(TypingDeps deps);

// Restores the saved clipboard (when this session's paste changed it and the clipboard
// still holds that paste) and removes the virtual keyboard. Safe to call twice.
void close_typing_backend(TypingBackend& backend);

// Writes each event followed by a synchronisation event, pausing after each where the
// keyboard needs it; a failed write is skipped. False when a keyboard that confirms its
// batches could not hand this one over.
bool emit_key_events(TypingBackend& backend, std::span<const KeyEvent> events);
// False when the keyboard did not take the taps (see emit_key_events).
bool tap_key(TypingBackend& backend, TypingKey key, size_t count);
// Left Shift held around all the taps; count 0 does nothing at all.
void tap_key_with_shift(TypingBackend& backend, TypingKey key, size_t count);

// Types the text through the session's keyboard when it types text (the compositor's
// own virtual keyboard; characters beyond U+FFFF as astral_entry_for the focused
// application says), else with wtype, else pastes it through the clipboard: served by us
// where the compositor allows, so that the paste is known to have been fetched before
// any later key goes out, else through wl-copy. Characters that no
// application should receive (see typeable_text) are left out. Failures are logged.
// False when neither way got the text out (nothing reached the application), so the
// caller records nothing that is not on screen: a later erase would count it and
// delete the user's own text instead.
bool type_text(TypingBackend& backend, std::string_view text);

// How characters beyond U+FFFF are typed into the application with this app_id (see
// AstralEntry): by code-point entry in Chromium and the known applications built on it
// (browsers, their web-application windows, the common Electron applications); by keysym
// everywhere else, the unknown and the empty app_id included, because Ctrl+Shift+U in a
// client without that entry can act on the user's own text (^U in a shell), while a
// Chromium-based application we do not know shows only our character wrong.
AstralEntry astral_entry_for(std::string_view app_id);

// Puts text on the clipboard through wl-copy, offered as UTF-8 text (without a type a
// lone byte is offered as binary data, which text fields do not paste); true on success.
bool copy_to_clipboard(ProcessRunner& runner, std::string_view bytes,
                       std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

// Makes the live line on screen equal to the text (erases the differing tail, types the
// new one). Nothing while session_live is clear. When the new tail cannot be typed, the live
// line keeps only the part that is still on screen.
void sync_live_line(TypingBackend& backend, std::string_view text);

// Replaces the typed segments with these ids (and any between them) by the text, trimmed:
// BackSpace from the end over what follows them and over them, then the new text and
// what followed typed again, leaving the cursor at the end. Applies only when every id is
// still tracked; otherwise logs why and changes nothing. When the text cannot be typed
// again, the erased segments and what followed them are no longer tracked. A text with a
// line break lets go of everything tracked once typed (logged).
void replace_typed(TypingBackend& backend, std::span<const uint64_t> ids, std::string_view text);

// A key that edits text went down on one of the user's own keyboards (never our virtual
// one). Every session lets go of what it typed before it. Any thread; never blocks.
void note_user_keystroke();

// A button of one of the user's own pointers went down (a click, a touch, a tap), which
// may have moved the text cursor: every session lets go of what it typed before it. Any
// thread; never blocks.
void note_user_click();

// How the user's own keyboards and pointers are read up to now: true once every key and
// click the kernel already holds for them has reached note_user_keystroke and
// note_user_click, false when that took longer than `bound`. Set once at start-up, where
// the listeners run; none: nothing to wait for.
using UserInputCatchUp = bool (*)(std::chrono::milliseconds bound);
void set_user_input_catch_up(UserInputCatchUp catch_up);

// When anyone else typed since this backend's last keystroke, or the user clicked or the
// focused window changed since what it tracks began to be typed, everything it tracked stays on
// screen but is no longer ours to erase or replace (logged), and others_seen moves on. True
// when it let go.
bool let_go_if_overtyped(TypingBackend& backend);

// True once the focus watch has caught up with the compositor within the timings' bound,
// so that its count and app_id tell where keys sent now go; true without a watch.
bool focus_is_current(TypingBackend& backend);

// Before keys whose place must be ours (an erase, the Enter of "send"): the user's
// keyboards and pointers are read up to now and the focus watch has caught up with the
// compositor, each within the timings' bound. None when both did; else why not, as a
// phrase for a log line.
std::optional<std::string> others_not_current(TypingBackend& backend);

// let_go_if_overtyped after others_not_current (only while something is tracked); when
// either could not catch up in time, lets go of everything too (logged). True while
// something is still ours to erase.
bool ready_to_erase(TypingBackend& backend);

// BackSpace from the end over the typed segments from `first` on and the live line (the
// part that is still ours); logs nothing. Returns the BackSpaces pressed.
size_t erase_tracked(TypingBackend& backend, size_t first);

// --- the screen record as finished utterances and voice commands change it ---
// Only these functions and the ones above change typed and live_line, so the record of
// what is on screen has one owner.

// Types the new end of a growing partial text; a revised partial is not typed (the
// utterance end corrects the line). Nothing while session_live is clear, nor once the
// session types by pasting.
void type_partial(TypingBackend& backend, std::string_view text);

// Makes the live line the text and ends it as a typed segment with its space after it.
// Returns the new segment's id; none when the text did not reach the application or
// someone else typed into it (what is on screen of it stays, untracked). The live line
// is empty afterwards either way.
std::optional<uint64_t> commit_live_line(TypingBackend& backend, std::string_view text);

// Erases the live line, then the last typed segment: the BackSpaces pressed for the
// segment, none when there was no segment.
std::optional<size_t> erase_last_segment(TypingBackend& backend);

struct ErasedScreen {
    size_t backspaces = 0;
    size_t segments = 0;
};
// Erases every typed segment and the live line that are still ours, and forgets them.
ErasedScreen erase_screen(TypingBackend& backend);

// Forgets the typed segments and the live line without erasing them: once Enter has
// gone out they are above the cursor and no longer ours to edit.
void forget_screen(TypingBackend& backend);

// --- text helpers shared with the voice-command layer and the session loop ---

// The characters a session in the spoken language (a two-letter code) types beyond
// the Latin letters, digits and common punctuation, most frequent first; empty for
// languages with nothing to add and for those with too many to ready (Chinese).
std::string likely_characters(std::string_view language);

// Unicode scalar values in valid UTF-8.
size_t count_chars(std::string_view text);

// The BackSpaces that erase the text from its end in the applications we type into: one
// per grapheme cluster, except that a cluster of a script other than Latin, Greek,
// Cyrillic or kana (a Hebrew or Arabic letter with its vowel marks) takes one per code point.
// Emoji sequences (ZWJ, flags, skin tones, keycaps) take one in every client measured.
size_t erase_count(std::string_view text);

// The text as it will reach the application, and as the typed list records it: invalid
// UTF-8 repaired (U+FFFD), a tab turned into a space, NUL and the other C0 and C1
// control characters left out, line feeds kept, and composed (NFC): a letter typed with
// its accent as one code point is erased with one BackSpace in every application.
std::string typeable_text(std::string_view text);

}  // namespace murro
