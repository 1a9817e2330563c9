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
// every run of wtype, wl-copy and wl-paste. The document applies them the way a text
// field does: code points, a cursor, Shift selection, typing over a selection, Backspace,
// arrows, Enter, and Ctrl+V pasting the clipboard that the last successful wl-copy set.
// A wtype run counts only when it succeeded. Thread-safe recording; replay after.
#include <linux/input-event-codes.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/utf8.h"
#include "dictation/typing.h"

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
    Result<ProcessExit> run(const ProcessSpec& spec) override {
        ProgramBehaviour b;
        {
            std::lock_guard lock(mu_);
            if (auto it = programs_.find(spec.argv.at(0)); it != programs_.end()) b = it->second;
        }
        JournalEntry j;
        j.kind = JournalEntry::Kind::program;
        j.argv = spec.argv;
        j.input = spec.stdin_bytes.value_or("");
        j.ok = !b.missing && b.exit_code == 0;
        journal_.add(std::move(j));
        if (b.missing) return fail("No such file or directory");
        ProcessExit out;
        out.exit_code = b.exit_code;
        if (spec.capture_stdout) out.output = b.output;
        return out;
    }

  private:
    TypingJournal& journal_;
    std::mutex mu_;
    std::map<std::string, ProgramBehaviour> programs_;
};

// Deps with no pauses, a recording keyboard, the given runner and live flag.
inline TypingDeps recording_typing_deps(TypingJournal& journal, ProcessRunner& runner,
                                        const std::atomic<bool>& live) {
    TypingDeps deps;
    deps.open_keyboard = [&journal]() -> Result<std::unique_ptr<KeySink>> {
        return std::make_unique<RecordingKeySink>(journal);
    };
    deps.runner = &runner;
    deps.timings.key_pause = {};
    deps.timings.settle = {};
    deps.timings.paste_pause = {};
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
            if (e.argv[0] == "wl-copy") clipboard_ = e.input;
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
                    text_.erase(cursor_ - 1, 1);
                    --cursor_;
                }
                anchor_.reset();
                break;
            case KEY_LEFT:
            case KEY_RIGHT: {
                const bool left = e.key.code == KEY_LEFT;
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
                if (ctrl_) insert(decode(clipboard_));
                break;
            default:
                break;
        }
    }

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
    void move(bool left) {
        if (left && cursor_ > 0) --cursor_;
        if (!left && cursor_ < text_.size()) ++cursor_;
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
    bool shift_ = false;
    bool ctrl_ = false;
};

}  // namespace murro::test
