// The overlay's home view: recorder, saving, languages, dictation events, the download
// row, sizing, and text from outside that must stay text.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, Native, screenshot, poll, settle, pick, listValue, DEFAULT_PROMPT } from './harness.mjs';
import { TEXTS } from '../../../pages/i18n/texts.js';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const SEEN = { howto_seen: '1', tour_hinted: '1' };

async function openHome(setup = () => {}, opts = {}) {
  const native = new Native();
  setup(native);
  const r = await openPage(browser, 'overlay', { native, storage: SEEN, ...opts });
  await native.waitCall('dictation_running');
  await poll(r.page, () => !document.getElementById('home').hidden);
  return r;
}

const text = (page, sel) => page.$eval(sel, (e) => e.textContent);
const waitText = (page, sel, want) =>
  page.waitForFunction(([s, w]) => document.querySelector(s)?.textContent === w, [sel, want]);

test('hotkey recorder: a combination, its order, and what it stores', async () => {
  const { page, native, context } = await openHome();
  assert.equal(await text(page, '#rec'), 'Ctrl twice');
  assert.equal(await text(page, '#hero-text'), 'Tap Ctrl twice in any app, then speak');

  await page.click('#rec');
  await native.waitCall('set_capturing', (a) => a.on === true);
  assert.equal(await text(page, '#rec'), 'Press keys…');
  assert.ok(await page.$eval('#rec', (e) => e.classList.contains('capturing')));
  await page.keyboard.down('Shift');
  await page.keyboard.down('KeyK');
  assert.equal(await text(page, '#rec'), 'Shift+K');
  await page.keyboard.down('Control');
  assert.equal(await text(page, '#rec'), 'Ctrl+Shift+K');
  // A fourth key is only held.
  await page.keyboard.down('KeyJ');
  assert.equal(await text(page, '#rec'), 'Ctrl+Shift+K');
  // Releasing some of the held keys ends nothing.
  await page.keyboard.up('KeyK');
  await page.keyboard.up('Shift');
  await page.keyboard.up('KeyJ');
  assert.equal(native.named('set_hotkey').length, 0);
  await page.keyboard.up('Control');
  await native.waitCall('set_hotkey', (a) => a.hotkey === 'Ctrl+Shift+K');
  await native.waitCall('set_capturing', (a) => a.on === false);
  await waitText(page, '#rec', 'Ctrl+Shift+K');
  assert.ok(!(await page.$eval('#rec', (e) => e.classList.contains('capturing'))));
  assert.equal(await text(page, '#hero-text b'), 'Ctrl+Shift+K');

  // A refused text shows "Try another" and changes nothing stored.
  native.on('set_hotkey', () => {
    throw new Error('unknown key X');
  });
  await page.click('#rec');
  await page.keyboard.press('KeyQ');
  await waitText(page, '#rec', 'Try another');
  assert.equal(await text(page, '#hero-text b'), 'Ctrl+Shift+K');

  // The reset button goes back to the double tap.
  native.handlers.delete('set_hotkey');
  await page.click('#hk-reset');
  await native.waitCall('set_hotkey', (a) => a.hotkey === 'DoubleCtrl');
  await waitText(page, '#rec', 'Ctrl twice');
  await waitText(page, '#hero-text b', 'Ctrl twice');
  assert.equal(await page.getAttribute('#hk-reset', 'title'), 'Reset to double-tap Ctrl');
  await context.close();
});

test('hotkey recorder: every way of cancelling', async () => {
  const { page, native, context } = await openHome();
  const capturing = () => native.named('set_capturing').map((c) => c.args.on);

  // Escape, with "DoubleCtrl" stored: the button shows "Ctrl twice".
  await page.click('#rec');
  await page.keyboard.down('Alt');
  await page.keyboard.press('Escape');
  await waitText(page, '#rec', 'Ctrl twice');
  await page.keyboard.up('Alt');
  assert.equal(native.named('set_hotkey').length, 0);

  // A press elsewhere in the page cancels; a click on the recorder cancels and restarts.
  await page.click('#rec');
  await page.mouse.click(5, 200);
  await waitText(page, '#rec', 'Ctrl twice');
  await page.click('#rec');
  await page.keyboard.down('KeyA');
  await page.click('#rec');
  await native.until(() => capturing().length === 7, 'seven set_capturing calls');
  assert.deepEqual(capturing(), [true, false, true, false, true, false, true]);
  assert.equal(await text(page, '#rec'), 'Press keys…');
  await page.keyboard.up('KeyA');
  assert.equal(native.named('set_hotkey').length, 0, 'the release of a key pressed before the restart records nothing');

  // A key without a name held alone records nothing; losing the window focus cancels.
  await page.keyboard.down('Tab');
  await page.keyboard.up('Tab');
  assert.equal(await text(page, '#rec'), 'Press keys…');
  await native.focus(false);
  await waitText(page, '#rec', 'Ctrl twice');
  assert.equal(capturing().at(-1), false);
  assert.equal(native.named('set_hotkey').length, 0);
  await context.close();
});

test('hotkey recorder: the 12-second limit', async () => {
  const { page, native, context } = await openHome(() => {}, { clock: true });
  await page.click('#rec');
  await page.keyboard.down('Tab');
  await settle(page);
  await page.clock.runFor(11999);
  assert.equal(await text(page, '#rec'), 'Press keys…');
  await page.clock.runFor(1);
  await poll(page, () => document.getElementById('rec').textContent === 'Ctrl twice');
  await native.waitCall('set_capturing', (a) => a.on === false);
  await page.keyboard.up('Tab');
  await context.close();
});

test('markup in the hotkey, the command word and replies shows up as literal text', async () => {
  const evil = '<img src=x onerror="window.__pwned=1">';
  const { page, native, context } = await openHome((n) => {
    n.state.settings.hotkey = evil;
    n.state.settings.command_word = '<b id=injected>hi</b>';
    n.state.settings.tidy_prompt = '</textarea><img src=y onerror="window.__pwned=2">';
    n.state.settings.auto_tidy = true;
  });
  // A text the program cannot read as a hotkey shows as the double tap it installs instead.
  assert.equal(await text(page, '#rec'), 'Ctrl twice');
  assert.equal(await text(page, '#hero-text b'), 'Ctrl twice');
  assert.equal(await page.inputValue('#cmdword'), '<b id=injected>hi</b>');
  assert.equal(await text(page, '#cmdlist li code'), '<b id=injected>hi</b> remove');
  assert.equal(await page.inputValue('#prompt'), '</textarea><img src=y onerror="window.__pwned=2">');

  await page.fill('#cmdword', '<svg onload="window.__pwned=3">');
  await waitText(page, '#cmdlist li:nth-child(3) code', '<svg onload="window.__pwned=3"> submit');
  await native.emit('dictation', { state: 'error', code: '<i>x</i>', message: '<img src=z onerror="window.__pwned=4">' });
  await waitText(page, '#err-text', 'Something went wrong.');
  assert.equal(await page.$$eval('img, #injected, svg[onload]', (l) => l.length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  await context.close();
});

test('saving: each control writes the whole settings record', async () => {
  const { page, native, context } = await openHome((n) => {
    n.state.settings.tidy_batch_chars = 333;
    n.state.settings.show_tone = false;
  });
  const saves = () => native.named('set_settings').map((c) => c.args.settings);

  // The instruction row shows only while auto-tidy is on; the box holds the default.
  assert.ok(await page.isHidden('#row-prompt'));
  await page.click('#row-tidy .switch');
  await native.until(() => saves().length === 1, 'a save');
  assert.equal(saves()[0].auto_tidy, true);
  assert.equal(saves()[0].tidy_batch_chars, 333);
  assert.equal(saves()[0].show_tone, false);
  assert.ok(await page.isVisible('#row-prompt'));
  assert.equal(await page.inputValue('#prompt'), DEFAULT_PROMPT);

  // Typing saves only when the box is left.
  await page.fill('#prompt', 'keep it short');
  assert.equal(saves().length, 1);
  await page.click('.paidnote');
  await native.until(() => saves().length === 2, 'a save on leaving the box');
  assert.equal(saves()[1].tidy_prompt, 'keep it short');

  // An emptied command word shows and saves "velmora"; typed words show trimmed.
  await page.fill('#cmdword', '  nova  ');
  await waitText(page, '#cmdlist li code', 'nova remove');
  await page.fill('#cmdword', '');
  await waitText(page, '#cmdlist li code', 'velmora remove');
  await page.click('.paidnote');
  await native.until(() => saves().length === 3, 'a save of the command word');
  assert.equal(saves()[2].command_word, 'velmora');

  // Spoken language "fr" with interface language "en": French words, English descriptions.
  await pick(page, '#speak', 'fr');
  await native.until(() => saves().length === 4, 'a save of the spoken language');
  assert.equal(saves()[3].speak_language, 'fr');
  await waitText(page, '#cmdlist li:nth-child(2) code', 'velmora efface tout');
  assert.equal(await text(page, '#cmdlist li:nth-child(2) .desc'), 'clear the whole field');

  await pick(page, '#trans', 'de');
  await native.until(() => saves().length === 5, 'a save of the translation language');
  assert.equal(saves()[4].translate_to, 'de');
  await pick(page, '#trans', '');
  await native.until(() => saves().length === 6, 'a save of no translation');
  assert.equal(saves()[5].translate_to, '');
  assert.equal(await text(page, '#trans .dd-label'), 'None');
  for (const s of saves()) assert.equal(s.tidy_batch_chars, 333);
  await context.close();
});

test('text typed in a box is saved before a focus gain reloads the settings', async () => {
  const { page, native, context } = await openHome((n) => (n.state.settings.auto_tidy = true));
  await page.fill('#cmdword', 'zephyr');
  await page.fill('#prompt', 'sound like a pirate');
  const n = native.calls.length;
  await native.focus(false);
  await native.focus(true);
  await native.waitCall('dictation_running', () => true, n);
  const after = native.calls.slice(n).map((c) => c.cmd);
  assert.ok(after.indexOf('set_settings') >= 0 && after.indexOf('set_settings') < after.indexOf('get_settings'));
  assert.equal(native.state.settings.command_word, 'zephyr');
  assert.equal(native.state.settings.tidy_prompt, 'sound like a pirate');
  assert.equal(await page.inputValue('#cmdword'), 'zephyr');
  assert.equal(await page.inputValue('#prompt'), 'sound like a pirate');
  await context.close();
});

test('a change made while a view choice waits on the program is not undone by its reply', async () => {
  const { page, native, context } = await openHome();
  let answer;
  native.on('mic_status', () => new Promise((r) => (answer = r)));
  const n = native.calls.length;
  await native.focus(true);
  await native.until(() => answer, 'the slow mic_status');
  await page.click('#row-tidy .switch');
  await native.waitCall('set_settings', (a) => a.settings.auto_tidy === true, n);
  await page.fill('#cmdword', 'typing');
  answer({ ok: true, denied: false });
  await native.waitCall('dictation_running', () => true, n);
  assert.equal(await page.isChecked('#tidy'), true);
  assert.equal(await page.inputValue('#cmdword'), 'typing');
  await pick(page, '#speak', 'it');
  const saved = (await native.waitCall('set_settings', (a) => a.settings.speak_language === 'it', n)).args.settings;
  assert.equal(saved.auto_tidy, true);
  assert.equal(saved.command_word, 'typing');
  await context.close();
});

test('interface language: the picker, right-to-left layout, and values kept', async () => {
  const { page, native, context } = await openHome((n) => {
    n.state.settings.command_word = 'nova';
    n.state.settings.hotkey = 'Alt+F2';
  });
  assert.equal(await page.inputValue('#langbox'), 'English');
  await page.focus('#langbox');
  assert.equal(await page.inputValue('#langbox'), '');
  assert.equal(await page.$$eval('#langlist li', (l) => l.length), 10);
  await page.keyboard.type('qq');
  assert.equal(await text(page, '#langlist'), 'No match');
  await page.fill('#langbox', ' ARAB');
  assert.deepEqual(await page.$$eval('#langlist li', (l) => l.map((e) => e.dataset.code)), ['ar']);
  await page.keyboard.press('Enter');
  await native.waitCall('set_settings', (a) => a.settings.ui_language === 'ar');
  const saved = native.named('set_settings').at(-1).args.settings;
  assert.equal(saved.speak_language, 'ar');
  assert.equal(saved.command_word, 'nova');

  await page.waitForFunction(() => document.documentElement.dir === 'rtl');
  assert.ok(await page.isHidden('#langlist'));
  await page.waitForFunction(() => document.getElementById('langbox').value === 'العربية (Arabic)');
  // The two columns swap sides.
  const [left, right] = await page.$$eval('.columns .column', (c) => c.map((e) => e.getBoundingClientRect().x));
  assert.ok(left > right, 'the first column is on the right');
  assert.equal(await listValue(page, '#speak'), 'ar');
  assert.equal(await page.inputValue('#cmdword'), 'nova');
  assert.equal(await text(page, '#rec'), 'Alt+F2');
  assert.equal(await text(page, '#cmdlist li code'), 'nova احذف');
  assert.equal(await text(page, '#toggle'), TEXTS.ar.start);
  assert.equal(await text(page, '#cmdlist li .desc'), TEXTS.ar.c_remove);

  // A press on a listed language chooses it.
  await page.focus('#langbox');
  await page.click('#langlist li[data-code="zh"]');
  await native.waitCall('set_settings', (a) => a.settings.ui_language === 'zh');
  await page.waitForFunction(() => document.documentElement.dir === 'ltr' && document.documentElement.lang === 'zh');
  await context.close();
});

test('a ui_language outside the ten shows English; credits follow the language', async () => {
  const { page, context, native } = await openHome((n) => (n.state.settings.ui_language = 'tlh'));
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  await waitText(page, '#credits', '12.5 credits');
  native.state.credits = { creditsRemaining: 3 };
  await native.emit('dictation', { state: 'idle' });
  await waitText(page, '#credits', '3.0 credits');
  native.on('credits', () => {
    throw new Error('offline');
  });
  await native.emit('dictation', { state: 'tidied', tone: 'calm' });
  await waitText(page, '#credits', '');
  await context.close();
});

test('dictation events: running state, error bar and the microphone dialog', async () => {
  const { page, native, context } = await openHome();
  assert.equal(await text(page, '#toggle'), 'Start');
  await page.click('#toggle');
  await native.waitCall('dictation_toggle');

  for (const state of ['starting', 'listening', 'tidying', 'translating', 'tidied']) {
    await native.emit('dictation', { state });
    await waitText(page, '#toggle', 'Stop');
    assert.ok(await page.$eval('#dot', (e) => e.classList.contains('live')));
  }
  await native.emit('dictation', { state: 'error', code: 'session', message: 'boom' });
  await waitText(page, '#toggle', 'Start');
  assert.equal(await text(page, '#err-text'), 'Dictation stopped because of an error.');
  assert.ok(await page.isVisible('#err-support'));
  await page.click('#err-support');
  await native.waitCall('open_support');
  await native.emit('dictation', { state: 'listening' });
  await page.waitForSelector('#errbar', { state: 'hidden' });

  await native.emit('dictation', { state: 'error', code: 'model', message: "Speech model isn't downloaded yet." });
  await waitText(page, '#err-text', "The speech model isn't downloaded yet.");
  assert.ok(await page.isHidden('#err-support'));
  await page.click('#err-close');
  await page.waitForSelector('#errbar', { state: 'hidden' });

  // "mic": a forced check, then the dialog; its button checks again and starts dictation.
  const n = native.calls.length;
  await native.emit('dictation', { state: 'error', code: 'mic', message: 'no device' });
  await native.waitCall('mic_status', (a) => a.force === true, n);
  await page.waitForSelector('#dlg-layer:not([hidden])');
  assert.equal(await text(page, '#dlg-title'), 'Enable your microphone');
  assert.ok(await page.isHidden('#dlg-link'), 'no link to another platform\'s settings');
  native.state.micOk = false;
  await page.click('#dlg-primary');
  await native.until(() => native.named('mic_status').length >= 3, 'the dialog check');
  await page.waitForSelector('#dlg-layer:not([hidden])');
  assert.equal(await text(page, '#dlg-primary'), 'Allow microphone');
  native.state.micOk = true;
  const toggles = native.named('dictation_toggle').length;
  await page.click('#dlg-primary');
  await native.until(() => native.named('dictation_toggle').length === toggles + 1, 'dictation_toggle');
  await page.waitForSelector('#dlg-layer', { state: 'hidden' });
  await context.close();
});

test('download row: card, progress events, failure and done', async () => {
  const { page, native, context } = await openHome();
  assert.ok(await page.isHidden('#dlrow'));
  // A spoken language whose model is missing brings the card.
  native.state.installed = false;
  native.state.pendingMb = 1536;
  await pick(page, '#speak', 'de');
  await page.waitForSelector('#dl-card:not([hidden])');
  assert.equal((await page.innerText('#dl-card')).replace(/[\s\u2066\u2069]+/g, ' ').trim(), '↓ Download speech model 1.5 GB');
  let finish;
  native.on('download_model', () => new Promise((r) => (finish = r)));
  await page.click('#dl-card');
  await native.waitCall('download_model');
  await waitText(page, '#dl-text', 'Downloading…');
  await native.emit('model-progress', { pct: 30, done: false });
  await waitText(page, '#dl-text', 'Downloading \u206630%\u2069');
  await native.emit('model-progress', { pct: 30, done: false, error: 'connection reset' });
  await waitText(page, '#dl-text', 'Download failed, click to retry');
  await page.waitForSelector('#dl-card:not([hidden])');
  finish(null);
  native.handlers.delete('download_model');
  await page.click('#dl-card');
  await native.until(() => native.named('download_model').length === 2, 'the retry');
  // A "model" error points at the row and makes its card pulse.
  await native.emit('dictation', { state: 'error', code: 'model', message: 'x' });
  await page.waitForSelector('#dlrow.pulse');
  await native.emit('model-progress', { pct: 100, done: true });
  await page.waitForSelector('#dlrow', { state: 'hidden' });
  await context.close();
});

test('sizing: the window follows the column height and is centred once per view', async () => {
  const { page, native, context } = await openHome();
  await native.until(() => native.windowOps.some((o) => o.op === 'window.center'), 'a centre');
  const sizes = () => native.windowOps.filter((o) => o.op === 'window.set_size').map((o) => o.args);
  const centres = () => native.windowOps.filter((o) => o.op === 'window.center').length;
  // The column's natural height: its parts and its border.
  const colH = await page.$eval('#col', (e) =>
    Math.ceil([...e.children].reduce((h, c) => h + c.getBoundingClientRect().height, 2)),
  );
  await native.until(() => sizes().at(-1).height === colH, 'the column height');
  assert.equal(sizes().at(-1).width, 780);
  assert.equal(centres(), 1);
  const n0 = sizes().length;
  const h0 = colH;

  // A taller column resizes without centring again.
  await native.emit('dictation', { state: 'error', code: 'session' });
  await native.until(() => sizes().length > n0, 'another set_size');
  assert.ok(sizes().at(-1).height > h0);
  assert.equal(centres(), 1);

  // A change of view centres once more; a small monitor caps the height and scrolls.
  native.state.monitor = { size: { width: 1600, height: 800 }, scaleFactor: 2 };
  native.state.signed = false;
  await native.focus(true);
  await page.waitForSelector('#signin:not([hidden])');
  await native.until(() => centres() === 2, 'a centre after the view change');
  native.state.signed = true;
  await native.focus(true);
  await page.waitForSelector('#home:not([hidden])');
  await native.until(() => sizes().at(-1).height === 336 && centres() === 3, 'the capped size');
  assert.equal(sizes().at(-1).width, 776);
  await page.waitForFunction(() => document.documentElement.style.overflowY === 'auto');
  await context.close();
});

// Titles and buttons are spaced-out monospace capitals, except in Arabic (whose joined
// letters such spacing tears apart) and Hebrew: there they take the body face, unspaced.
test('screenshots of the home view in en, he, ar and zh, and the face of each script', async () => {
  const spaced = { mono: true, toggle: '0.48px', title: '1.47px', transform: 'uppercase' };
  const plain = { mono: false, toggle: 'normal', title: 'normal', transform: 'none' };
  for (const [lang, want] of [['en', spaced], ['he', plain], ['ar', plain], ['zh', spaced]]) {
    const { page, context } = await openHome((n) => {
      n.state.settings.ui_language = lang;
      n.state.settings.speak_language = lang;
      n.state.settings.auto_tidy = true;
    });
    await page.waitForFunction((l) => document.documentElement.lang === l, lang);
    await page.evaluate(() => document.fonts.ready);
    await screenshot(page, `overlay-home-${lang}`);
    const got = await page.evaluate(() => {
      const style = (sel) => getComputedStyle(document.querySelector(sel));
      return ['#toggle', '.sect h3', '.credits', '#guide'].map((sel) => ({
        sel,
        family: style(sel).fontFamily,
        spacing: style(sel).letterSpacing,
        transform: style(sel).textTransform,
      }));
    });
    const [toggle, title] = got;
    for (const g of got) assert.equal(g.family.startsWith('ui-monospace'), want.mono, `${lang} ${g.sel}: ${g.family}`);
    assert.equal(toggle.spacing, want.toggle, lang);
    assert.equal(title.spacing, want.title, lang);
    assert.equal(title.transform, want.transform, lang);
    await context.close();
  }
});
