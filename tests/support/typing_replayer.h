#pragma once
// Stand-ins for the typing backend's outside world, and a simulated document that shows
// what the user would see.
//
//   TypingJournal journal;
//   auto deps = recording_typing_deps(journal, runner, live);  // or build TypingDeps yourself
//   ... drive the typing backend / the session ...
//   SimulatedDocument doc("Dear Bob, ");      // text already in the field, cursor at its end
//   doc.replay(journal);
//   EXPECT_EQ(doc.text(), "Dear Bob, hello world ");
//
// The journal records, in order, every key event written to the virtual keyboard and
// every run of wtype, wl-copy and wl-paste. The document applies them the way a GTK text
// field does (measured under sway): a cursor, Shift selection, typing over a selection,
// Backspace, arrows, Enter, and Ctrl+V pasting the clipboard that the last successful
// wl-copy set. Like the real field it is harsh where a naive one would forgive:
//   - Left and Right move visually: in a paragraph whose first strong character is
//     right-to-left, Left goes towards the logical end;
//   - arrows move over a whole grapheme cluster, and Backspace erases one whole (an
//     emoji sequence, a Latin letter with its accents) except after a letter of another
//     script, where it erases the last code point (a Hebrew vowel mark alone);
//   - a lone byte put on the clipboard without a text type is offered as binary data,
//     and Ctrl+V pastes nothing.
// A wtype run counts only when it succeeded. Thread-safe recording; replay after.
#include <linux/input-event-codes.h>
#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/uscript.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "dictation/typing/typing.h"

namespace murro::test {

struct JournalEntry {
    enum class Kind { key, program };
    Kind kind = Kind::key;
    KeyEvent key{};                 // Kind::key
    std::vector<std::string> argv;  // Kind::program
    std::string input;              // the program's standard input bytes, if any
    bool ok = false;                // the program ran and exited 0
};

class TypingJournal {
  public:
    void add(JournalEntry e) {
        std::lock_guard lock(mu_);
        entries_.push_back(std::move(e));
    }
    std::vector<JournalEntry> entries() const {
        std::lock_guard lock(mu_);
        return entries_;
    }
    void clear() {
        std::lock_guard lock(mu_);
        entries_.clear();
    }
    // Key presses (value 1) of one key code.
    size_t presses(uint16_t code) const {
        std::lock_guard lock(mu_);
        return std::count_if(entries_.begin(), entries_.end(), [&](const JournalEntry& e) {
            return e.kind == JournalEntry::Kind::key && e.key.type == EV_KEY &&
                   e.key.code == code && e.key.value == 1;
        });
    }
    // Every run of one program, in order.
    std::vector<JournalEntry> runs(const std::string& program) const {
        std::lock_guard lock(mu_);
        std::vector<JournalEntry> out;
        for (const auto& e : entries_)
            if (e.kind == JournalEntry::Kind::program && !e.argv.empty() && e.argv[0] == program)
                out.push_back(e);
        return out;
    }
    // The texts wtype was asked to type (its last argument), successful or not.
    std::vector<std::string> wtype_texts() const {
        std::vector<std::string> out;
        for (const auto& e : runs("wtype")) out.push_back(e.argv.back());
        return out;
    }

  private:
    mutable std::mutex mu_;
    std::vector<JournalEntry> entries_;
};

class RecordingKeySink final : public KeySink {
  public:
    explicit RecordingKeySink(TypingJournal& journal) : journal_(journal) {}
    bool write_event(const KeyEvent& e) override {
        JournalEntry j;
        j.kind = JournalEntry::Kind::key;
        j.key = e;
        journal_.add(std::move(j));
        return true;
    }

  private:
    TypingJournal& journal_;
};

// How a stand-in program behaves: missing (cannot be started), or exits with a status
// after writing its output.
struct ProgramBehaviour {
    bool missing = false;
    int exit_code = 0;
    std::string output;
};

inline ProgramBehaviour missing() {
    return {true, 0, {}};
}
inline ProgramBehaviour exits(int code) {
    return {false, code, {}};
}
inline ProgramBehaviour prints(std::string output) {
    return {false, 0, std::move(output)};
}

class ScriptedRunner final : public ProcessRunner {
  public:
    explicit ScriptedRunner(TypingJournal& journal) : journal_(journal) {}
    void set(const std::string& program, ProgramBehaviour b) {
        std::lock_guard lock(mu_);
        programs_[program] = std::move(b);
    }
    std::expected<ProcessOutcome, StartFailure> run(const std::vector<std::string>& argv,
                                                    const RunOptions& options) override {
        ProgramBehaviour b;
        {
            std::lock_guard lock(mu_);
            if (auto it = programs_.find(argv.at(0)); it != programs_.end()) b = it->second;
        }
        JournalEntry j;
        j.kind = JournalEntry::Kind::program;
        j.argv = argv;
        j.input = options.input.value_or("");
        j.ok = !b.missing && b.exit_code == 0;
        journal_.add(std::move(j));
        if (b.missing)
            return std::unexpected(StartFailure{argv.at(0), "No such file or directory"});
        ProcessOutcome out;
        out.exit_code = b.exit_code;
        if (options.capture_stdout) out.output = b.output;
        return out;
    }

  private:
    TypingJournal& journal_;
    std::mutex mu_;
    std::map<std::string, ProgramBehaviour> programs_;
};

// The keyboard focus as a test moves it: every backend opened with it is told of each
// move, as the compositor's window list tells a change of the focused window.
class TestFocus {
  public:
    void move_to_another_window() { move(std::nullopt); }
    // The focus goes to a window of the application with this app_id ("" for unknown).
    void move_to(std::string app_id) { move(std::move(app_id)); }
    // From now on a move is told only once a backend asks the watch to catch up, as the
    // compositor's list read on a thread of its own may tell it late.
    void lag_behind() {
        std::lock_guard lock(mu_);
        lagging_ = true;
    }
    // A compositor that does not answer: a catch-up fails and tells nothing new.
    void stall() {
        std::lock_guard lock(mu_);
        stalled_ = true;
    }
    size_t catch_ups() const {
        std::lock_guard lock(mu_);
        return catch_ups_;
    }

    std::unique_ptr<FocusWatch> watch() {
        class Watch final : public FocusWatch {
          public:
            explicit Watch(TestFocus& focus) : focus_(focus) {}
            uint64_t focus_changes() const override {
                std::lock_guard lock(focus_.mu_);
                return focus_.told_changes_;
            }
            std::string focused_app_id() const override {
                std::lock_guard lock(focus_.mu_);
                return focus_.told_app_id_;
            }
            bool catch_up(std::chrono::milliseconds) override { return focus_.catch_up(); }

          private:
            TestFocus& focus_;
        };
        return std::make_unique<Watch>(*this);
    }

  private:
    void move(std::optional<std::string> app_id) {
        std::lock_guard lock(mu_);
        ++changes_;
        if (app_id) app_id_ = std::move(*app_id);
        if (!lagging_) tell();
    }
    bool catch_up() {
        std::lock_guard lock(mu_);
        ++catch_ups_;
        if (stalled_) return false;
        tell();
        return true;
    }
    void tell() {
        told_changes_ = changes_;
        told_app_id_ = app_id_;
    }

    mutable std::mutex mu_;
    uint64_t changes_ = 0, told_changes_ = 0;
    std::string app_id_, told_app_id_;
    bool lagging_ = false, stalled_ = false;
    size_t catch_ups_ = 0;
};

// Deps with no pauses, a recording keyboard, the given runner and live flag; the focus is
// the test's to move when given, else never known.
inline TypingDeps recording_typing_deps(TypingJournal& journal, ProcessRunner& runner,
                                        const std::atomic<bool>& live, TestFocus* focus = nullptr) {
    TypingDeps deps;
    deps.open_focus_watch = [focus]() -> std::unique_ptr<FocusWatch> {
        return focus ? focus->watch() : nullptr;
    };
    deps.open_keyboard = [&journal]() -> Result<std::unique_ptr<KeySink>> {
        return std::make_unique<RecordingKeySink>(journal);
    };
    deps.runner = &runner;
    deps.timings.key_pause = {};
    deps.timings.settle = {};
    deps.timings.paste_pause = {};
    deps.timings.paste_settle = {};
    // Pastes go through the scripted wl-copy, which the document replays.
    deps.open_clipboard = nullptr;
    deps.live = &live;
    return deps;
}

class SimulatedDocument {
  public:
    explicit SimulatedDocument(std::string_view before = "", std::string_view after = "") {
        text_ = decode(before);
        cursor_ = text_.size();
        text_ += decode(after);
    }

    void replay(const TypingJournal& journal) {
        for (const auto& e : journal.entries()) apply(e);
    }

    void apply(const JournalEntry& e) {
        if (e.kind == JournalEntry::Kind::program) {
            if (!e.ok || e.argv.empty()) return;
            if (e.argv[0] == "wtype") insert(decode(e.argv.back()));
            if (e.argv[0] == "wl-copy") {
                clipboard_ = e.input;
                const bool typed =
                    std::find(e.argv.begin(), e.argv.end(), "--type") != e.argv.end();
                clipboard_is_text_ = typed || e.input.size() > 1;
            }
            return;
        }
        if (e.key.type != EV_KEY) return;
        const bool down = e.key.value != 0;
        switch (e.key.code) {
            case KEY_LEFTSHIFT:
                shift_ = down;
                return;
            case KEY_LEFTCTRL:
                ctrl_ = down;
                return;
            default:
                break;
        }
        if (!down) return;
        switch (e.key.code) {
            case KEY_BACKSPACE:
                if (anchor_ && *anchor_ != cursor_) {
                    insert({});
                } else if (cursor_ > 0) {
                    const size_t from = erase_start();
                    text_.erase(from, cursor_ - from);
                    cursor_ = from;
                }
                anchor_.reset();
                break;
            case KEY_LEFT:
            case KEY_RIGHT: {
                // Visual: in a right-to-left paragraph Left goes towards the end.
                const bool left = (e.key.code == KEY_LEFT) != paragraph_is_rtl();
                if (shift_) {
                    if (!anchor_) anchor_ = cursor_;
                    move(left);
                } else if (anchor_ && *anchor_ != cursor_) {
                    cursor_ = left ? std::min(*anchor_, cursor_) : std::max(*anchor_, cursor_);
                    anchor_.reset();
                } else {
                    anchor_.reset();
                    move(left);
                }
                break;
            }
            case KEY_ENTER:
                insert(U"\n");
                break;
            case KEY_V:
                if (ctrl_ && clipboard_is_text_) insert(decode(clipboard_));
                break;
            default:
                break;
        }
    }

    // Text someone else types at the cursor (the user on their own keyboard), between
    // entries of a journal replayed in parts.
    void type(std::string_view text) { insert(decode(text)); }

    std::string text() const { return encode(text_); }
    size_t cursor() const { return cursor_; }
    bool has_selection() const { return anchor_ && *anchor_ != cursor_; }
    const std::string& clipboard() const { return clipboard_; }

    static std::u32string decode(std::string_view s) {
        std::u32string out;
        size_t pos = 0;
        while (pos < s.size()) out += next_code_point(s, pos);
        return out;
    }
    static std::string encode(const std::u32string& s) {
        std::string out;
        for (const char32_t cp : s) append_utf8(out, cp);
        return out;
    }

  private:
    // Grapheme cluster boundaries of the text, as code-point offsets.
    std::vector<size_t> bounds() const {
        std::vector<size_t> out;
        const icu::UnicodeString u = icu::UnicodeString::fromUTF32(
            reinterpret_cast<const UChar32*>(text_.data()), static_cast<int32_t>(text_.size()));
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> it(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        it->setText(u);
        for (int32_t b = it->first(); b != icu::BreakIterator::DONE; b = it->next())
            out.push_back(static_cast<size_t>(u.countChar32(0, b)));
        return out;
    }
    size_t cluster_start_before(size_t at) const {
        const auto b = bounds();
        return *std::prev(std::lower_bound(b.begin(), b.end(), at));
    }
    // Where Backspace at the cursor erases from.
    size_t erase_start() const {
        const size_t start = cluster_start_before(cursor_);
        if (cursor_ - start == 1) return start;
        for (size_t i = start; i < cursor_; ++i) {
            const auto c = static_cast<UChar32>(text_[i]);
            if (u_hasBinaryProperty(c, UCHAR_EXTENDED_PICTOGRAPHIC) ||
                u_hasBinaryProperty(c, UCHAR_REGIONAL_INDICATOR) || c == 0x20E3)
                return start;
        }
        UErrorCode status = U_ZERO_ERROR;
        switch (uscript_getScript(static_cast<UChar32>(text_[start]), &status)) {
            case USCRIPT_LATIN:
            case USCRIPT_GREEK:
            case USCRIPT_CYRILLIC:
            case USCRIPT_COMMON:
            case USCRIPT_INHERITED:
            case USCRIPT_HIRAGANA:
            case USCRIPT_KATAKANA:
                return start;
            default:
                return cursor_ - 1;
        }
    }
    // The direction of the cursor's paragraph: its first strong character's.
    bool paragraph_is_rtl() const {
        size_t from = cursor_;
        while (from > 0 && text_[from - 1] != U'\n') --from;
        for (size_t i = from; i < text_.size() && text_[i] != U'\n'; ++i) {
            const UCharDirection d = u_charDirection(static_cast<UChar32>(text_[i]));
            if (d == U_LEFT_TO_RIGHT) return false;
            if (d == U_RIGHT_TO_LEFT || d == U_RIGHT_TO_LEFT_ARABIC) return true;
        }
        return false;
    }
    void move(bool left) {
        if (left && cursor_ > 0) cursor_ = cluster_start_before(cursor_);
        if (!left && cursor_ < text_.size()) {
            const auto b = bounds();
            cursor_ = *std::upper_bound(b.begin(), b.end(), cursor_);
        }
    }
    // Types over the selection, if any.
    void insert(const std::u32string& s) {
        if (anchor_ && *anchor_ != cursor_) {
            const size_t a = std::min(*anchor_, cursor_), b = std::max(*anchor_, cursor_);
            text_.erase(a, b - a);
            cursor_ = a;
        }
        anchor_.reset();
        text_.insert(cursor_, s);
        cursor_ += s.size();
    }

    std::u32string text_;
    size_t cursor_ = 0;
    std::optional<size_t> anchor_;
    std::string clipboard_;
    bool clipboard_is_text_ = true;
    bool shift_ = false;
    bool ctrl_ = false;
};

}  // namespace murro::test
