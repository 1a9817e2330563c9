// The overlay page's text table: every language complete, nothing extra, placeholders
// intact. The page looks texts up by these exact keys, so a misspelt or missing key shows
// up as an English text in the middle of a translated page.
import test from 'node:test';
import assert from 'node:assert/strict';
import { TEXTS, TEXT_KEYS, LANGUAGES, RTL_LANGUAGES, isRtl } from '../../pages/i18n/texts.js';

const KEYS = [
  'signin_h2', 'signin_p', 'signin_btn', 'signin_lang', 'hero', 'start', 'stop', 'signed',
  'credits', 's_trigger', 'l_hotkey', 'h_hotkey', 's_dictation', 'l_tidy', 'h_tidy',
  'l_tidyprompt', 'h_tidyprompt', 's_cmds', 'l_cmd', 'h_cmd', 'c_remove', 'c_removeall',
  'c_submit', 'c_newline', 'c_stop', 's_lang', 'l_speak', 'h_speak', 'l_trans', 'h_trans',
  'trans_none', 'dl_get', 'dl_model', 'dl_ing', 'dl_fail', 'press', 'langlabel', 'guide',
  'guide_stop', 'mg_pickone', 'mg_ready', 'mg_pick', 'mg_h2', 'mg_p', 'hk_dctrl', 'hk_reset',
  'mic_h2', 'mic_p', 'mic_btn', 'mic_settings', 'mic_checking', 'mic_still', 'add_credits',
  'paid_note', 'or_sep', 'err_support', 'err_generic', 'err_model', 'err_stopped',
  'err_signin', 'hk_bad', 'footer_support', 'howto_h2', 'howto_p', 'howto_ok',
];

const placeholders = (text) => (text.match(/\{[^{}]*\}/g) ?? []).sort();

test('languages in list order, Hebrew and Arabic right to left', () => {
  assert.deepEqual(LANGUAGES, ['en', 'he', 'es', 'fr', 'de', 'ru', 'ar', 'pt', 'it', 'zh']);
  assert.deepEqual(Object.keys(TEXTS), LANGUAGES);
  assert.deepEqual(RTL_LANGUAGES, ['he', 'ar']);
  assert.deepEqual(LANGUAGES.filter(isRtl), ['he', 'ar']);
  assert.equal(isRtl('HE'), false);
});

test('every language has exactly the 65 keys', () => {
  assert.equal(KEYS.length, 65);
  assert.deepEqual(TEXT_KEYS, KEYS);
  for (const lang of LANGUAGES) {
    const have = Object.keys(TEXTS[lang]);
    const missing = KEYS.filter((k) => !have.includes(k));
    const extra = have.filter((k) => !KEYS.includes(k));
    assert.deepEqual({ lang, missing, extra }, { lang, missing: [], extra: [] });
  }
});

test('texts are plain, non-empty and keep the placeholders of English', () => {
  for (const lang of LANGUAGES) {
    for (const key of KEYS) {
      const text = TEXTS[lang][key];
      const where = `${lang}.${key}`;
      assert.equal(typeof text, 'string', where);
      assert.ok(text.trim().length > 0 && text === text.trim(), `${where} is empty or padded`);
      // Texts reach the page as text nodes: markup would show literally.
      assert.doesNotMatch(text, /[<>]|&[a-z#0-9]+;/i, `${where} holds markup`);
      assert.deepEqual(placeholders(text), placeholders(TEXTS.en[key]), `${where} placeholders`);
    }
  }
  assert.deepEqual(placeholders(TEXTS.en.hero), ['{k}']);
});

test('every language is translated and names the product', () => {
  for (const lang of LANGUAGES.filter((l) => l !== 'en')) {
    const same = KEYS.filter((k) => TEXTS[lang][k] === TEXTS.en[k]);
    // A few words (such as "Start") can be the same in another language; more means a
    // table copied from English.
    assert.ok(same.length <= 3, `${lang} repeats English for ${same.join(', ')}`);
    for (const key of KEYS.filter((k) => /murro/i.test(TEXTS.en[k]))) {
      assert.match(TEXTS[lang][key], /murro/, `${lang}.${key} does not name murro`);
    }
  }
});
