// The overlay's views and the transitions between them, against the stand-in native side.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { launch, openPage, Native, listValue } from './harness.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

const SEEN = { howto_seen: '1', tour_hinted: '1' };

async function visibleView(page) {
  return page.evaluate(() =>
    ['signin', 'micgate', 'modelgate', 'home'].filter((id) => !document.getElementById(id).hidden),
  );
}

async function waitView(page, id) {
  await page.waitForSelector(`#${id}:not([hidden])`);
  assert.deepEqual(await visibleView(page), [id]);
}

test('without a token the sign-in view shows whatever the microphone and model are', async () => {
  const native = new Native();
  Object.assign(native.state, { signed: false, micOk: false, installed: false });
  const { page, context, errors } = await openPage(browser, 'overlay', { native, storage: SEEN });
  await waitView(page, 'signin');
  assert.equal(native.named('mic_status').length, 0);
  assert.equal(native.named('model_status').length, 0);
  assert.equal(await page.textContent('#signin h2'), 'Sign in to murro');
  assert.equal(await listValue(page, '#signin-lang'), 'en');

  // A failed sign-in shows the error line and keeps the view.
  native.on('sign_in', () => {
    throw new Error('port 8765 is taken');
  });
  await page.click('#signin-btn');
  await page.waitForSelector('#signin-err:not([hidden])');
  assert.equal(await page.textContent('#signin-err'), "Sign-in didn't start. Please try again.");
  assert.equal(await page.textContent('#signin-btn'), 'Sign in');

  // While the browser sign-in runs the button shows "…"; success runs the view choice.
  let finish;
  native.on('sign_in', () => new Promise((r) => (finish = r)));
  await page.click('#signin-btn');
  await native.until(() => finish, 'the sign_in call');
  assert.equal(await page.textContent('#signin-btn'), '…');
  assert.ok(await page.isHidden('#signin-err'));
  Object.assign(native.state, { signed: true, micOk: true, installed: true });
  finish(null);
  await waitView(page, 'home');
  assert.deepEqual(errors, []);
  await context.close();
});

test('signed in with a failing microphone: the microphone gate, without asking the model', async () => {
  const native = new Native();
  native.state.micOk = false;
  const { page, context } = await openPage(browser, 'overlay', { native, storage: SEEN });
  await waitView(page, 'micgate');
  assert.equal(native.named('model_status').length, 0);
  assert.deepEqual(native.named('mic_status')[0].args, { force: false });
  assert.ok(await page.isHidden('#mic-note'));

  // The gate's button checks with force; still failing shows the note.
  let answer;
  native.on('mic_status', () => new Promise((r) => (answer = r)));
  await page.click('#mic-btn');
  await native.until(() => answer, 'the forced mic_status call');
  assert.deepEqual(native.named('mic_status').at(-1).args, { force: true });
  assert.equal(await page.textContent('#mic-btn'), 'Checking…');
  answer({ ok: false, denied: false });
  await page.waitForSelector('#mic-note:not([hidden])');
  assert.equal(await page.textContent('#mic-btn'), 'Allow microphone');
  assert.match(await page.textContent('#mic-note'), /^Still no microphone/);

  // Plugged in: the next check runs the view choice, which moves on.
  native.handlers.delete('mic_status');
  native.state.micOk = true;
  await page.click('#mic-btn');
  await waitView(page, 'home');
  await context.close();
});

test('model gate: ticks, button text, download with progress, failure and the final event', async () => {
  const native = new Native();
  Object.assign(native.state, { installed: false, pendingMb: 2560 });
  native.state.settings.speak_language = 'fr';
  const { page, context } = await openPage(browser, 'overlay', { native, storage: SEEN });
  await waitView(page, 'modelgate');
  // The spoken language is ticked for the user.
  assert.deepEqual(await page.$$eval('#mg-langs input:checked', (b) => b.map((x) => x.value)), ['fr']);
  await native.waitCall('model_status_multi', (a) => a.langs.join() === 'fr');
  await page.waitForFunction(() => document.getElementById('mg-btn').textContent === 'Download · \u20662.5 GB\u2069');

  // No box ticked: "Pick a language", yet a click still downloads the stored language.
  await page.uncheck('#mg-langs input[value="fr"]');
  await page.waitForFunction(() => document.getElementById('mg-btn').textContent === 'Pick a language');
  // Ticks are sent in list order, not click order.
  await page.check('#mg-langs input[value="de"]');
  await page.check('#mg-langs input[value="he"]');
  await native.waitCall('model_status_multi', (a) => a.langs.join() === 'he,de');
  await page.uncheck('#mg-langs input[value="de"]');
  await page.uncheck('#mg-langs input[value="he"]');

  native.on('download_model_multi', () => {
    throw new Error('disk full');
  });
  await page.click('#mg-btn');
  await native.waitCall('download_model_multi', (a) => a.langs.join() === 'fr');
  await page.waitForFunction(() => document.getElementById('mg-btn').textContent === 'Download failed, click to retry');
  assert.ok(await page.isHidden('#mg-bar'));

  // Retry: the first language becomes the spoken language and is saved first.
  let finish;
  native.on('download_model_multi', () => new Promise((r) => (finish = r)));
  await page.check('#mg-langs input[value="es"]');
  await page.check('#mg-langs input[value="it"]');
  await page.click('#mg-btn');
  await native.waitCall('download_model_multi', (a) => a.langs.join() === 'es,it');
  assert.equal(native.state.settings.speak_language, 'es');
  assert.equal(await page.textContent('#mg-btn'), 'Downloading…');
  assert.ok(await page.isVisible('#mg-bar'));

  await native.emit('model-progress', { pct: 42, done: false });
  await page.waitForFunction(() => document.getElementById('mg-btn').textContent === 'Downloading \u206642%\u2069');
  assert.equal(await page.$eval('#mg-bar .fill', (e) => e.style.width), '42%');
  // A focus gain meanwhile keeps the gate: the download started here still runs.
  native.state.installed = true;
  const n = native.calls.length;
  await native.focus(true);
  await native.waitCall('model_status', () => true, n);
  await page.evaluate(() => new Promise(requestAnimationFrame));
  assert.deepEqual(await visibleView(page), ['modelgate']);

  await native.emit('model-progress', { pct: 100, done: true });
  await waitView(page, 'home');
  finish(null);
  await context.close();
});

test('every model present: the gate reads Continue, downloads anyway, and leaves only on done', async () => {
  const native = new Native();
  Object.assign(native.state, { installed: false, pendingMb: 0 });
  native.on('model_status_multi', () => ({ installed: true, pendingMb: 0 }));
  const { page, context } = await openPage(browser, 'overlay', { native, storage: SEEN });
  await waitView(page, 'modelgate');
  await page.waitForFunction(() => document.getElementById('mg-btn').textContent === 'Continue');
  await page.click('#mg-btn');
  await native.waitCall('download_model_multi');
  await native.emit('model-progress', { pct: 0, done: false, error: 'HTTP 404' });
  await page.waitForFunction(() => document.getElementById('mg-btn').textContent === 'Download failed, click to retry');
  assert.ok(await page.isHidden('#mg-bar'));
  await page.click('#mg-btn');
  await native.until(() => native.named('download_model_multi').length === 2, 'the retry');
  native.state.installed = true;
  await native.emit('model-progress', { pct: 100, done: true });
  await waitView(page, 'home');
  await context.close();
});

test('a failing get_settings leaves the views as they were, until a focus gain', async () => {
  const native = new Native();
  native.on('get_settings', () => {
    throw new Error('settings unreadable');
  });
  const { page, context, errors } = await openPage(browser, 'overlay', { native, storage: SEEN });
  await native.waitCall('get_settings');
  await page.evaluate(() => new Promise(requestAnimationFrame));
  assert.deepEqual(await visibleView(page), []);
  native.handlers.delete('get_settings');
  await native.focus(false);
  await native.focus(true);
  await waitView(page, 'home');
  assert.deepEqual(errors, []);
  await context.close();
});

test('the pages load and throw nothing without a bridge', async () => {
  for (const name of ['overlay', 'indicator', 'settings']) {
    const { page, context, errors } = await openPage(browser, name, { bridge: false });
    await page.waitForLoadState('load');
    await page.evaluate(() => new Promise((r) => setTimeout(r, 50)));
    assert.deepEqual(errors, [], name);
    if (name === 'overlay') {
      assert.deepEqual(await visibleView(page), []);
      // Controls do nothing and throw nothing.
      await page.click('#btn-min');
      await page.click('#brandlink');
      await page.focus('#langbox');
      await page.keyboard.press('Enter');
      assert.deepEqual(errors, []);
    }
    await context.close();
  }
});

test('title bar: drag region, window buttons, and presses that do not drag', async () => {
  const native = new Native();
  const { page, context } = await openPage(browser, 'overlay', { native, storage: SEEN });
  await waitView(page, 'home');
  const ops = (op) => native.windowOps.filter((o) => o.op === op).length;
  await page.mouse.click(...(await centre(page, '.brand')));
  await native.until(() => ops('window.start_dragging') === 1, 'a drag from the brand');
  await page.dblclick('.titlebar .spacer');
  await native.until(() => ops('window.toggle_maximize') === 1, 'maximize from a double click');
  const drags = ops('window.start_dragging');
  for (const sel of ['#langbox', '#btn-min', '#btn-close']) await page.click(sel);
  await native.waitCall('minimize_overlay');
  await native.waitCall('hide_overlay');
  await page.evaluate(() => null);
  assert.equal(ops('window.start_dragging'), drags, 'the picker and the buttons do not drag');
  assert.equal(await page.getAttribute('#btn-min', 'title'), 'Minimize');
  assert.equal(await page.getAttribute('#btn-close', 'title'), 'Close');
  // The footer's links.
  await page.click('#brandlink');
  await native.waitCall('open_home');
  await page.click('#support-link');
  await native.waitCall('open_support');
  await page.click('#add-credits');
  await native.waitCall('open_wallet');
  await context.close();
});

async function centre(page, sel) {
  const b = await page.$eval(sel, (e) => {
    const r = e.getBoundingClientRect();
    return [r.x + r.width / 2, r.y + r.height / 2];
  });
  return b;
}
