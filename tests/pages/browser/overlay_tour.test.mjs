// The guided tour with a fake clip player and a controlled clock, the tour hint and the
// how-it-works dialog.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, Native, poll, settle } from './harness.mjs';
import { TEXTS } from '../../../pages/i18n/texts.js';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

// Home with the page clock under the test's control. play_tour_clip calls wait until the
// test answers them through `clips`.
async function openTour(setup = () => {}, storage = { howto_seen: '1', tour_hinted: '1' }) {
  const native = new Native();
  const clips = [];
  native.on('play_tour_clip', (args) => new Promise((resolve, reject) => clips.push({ args, resolve, reject })));
  setup(native);
  const r = await openPage(browser, 'overlay', { native, storage, clock: true });
  await native.waitCall('dictation_running');
  await poll(r.page, () => !document.getElementById('home').hidden);
  return { ...r, clips };
}

const highlighted = (page) => page.$$eval('.tour-hl', (l) => l.map((e) => e.id));

async function nextClip(native, clips, n) {
  await native.until(() => clips.length >= n, `clip ${n}`);
  return clips[n - 1];
}

test('tour: steps in order, clips answered, 220 ms between steps, instruction row skipped', async () => {
  const { page, native, clips, context } = await openTour();
  assert.equal(await page.textContent('#guide'), '🔊 Show me how');
  await page.click('#guide');
  assert.equal(await page.textContent('#guide'), '◼ Stop tour');
  const want = [
    ['tr_hotkey', 'row-hotkey'],
    ['tr_speak', 'row-speak'],
    ['tr_trans', 'row-trans'],
    ['tr_tidy', 'row-tidy'],
    ['tr_cmd', 'row-cmd'],
    ['tr_cmds', 'row-cmds'],
  ];
  for (let i = 0; i < want.length; i++) {
    const clip = await nextClip(native, clips, i + 1);
    assert.deepEqual(clip.args, { lang: 'en', step: want[i][0] });
    assert.deepEqual(await highlighted(page), [want[i][1]]);
    clip.resolve(null);
    await settle(page);
    await page.clock.runFor(219);
    await settle(page);
    assert.equal(clips.length, i + 1, 'the next step waits the full 220 ms');
    await page.clock.runFor(1);
  }
  await poll(page, () => document.getElementById('guide').textContent === '🔊 Show me how');
  assert.deepEqual(await highlighted(page), []);
  assert.equal(clips.length, 6, 'six narrated steps with auto-tidy off');
  await context.close();
});

test('tour: a failing clip waits by the Hebrew word count; stopping keeps the clip playing', async () => {
  const { page, native, clips, context } = await openTour((n) => {
    n.state.settings.ui_language = 'he';
    n.state.settings.auto_tidy = true;
  });
  await page.click('#guide');
  (await nextClip(native, clips, 1)).reject(new Error('clip not found: /x/tour/he/tr_hotkey.mp3'));
  await settle(page);
  await page.clock.runFor(5680 + 219);
  await settle(page);
  assert.equal(clips.length, 1);
  await page.clock.runFor(1);
  const second = await nextClip(native, clips, 2);
  assert.deepEqual(second.args, { lang: 'he', step: 'tr_speak' });
  second.resolve(null);
  await settle(page);
  await page.clock.runFor(220);
  // With auto-tidy on the instruction row is part of the tour.
  for (const [n, step] of [[3, 'tr_trans'], [4, 'tr_tidy'], [5, 'tr_prompt']]) {
    const c = await nextClip(native, clips, n);
    assert.equal(c.args.step, step);
    if (step === 'tr_prompt') break;
    c.resolve(null);
    await settle(page);
    await page.clock.runFor(220);
  }
  assert.deepEqual(await highlighted(page), ['row-prompt']);
  // Escape stops the tour at once in the page; the clip is not cut short.
  await page.keyboard.press('Escape');
  await poll(page, (t) => document.getElementById('guide').textContent === t, TEXTS.he.guide);
  assert.deepEqual(await highlighted(page), []);
  // A new tour started while the old clip still plays; the old run makes no further step.
  await page.click('#guide');
  const fresh = await nextClip(native, clips, 6);
  assert.equal(fresh.args.step, 'tr_hotkey');
  clips[4].resolve(null);
  await settle(page);
  await page.clock.runFor(1000);
  await settle(page);
  assert.equal(clips.length, 6, 'the stopped run went no further');
  assert.equal(await page.textContent('#guide'), TEXTS.he.guide_stop);
  // The button stops the running tour too.
  await page.click('#guide');
  await settle(page);
  assert.deepEqual(await highlighted(page), []);
  fresh.resolve(null);
  await context.close();
});

test('tour: a language without clips waits by the English count', async () => {
  const { page, native, clips, context } = await openTour((n) => (n.state.settings.ui_language = 'xx'));
  await page.click('#guide');
  await settle(page);
  assert.deepEqual(await highlighted(page), ['row-hotkey']);
  await page.clock.runFor(7920 + 220 - 1);
  await settle(page);
  assert.deepEqual(await highlighted(page), ['row-hotkey']);
  await page.clock.runFor(1);
  await poll(page, () => document.querySelector('.tour-hl')?.id === 'row-speak');
  assert.equal(clips.length, 0);
  assert.equal(native.named('play_tour_clip').length, 0);
  await page.click('#guide');
  await context.close();
});

test('tour hint: pulses for 10 s once, and the how-it-works dialog opens once', async () => {
  const { page, native, context } = await openTour(() => {}, {});
  // The dialog comes first time home is shown.
  await poll(page, () => !document.getElementById('dlg-layer').hidden);
  assert.equal(await page.textContent('#dlg-title'), 'How Murro works');
  assert.equal(await page.textContent('#dlg-symbol'), '⌨️');
  assert.equal(await page.evaluate(() => localStorage.getItem('howto_seen')), '1');
  await page.click('#dlg-primary');
  await poll(page, () => document.getElementById('dlg-layer').hidden);

  assert.ok(await page.$eval('#guide', (e) => e.classList.contains('hint')));
  assert.equal(await page.evaluate(() => localStorage.getItem('tour_hinted')), '1');
  await page.clock.runFor(9999);
  assert.ok(await page.$eval('#guide', (e) => e.classList.contains('hint')));
  await page.clock.runFor(1);
  assert.ok(!(await page.$eval('#guide', (e) => e.classList.contains('hint'))));

  // Home shown again: neither offer comes back.
  const n = native.calls.length;
  await native.focus(true);
  await native.waitCall('dictation_running', () => true, n);
  await settle(page);
  assert.ok(await page.isHidden('#dlg-layer'));
  assert.ok(!(await page.$eval('#guide', (e) => e.classList.contains('hint'))));
  await context.close();
});

test('a storage that cannot be read: no hint, and the dialog once per page life', async () => {
  const native = new Native();
  const ctx = await openPage(browser, 'overlay', { native, blockStorage: true });
  await ctx.page.waitForSelector('#home:not([hidden])');
  await ctx.page.waitForSelector('#dlg-layer:not([hidden])');
  assert.ok(!(await ctx.page.$eval('#guide', (e) => e.classList.contains('hint'))));
  await ctx.page.click('#dlg-primary');
  const n = native.calls.length;
  await native.focus(true);
  await native.waitCall('dictation_running', () => true, n);
  await settle(ctx.page);
  assert.ok(await ctx.page.isHidden('#dlg-layer'));
  assert.deepEqual(ctx.errors, []);
  await ctx.context.close();
});
