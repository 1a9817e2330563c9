// The program's hotkey text grammar, as its parser reads the `hotkey` setting: the page
// needs it to tell a stored text the program can install from one it cannot (start-up
// installs the double tap of Ctrl in place of a text that does not parse).

export const DOUBLE_CTRL = 'DoubleCtrl';

const NAMED = {
  TAB: 9,
  ENTER: 13,
  RETURN: 13,
  SHIFT: 16,
  CTRL: 17,
  CONTROL: 17,
  ALT: 18,
  ESC: 27,
  ESCAPE: 27,
  SPACE: 32,
  WIN: 91,
  META: 91,
  SUPER: 91,
};

// Unicode White_Space, which the program trims from the text and from each piece.
const WS = '\\u0009-\\u000d\\u0020\\u0085\\u00a0\\u1680\\u2000-\\u200a\\u2028\\u2029\\u202f\\u205f\\u3000';
const TRIM = new RegExp(`^[${WS}]+|[${WS}]+$`, 'gu');
const trim = (s) => s.replace(TRIM, '');

// { doubleTap, keys: [virtual-key codes] } or { error: the program's message }.
export function parseHotkey(text) {
  const s = String(text ?? '');
  if (trim(s).replace(/[a-z]/g, (c) => c.toUpperCase()) === 'DOUBLECTRL') return { doubleTap: true, keys: [17] };
  const keys = [];
  for (const raw of s.split('+')) {
    const piece = trim(raw).replace(/[a-z]/g, (c) => c.toUpperCase());
    if (!piece) continue;
    let code;
    if (/^[A-Z]$/.test(piece) || /^[0-9]$/.test(piece)) code = piece.charCodeAt(0);
    else if (Object.prototype.hasOwnProperty.call(NAMED, piece)) code = NAMED[piece];
    else if (/^F[0-9]+$/.test(piece)) {
      const n = Number(piece.slice(1));
      if (!(n >= 1 && n <= 24)) return { error: `bad key ${piece}` };
      code = 111 + n;
    } else return { error: `unknown key ${piece}` };
    if (!keys.includes(code)) keys.push(code);
  }
  if (keys.length < 1 || keys.length > 3) return { error: 'Use 1 to 3 keys' };
  return { doubleTap: false, keys };
}

// The hotkey as the page shows it; `doubleText` is the translated "Ctrl twice". A text
// the program cannot install shows as the double tap that start-up installs instead.
export function hotkeyDisplay(hotkey, doubleText) {
  const h = hotkey === undefined || hotkey === null || hotkey === '' ? DOUBLE_CTRL : String(hotkey);
  if (h === DOUBLE_CTRL || parseHotkey(h).error) return doubleText;
  return h;
}
