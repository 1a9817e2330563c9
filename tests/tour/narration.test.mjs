// Tour narration: the texts the clips are made from, and the word counts that set a
// step's wait when its clip cannot be played.
import test from 'node:test';
import assert from 'node:assert/strict';
import { LANGUAGES } from '../../pages/i18n/texts.js';
import {
  TOUR_STEPS,
  NARRATION,
  WAIT_WORDS,
  countWords,
  fallbackWaitMs,
} from '../../pages/i18n/narration.js';

const STEPS = ['tr_hotkey', 'tr_speak', 'tr_trans', 'tr_tidy', 'tr_prompt', 'tr_ind', 'tr_cmd', 'tr_cmds'];

// Words each English and Hebrew narration text must have.
const WORDS = {
  en: { tr_hotkey: 21, tr_speak: 16, tr_trans: 12, tr_tidy: 19, tr_prompt: 21, tr_ind: 19, tr_cmd: 15, tr_cmds: 14 },
  he: { tr_hotkey: 14, tr_speak: 15, tr_trans: 12, tr_tidy: 17, tr_prompt: 14, tr_ind: 14, tr_cmd: 12, tr_cmds: 11 },
};

test('a text for every language and step, each distinct', () => {
  assert.deepEqual(TOUR_STEPS, STEPS);
  assert.deepEqual(Object.keys(NARRATION).sort(), [...LANGUAGES].sort());
  const seen = new Set();
  for (const lang of LANGUAGES) {
    assert.deepEqual(Object.keys(NARRATION[lang]).sort(), [...STEPS].sort(), lang);
    for (const step of STEPS) {
      const text = NARRATION[lang][step];
      assert.ok(typeof text === 'string' && text.trim() === text && text.length > 0, `${lang}/${step}`);
      // The clip script reads one line per clip, fields split at tabs.
      assert.doesNotMatch(text, /[\t\r\n]/, `${lang}/${step}`);
      assert.ok(!seen.has(text), `${lang}/${step} repeats another step's text`);
      seen.add(text);
    }
  }
});

test('English and Hebrew texts have the word counts the waits are built on', () => {
  for (const lang of ['en', 'he']) {
    const counted = Object.fromEntries(STEPS.map((s) => [s, countWords(NARRATION[lang][s])]));
    assert.deepEqual(counted, WORDS[lang], lang);
  }
});

test('fall-back waits: Hebrew by its own count, every other language by English', () => {
  assert.equal(fallbackWaitMs('en', 'tr_hotkey'), 7920);
  assert.equal(fallbackWaitMs('he', 'tr_hotkey'), 5680);
  assert.equal(fallbackWaitMs('de', 'tr_hotkey'), 7920);
  for (const lang of LANGUAGES) {
    const counts = lang === 'he' ? WORDS.he : WORDS.en;
    assert.deepEqual(WAIT_WORDS[lang], counts, lang);
    for (const step of STEPS) {
      assert.equal(fallbackWaitMs(lang, step), 1200 + 320 * counts[step], `${lang}/${step}`);
    }
  }
  for (const odd of ['pt-BR', 'EN', '', undefined, 'constructor']) {
    assert.equal(fallbackWaitMs(odd, 'tr_cmds'), 1200 + 320 * 14, String(odd));
  }
  assert.equal(fallbackWaitMs('en', 'no_such_step'), 1200);
  assert.equal(fallbackWaitMs('en', 'constructor'), 1200);
});

test('words are what lies between runs of white space', () => {
  const cases = [
    ['', 0],
    ['   ', 0],
    ['one', 1],
    ['  two\twords \n', 2],
    ['for example, velmora submit.', 4],
    ['a\u00a0b', 2],
  ];
  for (const [text, n] of cases) assert.equal(countWords(text), n, JSON.stringify(text));
});
