/*
 * Turns each finished utterance into typed text and/or a voice command, and keeps the list of
 * typed segments that still wait for a tidy or translation pass. Text is normalised to lower-cased
 * letters and digits, then match_voice_command looks for the command word near the end followed by
 * a phrase from the English table or the table of the speaking language. apply_final_text commits
 * the words before the command to the typing backend, records them in `pending`, and runs the
 * command under the typing lock. `pending` and `pending_chars` always change together. Batches
 * leave them through take_pending_segments, either in the background (maybe_start_auto_tidy) or
 * blocking (flush_pending).
 */
#include "dictation/session/voice_commands.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "common/utf8.h"
#include "state/log.h"
#include "state/token.h"

namespace murro {
namespace {

// A character counts when ICU gives it the Alphabetic property or one of the three number
// categories (digits, letter numbers, other numbers). Punctuation, symbols and spaces fail, so
// normalize_command_text drops them.
bool letter_or_digit(char32_t cp) {
    const auto c = static_cast<UChar32>(cp);
    if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
    switch (u_charType(c)) {
        case U_DECIMAL_DIGIT_NUMBER:
        case U_LETTER_NUMBER:
        case U_OTHER_NUMBER:
            return true;
        default:
            return false;
    }
}

// The full lower-case mapping of one character in the root locale (one to three
// characters: "İ" gives "i" and a combining dot above).
void append_lower(std::string& out, char32_t cp) {
    UChar src[2];
    int32_t src_len = 0;
    UBool error = false;
    // One code point needs at most two UTF-16 units; `error` is set when the value is not a valid
    // code point.
    U16_APPEND(src, src_len, 2, static_cast<UChar32>(cp), error);
    UChar dest[8];
    UErrorCode status = U_ZERO_ERROR;
    // The empty locale id selects the root locale, so no language-specific casing rule applies. A
    // result longer than 8 units sets an overflow status and takes the fall-back below.
    const int32_t n = u_strToLower(dest, 8, src, src_len, "", &status);
    // On any failure the character goes out unchanged rather than being lost.
    if (error || U_FAILURE(status)) {
        append_utf8(out, cp);
        return;
    }
    for (int32_t i = 0; i < n;) {
        UChar32 c;
        U16_NEXT(dest, i, n, c);
        append_utf8(out, static_cast<char32_t>(c));
    }
}

// A single-row edit distance: `diag` carries the previous row's value at j-1 before it is
// overwritten. For example, "velmora" against "velmorra" costs one insertion, giving 1.
size_t levenshtein(const std::u32string& a, const std::u32string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// Words of a text at runs of Unicode white space, unnormalised.
std::vector<std::string_view> split_words(std::string_view text) {
    // `start` is npos while between words. `at` is the byte offset before decoding, so a word ends
    // right before its space. For example, "a  b" gives ["a", "b"], and leading or trailing spaces
    // give no empty words.
    std::vector<std::string_view> words;
    size_t pos = 0, start = std::string_view::npos;
    while (pos < text.size()) {
        const size_t at = pos;
        const char32_t cp = next_code_point(text, pos);
        if (is_unicode_space(cp)) {
            if (start != std::string_view::npos) words.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) words.push_back(text.substr(start));
    return words;
}

struct Phrase {
    VoiceCommand command;
    std::string_view text;
};

using C = VoiceCommand;

// Consulted for every language before any language table. Texts must already be in normalised form
// (lower case, single spaces between words), or look_up can never match them.
constexpr Phrase kEnglish[] = {
    {C::remove_last, "remove"},
    {C::remove_last, "delete"},
    {C::remove_all, "clear"},
    {C::remove_all, "clear all"},
    {C::remove_all, "remove all"},
    {C::remove_all, "delete all"},
    {C::remove_all, "delete everything"},
    {C::enter, "send"},
    {C::enter, "enter"},
    {C::enter, "submit"},
    {C::newline, "newline"},
    {C::newline, "new line"},
    {C::newline, "new paragraph"},
    {C::stop, "stop"},
    {C::stop, "stop dictation"},
    {C::stop, "stop listening"},
};

struct LanguagePhrases {
    std::string_view code;
    std::vector<Phrase> phrases;
};

// Built once, on the first call; the function-local static's initialisation is thread-safe.
const std::vector<LanguagePhrases>& language_tables() {
    static const std::vector<LanguagePhrases> tables = {
        {"he",
         {{C::remove_last, "מחק"},
          {C::remove_last, "תמחק"},
          {C::remove_all, "מחק הכל"},
          {C::remove_all, "תמחק הכל"},
          {C::remove_all, "נקה"},
          {C::remove_all, "נקה הכל"},
          {C::enter, "שלח"},
          {C::enter, "תשלח"},
          {C::enter, "שגר"},
          {C::newline, "שורה חדשה"},
          {C::stop, "עצור"},
          {C::stop, "תעצור"}}},
        {"es",
         {{C::remove_last, "borra"},
          {C::remove_last, "elimina"},
          {C::remove_last, "borrar"},
          {C::remove_all, "borra todo"},
          {C::remove_all, "elimina todo"},
          {C::remove_all, "limpia todo"},
          {C::remove_all, "borrar todo"},
          {C::enter, "enviar"},
          {C::enter, "envía"},
          {C::enter, "envia"},
          {C::newline, "nueva línea"},
          {C::newline, "nueva linea"},
          {C::stop, "para"},
          {C::stop, "detente"},
          {C::stop, "alto"}}},
        {"fr",
         {{C::remove_last, "supprime"},
          {C::remove_last, "efface"},
          {C::remove_last, "supprimer"},
          {C::remove_all, "efface tout"},
          {C::remove_all, "supprime tout"},
          {C::remove_all, "tout effacer"},
          {C::enter, "envoie"},
          {C::enter, "envoyer"},
          {C::enter, "entrée"},
          {C::enter, "entree"},
          {C::newline, "nouvelle ligne"},
          {C::stop, "arrête"},
          {C::stop, "arrete"},
          {C::stop, "arrêter"}}},
        {"de",
         {{C::remove_last, "lösche"},
          {C::remove_last, "entferne"},
          {C::remove_last, "löschen"},
          {C::remove_all, "alles löschen"},
          {C::remove_all, "lösche alles"},
          {C::remove_all, "alles entfernen"},
          {C::enter, "senden"},
          {C::enter, "absenden"},
          {C::enter, "eingabe"},
          {C::enter, "sende"},
          {C::newline, "neue zeile"},
          {C::stop, "stopp"},
          {C::stop, "halt"},
          {C::stop, "stoppen"}}},
        {"ru",
         {{C::remove_last, "удали"},
          {C::remove_last, "удалить"},
          {C::remove_last, "сотри"},
          {C::remove_all, "удали всё"},
          {C::remove_all, "удали все"},
          {C::remove_all, "очисти"},
          {C::remove_all, "очистить"},
          {C::enter, "отправь"},
          {C::enter, "отправить"},
          {C::enter, "ввод"},
          {C::newline, "новая строка"},
          {C::stop, "стоп"},
          {C::stop, "останови"},
          {C::stop, "остановить"}}},
        {"ar",
         {{C::remove_last, "احذف"},
          {C::remove_last, "امسح"},
          {C::remove_all, "احذف الكل"},
          {C::remove_all, "امسح الكل"},
          {C::remove_all, "احذف الجميع"},
          {C::enter, "أرسل"},
          {C::enter, "ارسل"},
          {C::enter, "إرسال"},
          {C::newline, "سطر جديد"},
          {C::stop, "توقف"},
          {C::stop, "قف"},
          {C::stop, "أوقف"}}},
        {"pt",
         {{C::remove_last, "apaga"},
          {C::remove_last, "remove"},
          {C::remove_last, "apagar"},
          {C::remove_last, "exclua"},
          {C::remove_all, "apaga tudo"},
          {C::remove_all, "limpa tudo"},
          {C::remove_all, "apagar tudo"},
          {C::enter, "enviar"},
          {C::enter, "envia"},
          {C::enter, "manda"},
          {C::newline, "nova linha"},
          {C::stop, "para"},
          {C::stop, "pare"},
          {C::stop, "parar"}}},
        {"it",
         {{C::remove_last, "cancella"},
          {C::remove_last, "elimina"},
          {C::remove_last, "cancellare"},
          {C::remove_all, "cancella tutto"},
          {C::remove_all, "elimina tutto"},
          {C::remove_all, "pulisci tutto"},
          {C::enter, "invia"},
          {C::enter, "invio"},
          {C::enter, "manda"},
          {C::newline, "nuova riga"},
          {C::newline, "a capo"},
          {C::stop, "ferma"},
          {C::stop, "fermare"},
          {C::stop, "basta"}}},
        {"zh",
         {{C::remove_last, "删除"},
          {C::remove_last, "删掉"},
          {C::remove_all, "全部删除"},
          {C::remove_all, "清空"},
          {C::remove_all, "删除全部"},
          {C::enter, "发送"},
          {C::enter, "提交"},
          {C::enter, "回车"},
          {C::newline, "换行"},
          {C::newline, "新行"},
          {C::stop, "停止"},
          {C::stop, "停"}}},
    };
    return tables;
}

// English wins: "remove" is remove_last here whatever the language. Only a two-character language
// code reaches the tables, and the first phrase that matches decides.
std::optional<VoiceCommand> look_up(std::string_view phrase, std::string_view language) {
    for (const Phrase& p : kEnglish)
        if (p.text == phrase) return p.command;
    if (language.size() != 2) return std::nullopt;
    for (const auto& table : language_tables()) {
        if (table.code != language) continue;
        for (const Phrase& p : table.phrases)
            if (p.text == phrase) return p.command;
    }
    return std::nullopt;
}

// Rejoins the words with single spaces, so runs of white space in the original collapse.
std::string join(std::span<const std::string_view> words) {
    std::string out;
    for (const auto w : words) {
        if (!out.empty()) out += ' ';
        out += w;
    }
    return out;
}

void subtract_pending(SessionContext& c, std::string_view text) {
    // The clamp keeps the unsigned count from wrapping below zero.
    c.pending_chars -= std::min<uint64_t>(c.pending_chars, count_chars(text));
}

// Takes the typing lock for as long as the returned lock lives (none without a guard).
std::unique_lock<std::mutex> hold(const TypingGuard& guard) {
    // A null guard gives an empty lock, which owns nothing.
    return guard ? guard() : std::unique_lock<std::mutex>{};
}

// `lock` is the caller's lock, normally held on entry. The enter case releases it and leaves it
// holding a new lock, which the caller releases on return.
void run_command(SessionContext& c, VoiceCommand command, std::unique_lock<std::mutex>& lock,
                 const TypingGuard& guard) {
    TypingBackend& b = c.backend;
    // Read once before the switch. remove_last and remove_all still drop pending entries when the
    // session is not live, so nothing erased is later sent for tidying.
    const bool live = b.session_live();
    switch (command) {
        case VoiceCommand::remove_last:
            if (live) {
                if (const auto k = erase_last_segment(b))
                    write_log_line(fmt::format("remove: backspacing {} chars", *k));
            }
            // The newest pending entry goes with the erased segment, and its characters leave the
            // count.
            if (!c.pending.empty()) {
                subtract_pending(c, c.pending.back().text);
                c.pending.pop_back();
            }
            break;
        case VoiceCommand::remove_all:
            if (live) {
                const ErasedScreen erased = erase_screen(b);
                write_log_line(
                    fmt::format("clear all: backspacing {} chars ({} sentences + live line)",
                                erased.backspaces, erased.segments));
            }
            c.pending.clear();
            c.pending_chars = 0;
            break;
        case VoiceCommand::enter: {
            // The flush waits on the network: nobody's typing waits on it, the answer
            // alone is typed under the lock.
            let_go_if_overtyped(b);
            // The counter of others' activity is saved before the flush, so a change after it
            // shows that someone else acted while the lock was released.
            const uint64_t seen = b.others_seen;
            // The lock may already be empty (no guard), so it is released only when owned.
            if (lock.owns_lock()) lock.unlock();
            flush_pending(c, guard);
            lock = hold(guard);
            // A session that ended during the flush gets no Enter; this break also skips
            // forget_screen.
            if (!b.session_live()) break;
            // Whatever came after our text during that wait (a newer session's words, the
            // user's own keys or click, another window) is where the Enter would land now:
            // it would break or send their text, or act in the other window. The user's
            // keys and clicks and a focus change are known only once their listeners and
            // the window list have caught up, as before an erase.
            const auto not_current = others_not_current(b);
            let_go_if_overtyped(b);
            if (not_current)
                write_log_line(fmt::format("enter: DROPPED — {}", *not_current));
            else if (b.others_seen != seen)
                write_log_line(
                    "enter: DROPPED — other typing, a click or a focus change came during the "
                    "flush");
            else
                tap_key(b, TypingKey::enter, 1);
            // Runs whether the Enter was tapped or dropped.
            forget_screen(b);
            break;
        }
        case VoiceCommand::newline:
            if (live) {
                // A newline is Shift+Enter; with no live session nothing is typed.
                tap_key_with_shift(b, TypingKey::enter, 1);
                forget_screen(b);
            }
            break;
        case VoiceCommand::stop:
            // Only a flag: the session loop reads it and ends the session.
            c.stop_requested = true;
            break;
    }
}

BatchOptions batch_options(const Settings& s, std::string api_key) {
    BatchOptions o;
    o.api_key = std::move(api_key);
    o.speak_language = s.speak_language;
    o.tidy_prompt = s.tidy_prompt;
    // A blank or white-space-only target becomes none.
    o.translate_to = trimmed_nonempty(s.translate_to);
    o.auto_tidy = s.auto_tidy;
    return o;
}

}  // namespace

std::string_view command_name(VoiceCommand command) {
    switch (command) {
        case VoiceCommand::remove_last:
            return "delete";
        case VoiceCommand::remove_all:
            return "deleteall";
        case VoiceCommand::enter:
            return "enter";
        case VoiceCommand::newline:
            return "newline";
        case VoiceCommand::stop:
            return "stop";
    }
    // Reached only for a value outside the enum.
    return "none";
}

// Each code point is tested separately and every kept one is lower-cased. For example, "New-Line."
// gives "newline", and "…" gives an empty string.
std::string normalize_command_text(std::string_view text) {
    std::string out;
    size_t pos = 0;
    while (pos < text.size()) {
        const char32_t cp = next_code_point(text, pos);
        if (letter_or_digit(cp)) append_lower(out, cp);
    }
    return out;
}

// Skips white space, then takes the next run of non-space characters. A run that normalises to
// nothing, such as "—", is skipped and the next one tried. `pos` ends just after the word
// returned; reaching the end gives none.
std::optional<std::string> next_normalized_word(std::string_view text, size_t& pos) {
    while (pos < text.size()) {
        while (pos < text.size()) {
            size_t next = pos;
            if (!is_unicode_space(next_code_point(text, next))) break;
            pos = next;
        }
        const size_t start = pos;
        while (pos < text.size()) {
            size_t next = pos;
            if (is_unicode_space(next_code_point(text, next))) break;
            pos = next;
        }
        if (pos == start) break;
        std::string word = normalize_command_text(text.substr(start, pos - start));
        if (!word.empty()) return word;
    }
    return std::nullopt;
}

// Tries four splits of the last words, h words of phrase after m words of command word. For
// example, with command word "velmora" and text "hello velmora new line" (n=4): (1,1) reads
// "new"/"line", (1,2) reads "velmoranew"/"line", and (2,1) reads "velmora"/"new line", which
// matches newline and leaves "hello".
CommandMatch match_voice_command(std::string_view text, std::string_view command_word,
                                 std::string_view speak_language) {
    // With no match the text is returned whole and unchanged.
    CommandMatch none{std::nullopt, std::string(text)};
    const std::string wanted = normalize_command_text(command_word);
    // A command word that normalises to nothing turns commands off.
    if (wanted.empty()) return none;
    const std::u32string wanted_cp = code_points(wanted);
    const std::vector<std::string_view> words = split_words(text);
    const size_t n = words.size();
    if (n == 0) return none;

    static constexpr std::array<std::pair<size_t, size_t>, 4> kPairs = {
        {{1, 1}, {1, 2}, {2, 1}, {2, 2}}};
    for (const auto& [h, m] : kPairs) {
        // Needs at least h+m words.
        if (n < h + m) continue;
        const size_t s = n - h - m;
        const std::string spoken_word =
            normalize_command_text(join(std::span(words).subspan(s, m)));
        std::string phrase;
        for (size_t i = n - h; i < n; ++i) {
            const std::string w = normalize_command_text(words[i]);
            // A word that normalises to nothing still takes one of the h places, but adds nothing
            // to the phrase.
            if (w.empty()) continue;
            if (!phrase.empty()) phrase += ' ';
            phrase += w;
        }
        const bool word_matches =
            spoken_word == wanted ||
            (wanted_cp.size() >= 3 && levenshtein(code_points(spoken_word), wanted_cp) <= 1);
        if (!word_matches) continue;
        if (const auto command = look_up(phrase, speak_language))
            return CommandMatch{command, join(std::span(words).first(s))};
    }
    return none;
}

Result<SessionContext> open_session_context(Settings settings,
                                            Sender<SegmentReplacement> replacements,
                                            TextService& text_service, TypingDeps deps) {
    // A caller that names no characters gets the likely ones for the speaking language.
    if (deps.expected_characters.empty())
        deps.expected_characters = likely_characters(settings.speak_language);
    auto backend = open_typing_backend(std::move(deps));
    if (!backend) return std::unexpected(backend.error());
    SessionContext c;
    c.replacements = std::move(replacements);
    c.backend = std::move(*backend);
    c.settings = std::move(settings);
    // The auto-tidy's 4-second wait counts from the opening until the first segment.
    c.last_segment = std::chrono::steady_clock::now();
    c.text_service = &text_service;
    return c;
}

void close_session_context(SessionContext& c) {
    close_typing_backend(c.backend);
    c.pending.clear();
    c.pending_chars = 0;
    // Replacing the sender releases this context's hold on the channel.
    c.replacements = Sender<SegmentReplacement>{};
}

std::optional<uint64_t> apply_final_text(SessionContext& c, std::string_view final_text,
                                         const TypingGuard& guard) {
    const std::string raw = typeable_text(final_text);
    const CommandMatch m =
        match_voice_command(raw, c.settings.command_word, c.settings.speak_language);
    TypingBackend& b = c.backend;
    const bool live = b.session_live();
    write_log_line(fmt::format("cmd: word={} raw={} -> text={} cmd={} caret_ok={}",
                               c.settings.command_word, raw, m.text_before,
                               m.command ? command_name(*m.command) : "none", live));

    // The lock is taken only after the log line; it covers the typing and the command.
    auto lock = hold(guard);
    const std::string text = trim_unicode(m.text_before);
    std::optional<uint64_t> typed_id;
    // Text that arrives with no live session, or that the backend does not commit, is neither
    // typed nor added to `pending`.
    if (!text.empty() && live) {
        typed_id = commit_live_line(b, text);
        if (typed_id) {
            c.pending.push_back(PendingSegment{*typed_id, text});
            c.pending_chars += count_chars(text);
            c.last_segment = std::chrono::steady_clock::now();
        }
    }
    if (text.empty() && m.command) sync_live_line(b, "");
    // With a command, the typed segment's id is not returned, even when words were typed before
    // it.
    if (!m.command) return typed_id;
    run_command(c, *m.command, lock, guard);
    return std::nullopt;
}

void replace_segment(SessionContext& c, uint64_t id, std::string_view raw) {
    const std::string text = trim_unicode(typeable_text(raw));
    // An empty replacement keeps the typed text as it is.
    if (text.empty()) return;
    const uint64_t ids[] = {id};
    // The screen is replaced even when the id has already left `pending` in a batch. Only a
    // still-pending entry has its text and count updated.
    replace_typed(c.backend, ids, text);
    const auto it = std::find_if(c.pending.begin(), c.pending.end(),
                                 [&](const PendingSegment& p) { return p.id == id; });
    if (it == c.pending.end()) return;
    subtract_pending(c, it->text);
    it->text = text;
    c.pending_chars += count_chars(text);
}

void apply_replacements(SessionContext& c, Receiver<SegmentReplacement>& receiver) {
    while (auto r = receiver.try_recv()) replace_typed(c.backend, r->ids, r->text);
}

bool flush_wanted(const Settings& s) {
    return s.auto_tidy || trimmed_nonempty(s.translate_to).has_value();
}

std::optional<std::string> trimmed_nonempty(std::string_view text) {
    std::string t = trim_unicode(text);
    if (t.empty()) return std::nullopt;
    return t;
}

// Ids keep their order and texts are joined by single spaces. The list and the count are reset, so
// the next batch starts empty.
std::optional<PendingBatch> take_pending_segments(SessionContext& c) {
    if (c.pending.empty()) return std::nullopt;
    PendingBatch batch;
    for (const auto& p : c.pending) {
        batch.ids.push_back(p.id);
        if (!batch.text.empty()) batch.text += ' ';
        batch.text += p.text;
    }
    c.pending.clear();
    c.pending_chars = 0;
    return batch;
}

void maybe_start_auto_tidy(SessionContext& c, bool idle,
                           std::chrono::steady_clock::time_point now) {
    // Needs an idle recogniser and something pending.
    if (!flush_wanted(c.settings) || !idle || c.pending.empty()) return;
    // Due at tidy_batch_chars characters, or 4 s after the last segment. For example, with a limit
    // of 200, 50 pending characters and the last segment 5 s old, the batch starts.
    if (c.pending_chars < c.settings.tidy_batch_chars &&
        now - c.last_segment < std::chrono::seconds(4))
        return;
    // The list is emptied before the key and service checks, so a batch that returns here is not
    // retried.
    auto batch = take_pending_segments(c);
    if (!batch) return;
    auto key = load_token();
    if (!key || !c.text_service) return;
    c.text_service->start_background_batch(
        batch_options(c.settings, std::move(*key)), std::move(*batch),
        [tx = c.replacements](SegmentReplacement r) { return tx.send(std::move(r)); });
}

// Blocks until the text service answers. The guard's lock is taken only inside the callback,
// around the replacement, never while waiting.
void flush_pending(SessionContext& c, const TypingGuard& guard) {
    if (!flush_wanted(c.settings)) return;
    auto batch = take_pending_segments(c);
    if (!batch) return;
    auto key = load_token();
    if (!key) {
        write_log_line("flush: skipped — not signed in");
        return;
    }
    if (!c.text_service) return;
    c.text_service->flush_blocking(batch_options(c.settings, std::move(*key)), *batch,
                                   [&](std::string_view text) {
                                       std::unique_lock<std::mutex> lock;
                                       if (guard) lock = guard();
                                       replace_typed(c.backend, batch->ids, text);
                                   });
}

void log_stop_and_flush(SessionContext& c, const TypingGuard& guard) {
    write_log_line(
        fmt::format("stopped: segments={} pending={}", c.backend.typed.size(), c.pending.size()));
    flush_pending(c, guard);
}

}  // namespace murro
