// The hotkey recorder's bookkeeping: which physical keys are held and which named keys
// were recorded. Its text is always one the hotkey parser accepts: one to three
// distinct names out of Ctrl, Alt, Shift, Super, A-Z, 0-9, F1-F24 and Space.

const MODIFIERS = ['Ctrl', 'Alt', 'Shift', 'Super'];
export const MAX_KEYS = 3;
export const RECORD_TIMEOUT_MS = 12000;

// The recorded name of a key by its physical code (KeyboardEvent.code), or null.
export function keyName(code) {
  switch (code) {
    case 'AltLeft':
    case 'AltRight':
      return 'Alt';
    case 'ControlLeft':
    case 'ControlRight':
      return 'Ctrl';
    case 'ShiftLeft':
    case 'ShiftRight':
      return 'Shift';
    case 'MetaLeft':
    case 'MetaRight':
    case 'OSLeft':
    case 'OSRight':
      return 'Super';
    case 'Space':
      return 'Space';
  }
  let m = /^Key([A-Z])$/.exec(code);
  if (m) return m[1];
  m = /^Digit([0-9])$/.exec(code);
  if (m) return m[1];
  m = /^F([1-9]|1[0-9]|2[0-4])$/.exec(code);
  if (m) return `F${m[1]}`;
  return null;
}

export function sortKeys(keys) {
  const mods = MODIFIERS.filter((k) => keys.includes(k));
  return [...mods, ...keys.filter((k) => !MODIFIERS.includes(k))];
}

export function hotkeyText(keys) {
  return sortKeys(keys).join('+');
}

export class KeyRecording {
  constructor() {
    this.keys = [];
    this.held = new Set();
  }

  // A key press; returns nothing. Keys beyond the third are only held.
  press(code) {
    this.held.add(code);
    const name = keyName(code);
    if (name && !this.keys.includes(name) && this.keys.length < MAX_KEYS) this.keys.push(name);
  }

  // A key release; returns the hotkey text when this release completes the recording.
  release(code) {
    this.held.delete(code);
    if (this.held.size === 0 && this.keys.length > 0) return hotkeyText(this.keys);
    return null;
  }

  // What the recorder button shows while capturing (null: the "press" prompt).
  label() {
    return this.keys.length ? hotkeyText(this.keys) : null;
  }
}

export { hotkeyDisplay } from './hotkey.js';
