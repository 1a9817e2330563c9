import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chooseView, gateButtonText, creditsValue, errorBarFor, isRunningState } from '../../../pages/lib/view.js';
import { screenLimits, targetSize, needsScroll } from '../../../pages/lib/sizing.js';
import { indicatorStep } from '../../../pages/lib/indicator-state.js';
import { controlValues, applyControls } from '../../../pages/lib/settings-form.js';

test('view choice', () => {
  const cases = [
    // signed, micOk, installed, downloading -> view
    [false, true, true, false, 'signin'],
    [false, false, false, true, 'signin'],
    [true, false, true, false, 'mic'],
    [true, false, false, true, 'mic'],
    [true, true, false, false, 'model'],
    [true, true, true, true, 'model'],
    [true, true, true, false, 'home'],
  ];
  for (const [signed, micOk, modelInstalled, downloadRunning, want] of cases) {
    assert.equal(chooseView({ signed, micOk, modelInstalled, downloadRunning }), want);
  }
});

test('model gate button text', () => {
  const t = (k) => ({ dl_get: 'Download', mg_ready: 'Continue' })[k];
  assert.equal(gateButtonText(t, { installed: false, pendingMb: 2560 }), 'Download · \u20662.5 GB\u2069');
  assert.equal(gateButtonText(t, { installed: false, pendingMb: 1 }), 'Download · \u20660.0 GB\u2069');
  assert.equal(gateButtonText(t, { installed: true, pendingMb: 0 }), 'Continue');
});

test('credit balance', () => {
  const cases = [
    [{ credits: 12.46 }, '12.5'],
    [{ credits: 3 }, '3.0'],
    [{ creditsRemaining: 0.04 }, '0.0'],
    [{ credits: null, creditsRemaining: 7.25 }, '7.3'],
    [{ credits: '4.5' }, '4.5'],
    [9.99, '10.0'],
    [{ credits: '<b>5</b>' }, null],
    [{}, null],
    [null, null],
    [{ credits: Infinity }, null],
  ];
  for (const [reply, want] of cases) assert.equal(creditsValue(reply), want, JSON.stringify(reply));
});

test('dictation states and error bar', () => {
  for (const s of ['starting', 'listening', 'tidying', 'translating', 'tidied']) assert.ok(isRunningState(s));
  for (const s of ['idle', 'error', 'bogus']) assert.ok(!isRunningState(s));
  assert.equal(errorBarFor('mic'), null);
  assert.deepEqual(errorBarFor('model'), { key: 'err_model', support: false });
  assert.deepEqual(errorBarFor('session'), { key: 'err_stopped', support: true });
  assert.deepEqual(errorBarFor('other'), { key: 'err_generic', support: true });
  assert.deepEqual(errorBarFor(undefined), { key: 'err_generic', support: true });
});

test('window sizing', () => {
  // A 4K monitor at scale 2 is 1920 x 1080 logical.
  assert.deepEqual(screenLimits({ size: { width: 3840, height: 2160 }, scaleFactor: 2 }, null), { width: 1896, height: 1016 });
  // Tiny screens keep the floor.
  assert.deepEqual(screenLimits({ size: { width: 300, height: 200 }, scaleFactor: 1 }, null), { width: 320, height: 240 });
  // No scale factor counts as 1; a monitor of width 0 falls back to the screen.
  assert.deepEqual(screenLimits({ size: { width: 1366, height: 768 } }, null), { width: 1342, height: 704 });
  assert.deepEqual(screenLimits({ size: { width: 0, height: 0 }, scaleFactor: 1 }, { availWidth: 1000, availHeight: 700 }), { width: 976, height: 636 });
  assert.deepEqual(screenLimits(null, null), { width: 756, height: 536 });
  assert.deepEqual(screenLimits({ size: { width: 1500.5, height: 900.7 }, scaleFactor: 1.25 }, null), { width: 1176, height: 656 });

  const lim = { width: 1896, height: 1016 };
  // The column height is rounded up before the 80 px floor applies.
  assert.equal(targetSize(79, lim), null);
  assert.deepEqual(targetSize(79.2, lim), { width: 780, height: 80 });
  assert.deepEqual(targetSize(536.2, lim), { width: 780, height: 537 });
  assert.deepEqual(targetSize(2000, { width: 700, height: 600 }), { width: 700, height: 600 });
  assert.ok(needsScroll(605, 600));
  assert.ok(!needsScroll(604, 600));
});

test('indicator looks', () => {
  let look = { compact: false, state: '', label: '' };
  const step = (ev) => (look = indicatorStep(look, ev));
  step({ style: 'cursor' });
  assert.deepEqual(look, { compact: true, state: '', label: '' });
  // "starting" always shows the full pill.
  step({ state: 'starting' });
  assert.deepEqual(look, { compact: false, state: 'starting', label: 'Starting up…' });
  step({ style: 'bar' });
  step({ state: 'listening' });
  assert.deepEqual(look, { compact: false, state: '', label: '' });
  step({ style: 'cursor' });
  step({ state: 'tidying' });
  assert.deepEqual(look, { compact: true, state: 'tidying', label: '' });
  for (const s of ['tidied', 'idle', 'error']) {
    step({ state: 'translating' });
    step({ state: s });
    assert.equal(look.state, '');
  }
});

test('older settings page form', () => {
  const ids = ['hotkey', 'engine', 'language', 'auto_accept', 'show_tone', 'launch_at_login'];
  const loaded = { hotkey: 'F9', show_tone: 0, launch_at_login: 'yes', tidy_batch_chars: 180 };
  const v = controlValues(loaded, ids);
  assert.deepEqual(v, { hotkey: 'F9', engine: '', language: '', auto_accept: false, show_tone: false, launch_at_login: true });
  const saved = applyControls(loaded, { ...v, show_tone: true, engine: 'native' });
  assert.deepEqual(saved, {
    hotkey: 'F9',
    engine: 'native',
    language: '',
    auto_accept: false,
    show_tone: true,
    launch_at_login: true,
    tidy_batch_chars: 180,
  });
});
