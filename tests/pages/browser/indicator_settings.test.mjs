// The indicator pill in each state, and the older settings page.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launch, openPage, Native, SHOTS } from './harness.mjs';

let browser;
before(async () => {
  browser = await launch();
});
after(async () => {
  await browser?.close();
});

async function look(page) {
  return page.evaluate(() => {
    const pill = document.getElementById('pill').getBoundingClientRect();
    const bar = getComputedStyle(document.querySelector('.bars i'));
    const label = document.getElementById('label');
    return {
      cls: document.body.className,
      color: bar.backgroundColor,
      anim: bar.animationName,
      label: getComputedStyle(label).display === 'none' ? null : label.textContent,
      height: pill.height,
      cx: pill.x + pill.width / 2,
      cy: pill.y + pill.height / 2,
    };
  });
}

test('indicator: looks by event, and a fixed pill in a large window', async () => {
  const { page, native, context, errors } = await openPage(browser, 'indicator', { viewport: { width: 150, height: 40 } });
  await page.waitForLoadState('load');
  const steps = [
    ['initial', null, { cls: '', color: 'rgb(74, 222, 128)', anim: 'bounce', label: null }],
    ['starting', ['dictation', { state: 'starting' }], { cls: 'starting', color: 'rgb(125, 211, 252)', anim: 'pulse', label: 'Starting up…' }],
    ['bar', ['indicator-style', 'bar'], { cls: '', color: 'rgb(74, 222, 128)', anim: 'bounce', label: null }],
    ['listening', ['dictation', { state: 'listening' }], { cls: '', color: 'rgb(74, 222, 128)', anim: 'bounce', label: null }],
    ['tidying', ['dictation', { state: 'tidying' }], { cls: 'tidying', color: 'rgb(251, 191, 36)', anim: 'pulse', label: null }],
    ['translating', ['dictation', { state: 'translating' }], { cls: 'translating', color: 'rgb(34, 211, 238)', anim: 'pulse', label: null }],
    ['tidied', ['dictation', { state: 'tidied', tone: 'warm' }], { cls: '', color: 'rgb(74, 222, 128)', anim: 'bounce', label: null }],
    ['compact', ['indicator-style', 'cursor'], { cls: 'compact ', color: 'rgb(74, 222, 128)', anim: 'bounce', label: null }],
    ['compact-tidying', ['dictation', { state: 'tidying' }], { cls: 'compact tidying', color: 'rgb(251, 191, 36)', anim: 'pulse', label: null }],
    // "starting" always shows the full pill with its label.
    ['starting-after-compact', ['dictation', { state: 'starting' }], { cls: 'starting', color: 'rgb(125, 211, 252)', anim: 'pulse', label: 'Starting up…' }],
    ['error', ['dictation', { state: 'error', code: 'mic', message: 'x' }], { cls: '', color: 'rgb(74, 222, 128)', anim: 'bounce', label: null }],
  ];
  fs.mkdirSync(SHOTS, { recursive: true });
  for (const [name, event, want] of steps) {
    if (event) await native.emit(...event);
    const got = await look(page);
    assert.deepEqual({ cls: got.cls, color: got.color, anim: got.anim, label: got.label }, want, name);
    assert.equal(got.height, 34, name);
    await page.screenshot({ path: path.join(SHOTS, `indicator-${name}.png`), omitBackground: true, animations: 'disabled' });
  }
  // A compositor that hands out a much larger window: the pill stays 34 px, centred.
  await page.setViewportSize({ width: 900, height: 600 });
  const big = await look(page);
  assert.equal(big.height, 34);
  assert.ok(Math.abs(big.cx - 450) < 1 && Math.abs(big.cy - 300) < 1);
  assert.equal(await page.evaluate(() => document.documentElement.scrollHeight <= innerHeight), true);
  assert.deepEqual(errors, []);
  await context.close();
});

test('older settings page: loads, saves the six controls into the loaded record, account button', async () => {
  const native = new Native();
  native.state.settings.hotkey = 'F9';
  native.state.settings.show_tone = false;
  native.state.signed = false;
  const { page, context, errors } = await openPage(browser, 'settings', { native });
  await native.waitCall('signed_in');
  await page.waitForFunction(() => document.getElementById('hotkey').value === 'F9');
  assert.equal(await page.title(), 'murro — settings');
  assert.equal(await page.inputValue('#engine'), '');
  assert.equal(await page.inputValue('#language'), '');
  assert.equal(await page.isChecked('#auto_accept'), false);
  assert.equal(await page.isChecked('#show_tone'), false);
  assert.equal(await page.isChecked('#launch_at_login'), true);
  await page.waitForFunction(() => document.getElementById('acct').textContent === 'Sign in');

  await page.check('#show_tone');
  const saved = (await native.waitCall('set_settings')).args.settings;
  assert.equal(saved.show_tone, true);
  assert.equal(saved.engine, '');
  assert.equal(saved.auto_accept, false);
  assert.equal(saved.tidy_batch_chars, 180);
  assert.equal(saved.speak_language, 'en');
  await page.fill('#hotkey', 'Alt');
  await page.press('#hotkey', 'Enter');
  await native.waitCall('set_settings', (a) => a.settings.hotkey === 'Alt');

  // Sign in fails: the description says so after the row is refreshed.
  native.on('sign_in', () => {
    throw new Error('already running');
  });
  await page.click('#acct');
  await native.waitCall('sign_in');
  await page.waitForFunction(() => document.getElementById('acct-desc').textContent === 'Sign-in failed — try again');
  native.handlers.delete('sign_in');
  native.on('sign_in', () => {
    native.state.signed = true;
    return null;
  });
  await page.click('#acct');
  await page.waitForFunction(() => document.getElementById('acct').textContent === 'Sign out');
  assert.equal(await page.textContent('#acct-desc'), 'Signed in — tidy & tone enabled');
  native.on('sign_out', () => {
    native.state.signed = false;
    return null;
  });
  await page.click('#acct');
  await native.waitCall('sign_out');
  await page.waitForFunction(() => document.getElementById('acct').textContent === 'Sign in');
  assert.deepEqual(errors, []);
  await context.close();
});
