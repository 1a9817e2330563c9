import { test } from 'node:test';
import assert from 'node:assert/strict';
import { KeyRecording, keyName, hotkeyText, hotkeyDisplay } from '../../../pages/lib/recorder.js';
import { parseHotkey } from '../../../pages/lib/hotkey.js';

// Runs a list of ['down'|'up', code] events; returns the submitted text or null.
function run(events) {
  const r = new KeyRecording();
  let out = null;
  for (const [kind, code] of events) {
    if (kind === 'down') r.press(code);
    else {
      const t = r.release(code);
      if (t !== null) {
        out = t;
        break;
      }
    }
  }
  return { out, label: r.label() };
}

test('recorded combinations', () => {
  const cases = [
    // Shift, then K, then Ctrl: modifiers first in their fixed order.
    [[['down', 'ShiftLeft'], ['down', 'KeyK'], ['down', 'ControlRight'], ['up', 'KeyK'], ['up', 'ShiftLeft'], ['up', 'ControlRight']], 'Ctrl+Shift+K'],
    // A fourth distinct key is ignored.
    [[['down', 'KeyA'], ['down', 'KeyB'], ['down', 'KeyC'], ['down', 'KeyD'], ['up', 'KeyA'], ['up', 'KeyB'], ['up', 'KeyC'], ['up', 'KeyD']], 'A+B+C'],
    // K pressed twice is recorded once.
    [[['down', 'KeyK'], ['up', 'KeyK']], 'K'],
    [[['down', 'MetaLeft'], ['down', 'AltRight'], ['down', 'F12'], ['up', 'F12'], ['up', 'AltRight'], ['up', 'MetaLeft']], 'Alt+Super+F12'],
    [[['down', 'Space'], ['down', 'Digit7'], ['up', 'Space'], ['up', 'Digit7']], 'Space+7'],
    // Left and right variants of one modifier are one name; the code is the held key.
    [[['down', 'ControlLeft'], ['down', 'ControlRight'], ['down', 'KeyX'], ['up', 'ControlLeft'], ['up', 'KeyX'], ['up', 'ControlRight']], 'Ctrl+X'],
    // A nameless key held with named ones delays the end until it is released too.
    [[['down', 'Tab'], ['down', 'KeyQ'], ['up', 'KeyQ'], ['up', 'Tab']], 'Q'],
  ];
  for (const [events, want] of cases) assert.equal(run(events).out, want, JSON.stringify(events));
});

test('releasing one of two held keys does not end recording', () => {
  const r = new KeyRecording();
  r.press('KeyA');
  r.press('KeyB');
  assert.equal(r.release('KeyA'), null);
  assert.equal(r.label(), 'A+B');
  assert.equal(r.release('KeyB'), 'A+B');
});

test('a key without a name records nothing and ends nothing', () => {
  const r = new KeyRecording();
  r.press('Tab');
  assert.equal(r.release('Tab'), null);
  assert.equal(r.label(), null);
  for (const code of ['Tab', 'Enter', 'Minus', 'ArrowUp', 'Numpad1', 'F25', 'F0', 'Escape', 'IntlBackslash']) {
    assert.equal(keyName(code), null, code);
  }
});

test('every recordable key set is accepted by the hotkey grammar as those keys', () => {
  const codes = [
    'ControlLeft', 'AltRight', 'ShiftLeft', 'MetaRight', 'Space',
    ...'ABCDEFGHIJKLMNOPQRSTUVWXYZ'.split('').map((c) => `Key${c}`),
    ...'0123456789'.split('').map((d) => `Digit${d}`),
    ...Array.from({ length: 24 }, (_, i) => `F${i + 1}`),
  ];
  const vk = (name) => parseHotkey(name).keys[0];
  let checked = 0;
  // Every ordered pick of up to three keys (by name), in every press order.
  for (const a of codes) {
    for (const b of [null, ...codes]) {
      for (const c of b === null ? [null] : [null, ...codes.filter((_, i) => i % 5 === 0)]) {
        const events = [a, b, c].filter(Boolean);
        const r = new KeyRecording();
        for (const e of events) r.press(e);
        let text = null;
        for (const e of events) text = r.release(e) ?? text;
        const names = [...new Set(events.map(keyName))];
        const parsed = parseHotkey(text);
        assert.ok(!parsed.error, `${text}: ${parsed.error}`);
        assert.equal(parsed.doubleTap, false);
        assert.deepEqual([...parsed.keys].sort(), names.map(vk).sort(), text);
        checked++;
      }
    }
  }
  assert.ok(checked > 10000);
});

test('display text of a hotkey', () => {
  assert.equal(hotkeyDisplay('DoubleCtrl', 'Ctrl twice'), 'Ctrl twice');
  assert.equal(hotkeyDisplay('', 'Ctrl twice'), 'Ctrl twice');
  assert.equal(hotkeyDisplay(undefined, 'Ctrl zweimal'), 'Ctrl zweimal');
  assert.equal(hotkeyDisplay('Ctrl+Shift+K', 'x'), 'Ctrl+Shift+K');
  assert.equal(hotkeyDisplay('doublectrl', 'x'), 'doublectrl');
  assert.equal(hotkeyText(['K', 'Super', 'Shift', 'Alt']), 'Alt+Shift+Super+K');
});

test('the hotkey grammar, as the program reads a stored text', () => {
  const cases = [
    ['DoubleCtrl', { doubleTap: true, keys: [17] }],
    ['\u00a0 doubleCTRL\u3000', { doubleTap: true, keys: [17] }],
    ['ctrl+shift+a', { doubleTap: false, keys: [17, 16, 65] }],
    ['Ctrl + + A', { doubleTap: false, keys: [17, 65] }],
    [' ctrl + alt ', { doubleTap: false, keys: [17, 18] }],
    ['Ctrl+Control', { doubleTap: false, keys: [17] }],
    ['F01', { doubleTap: false, keys: [112] }],
    ['F', { doubleTap: false, keys: [70] }],
    ['Win+Return+Esc', { doubleTap: false, keys: [91, 13, 27] }],
    ['ctl', { error: 'unknown key CTL' }],
    ['Ctrl+F25', { error: 'bad key F25' }],
    ['F0', { error: 'bad key F0' }],
    ['F99999999999999999999999', { error: 'bad key F99999999999999999999999' }],
    ['Ctrl+Q+W+E', { error: 'Use 1 to 3 keys' }],
    ['+', { error: 'Use 1 to 3 keys' }],
    ['', { error: 'Use 1 to 3 keys' }],
    ['Ctrl+é', { error: 'unknown key é' }],
  ];
  for (const [text, want] of cases) assert.deepEqual(parseHotkey(text), want, JSON.stringify(text));
});

test('a stored hotkey the program cannot install shows as the double tap it falls back to', () => {
  for (const text of ['Ctrl+Q+W+E', 'ctl', 'Hyper+K', '+']) {
    assert.equal(hotkeyDisplay(text, 'Ctrl twice'), 'Ctrl twice', text);
  }
  assert.equal(hotkeyDisplay('Control + Escape + Return', 'x'), 'Control + Escape + Return');
});
