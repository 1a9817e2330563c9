import { test } from 'node:test';
import assert from 'node:assert/strict';
import { Tour, TOUR_STEPS, NARRATION_WORDS, fallbackWaitMs, wordCount, STEP_PAUSE_MS } from '../../../pages/lib/tour.js';
import * as narration from '../../../pages/i18n/narration.js';

test('fall-back waits', () => {
  assert.equal(fallbackWaitMs('en', 'tr_hotkey'), 7920);
  assert.equal(fallbackWaitMs('he', 'tr_hotkey'), 5680);
  // Every language but Hebrew waits by the English count.
  assert.equal(fallbackWaitMs('de', 'tr_hotkey'), 7920);
  assert.equal(fallbackWaitMs('ar', 'tr_cmds'), 1200 + 14 * 320);
  assert.equal(fallbackWaitMs('xx', 'tr_speak'), 1200 + 16 * 320);
  assert.equal(fallbackWaitMs('he', 'tr_cmds'), 1200 + 11 * 320);
  assert.equal(wordCount('  a\u00a0b\tc\n d  '), 4);
  assert.equal(wordCount(''), 0);
});

test('the narration texts have the word counts the waits assume', () => {
  assert.deepEqual(narration.TOUR_STEPS, TOUR_STEPS);
  for (const lang of ['en', 'he']) {
    for (const step of TOUR_STEPS) {
      assert.equal(wordCount(narration.NARRATION[lang][step]), NARRATION_WORDS[lang][step], `${lang} ${step}`);
    }
  }
  for (const lang of ['en', 'he', 'es', 'fr', 'de', 'ru', 'ar', 'pt', 'it', 'zh']) {
    for (const step of TOUR_STEPS) assert.equal(fallbackWaitMs(lang, step), narration.fallbackWaitMs(lang, step));
  }
});

// A tour over fake rows with a scripted clip player and a clock that only records waits.
function fakeTour({ hidden = [], clips = () => true, play = async () => {} } = {}) {
  const log = [];
  const tour = new Tour({
    rowFor: (step) => (step === 'tr_ind' || hidden.includes(step) ? null : { step }),
    highlight: (row) => log.push(`hl ${row.step}`),
    clearHighlights: () => log.push('clear'),
    hasClip: clips,
    playClip: async (lang, step) => {
      log.push(`play ${lang} ${step}`);
      return play(lang, step);
    },
    sleep: async (ms) => log.push(`wait ${ms}`),
    onChange: (running) => log.push(running ? 'on' : 'off'),
  });
  return { tour, log };
}

test('six narrated steps with auto-tidy off, seven with it on', async () => {
  for (const [hidden, n] of [[['tr_prompt'], 6], [[], 7]]) {
    const { tour, log } = fakeTour({ hidden });
    await tour.start('en');
    const played = log.filter((l) => l.startsWith('play'));
    assert.equal(played.length, n);
    assert.ok(!played.some((l) => l.includes('tr_ind')));
    assert.equal(log.at(-1), 'off');
    assert.equal(log.at(-2), 'clear');
    assert.equal(log.filter((l) => l === `wait ${STEP_PAUSE_MS}`).length, n);
    assert.equal(tour.running, false);
  }
});

test('a clip that fails, or a language without clips, waits by the word count', async () => {
  let { tour, log } = fakeTour({ play: async () => Promise.reject('clip not found: /x') });
  await tour.start('he');
  assert.deepEqual(log.slice(0, 5), ['on', 'clear', 'hl tr_hotkey', 'play he tr_hotkey', 'wait 5680']);
  ({ tour, log } = fakeTour({ clips: () => false }));
  await tour.start('xx');
  assert.ok(!log.some((l) => l.startsWith('play')));
  assert.deepEqual(log.slice(0, 4), ['on', 'clear', 'hl tr_hotkey', 'wait 7920']);
});

test('stopping during a step ends the tour at once; that run makes no further step', async () => {
  let release = null;
  const { tour, log } = fakeTour({
    // Only the first run's second clip is slow.
    play: (lang, step) => (step === 'tr_speak' && !release ? new Promise((r) => (release = r)) : Promise.resolve()),
  });
  const first = tour.start('en');
  await new Promise((r) => setImmediate(r));
  assert.equal(log.at(-1), 'play en tr_speak');
  tour.stop();
  assert.equal(tour.running, false);
  assert.deepEqual(log.slice(-2), ['clear', 'off']);
  // A new tour starts before the old clip ends; the old run must not go on.
  const second = tour.start('en');
  const mark = log.length;
  release();
  await first;
  await second;
  const after = log.slice(mark);
  assert.equal(after.filter((l) => l === 'hl tr_trans').length, 1);
  assert.equal(log.filter((l) => l === 'off').length, 2);
});
