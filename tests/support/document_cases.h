#pragma once
// One table of dictation cases whose exact field text is known, run against the
// simulated document (typing_test) and against real text fields under sway
// (typing_sway_test): the stand-in is trusted for the many rows it serves only because
// it gives the same text as the real clients on these.
//
//   for (const auto& c : document_cases()) {
//       ... a field holding c.before, its cursor at the end ...
//       auto ctx = open_session_context(settings, sender, no_text_service(), deps);
//       run_document_steps(*ctx, c);
//       EXPECT_EQ(field_text(), c.after);
//   }
#include <cstdint>
#include <string>
#include <vector>

#include "dictation/session/voice_commands.h"

namespace murro::test {

struct DocumentStep {
    enum class Kind { partial, final_text, replace };
    Kind kind = Kind::final_text;
    std::string text;
    uint64_t id = 0;  // replace: the segment's id (the n-th final text has id n)
};

struct DocumentCase {
    const char* name;
    std::string before;  // already in the field, the cursor at its end
    std::vector<DocumentStep> steps;
    std::string after;   // the exact field text at the end
    bool paste = false;  // wtype fails: every text goes through the paste fall-back
};

inline DocumentStep partial(std::string t) {
    return {DocumentStep::Kind::partial, std::move(t), 0};
}
inline DocumentStep final_text(std::string t) {
    return {DocumentStep::Kind::final_text, std::move(t), 0};
}
inline DocumentStep replace(uint64_t id, std::string t) {
    return {DocumentStep::Kind::replace, std::move(t), id};
}

inline const std::vector<DocumentCase>& document_cases() {
    static const std::vector<DocumentCase> cases = {
        {"latin_replace_with_text_after",
         "Dear Bob, ",
         {final_text("hello there"), final_text("how are you"), replace(1, "Hello there.")},
         "Dear Bob, Hello there. how are you "},
        {"latin_replace_at_the_end",
         "Dear Bob, ",
         {final_text("hello"), replace(1, "Hello.")},
         "Dear Bob, Hello. "},
        {"hebrew_first_replace_with_text_after",
         "",
         {final_text("שלום עולם"), final_text("מה שלומך"), replace(1, "שלום, עולם.")},
         "שלום, עולם. מה שלומך "},
        {"hebrew_interim_then_final",
         "",
         {partial("שלום"), partial("שלום עולם"), final_text("שלום עולם"), replace(1, "שלום עולם!")},
         "שלום עולם! "},
        {"arabic_replace_with_text_after",
         "",
         {final_text("مرحبا بالعالم"), final_text("كيف حالك"), replace(1, "مرحبًا بالعالم.")},
         "مرحبًا بالعالم. كيف حالك "},
        {"latin_in_a_hebrew_paragraph",
         "שלום ",
         {final_text("hello"), final_text("world"), replace(1, "Hello,")},
         "שלום Hello, world "},
        {"hebrew_in_a_latin_paragraph",
         "Note: ",
         {final_text("שלום world"), final_text("abc"), replace(1, "שלום, world.")},
         "Note: שלום, world. abc "},
        {"delete_after_a_family_emoji",
         "Dear Bob, ",
         {final_text("family 👨‍👩‍👧"), final_text("velmora delete")},
         "Dear Bob, "},
        {"clear_all_over_flags_skin_tones_and_accents",
         "Dear Bob, ",
         {final_text("go 🇮🇱 👍🏽"), final_text("cafe\u0301 déjà"), partial("naïve"),
          final_text("velmora clear all")},
         "Dear Bob, "},
        {"delete_hebrew_with_vowel_marks",
         "Hi ",
         {final_text("hello"), final_text("שָׁלוֹם"), final_text("velmora delete")},
         "Hi hello "},
        {"replace_beside_an_emoji",
         "Dear Bob, ",
         {final_text("see 👨‍👩‍👧 there"), final_text("bye"),
          replace(1, "See 👨‍👩‍👧 there.")},
         "Dear Bob, See 👨‍👩‍👧 there. bye "},
        {"delete_after_keycaps_and_variation_selectors",
         "Dear Bob, ",
         {final_text("press 1\uFE0F\u20E3 #\uFE0F\u20E3 \u2764\uFE0F \u270C\U0001F3FD"),
          final_text("velmora delete")},
         "Dear Bob, "},
        {"vowel_marks_and_emoji_in_right_to_left_text_replaced_with_text_after",
         "",
         {final_text("שָׁלוֹם 👋🏽 עוֹלָם"), final_text("مَرْحَبًا 🇮🇱 بِكُمْ"),
          replace(1, "שָׁלוֹם 👋🏽, עוֹלָם.")},
         "שָׁלוֹם 👋🏽, עוֹלָם. مَرْحَبًا 🇮🇱 بِكُمْ "},
        // More distinct characters than the keymap has places, emoji among them: it starts
        // over several times inside one text, in the middle of a replacement too.
        {"chinese_and_emoji_past_the_keymap_replaced_with_text_after",
         "Dear Bob, ",
         {final_text(
              "天地玄黄宇宙洪荒日月盈昃辰宿列张寒来暑往秋收冬藏闰余成岁律吕调阳云腾致雨露结为"
              "霜金生丽水玉出昆冈剑号巨阙珠称夜光果珍李柰菜重芥姜海咸河淡鳞潜羽翔龙师火帝鸟官"
              "人皇 😀👨‍👩‍👧🇯🇵"),
          final_text("абвгдежзийклмнопрстуфхцчшщъыьэюя ΑΒΓΔΕΖΗΘ "
                     "👍🏽"),
          replace(1, "天地玄黄。😀"), final_text("velmora delete")},
         "Dear Bob, 天地玄黄。😀 "},
        {"paste_of_one_character",
         "Dear Bob, ",
         {final_text("a"), final_text("b"), final_text("velmora delete")},
         "Dear Bob, a ",
         true},
        // The BackSpaces of the replacement and of "delete" follow a paste at once.
        {"paste_replace_with_text_after_then_delete",
         "Dear Bob, ",
         {final_text("hello there"), final_text("שלום עולם"), final_text("how are you"),
          replace(1, "Hello there."), final_text("velmora delete")},
         "Dear Bob, Hello there. שלום עולם ",
         true},
    };
    return cases;
}

// Runs the case's steps on a session context whose typing reaches the field.
inline void run_document_steps(SessionContext& context, const DocumentCase& c) {
    for (const auto& step : c.steps) {
        switch (step.kind) {
            case DocumentStep::Kind::partial:
                sync_live_line(context.backend, step.text);
                break;
            case DocumentStep::Kind::final_text:
                (void)apply_final_text(context, step.text);
                break;
            case DocumentStep::Kind::replace:
                replace_segment(context, step.id, step.text);
                break;
        }
    }
}

}  // namespace murro::test
