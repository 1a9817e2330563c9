// The program's hotkey text grammar, as the native parser reads it, so the page's
// recorder output can be checked against it without the program.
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

export function parseHotkey(text) {
  if (text.trim().toLowerCase() === 'doublectrl') return { doubleTap: true, keys: [17] };
  const keys = [];
  for (const raw of text.split('+')) {
    const piece = raw.trim().replace(/[a-z]/g, (c) => c.toUpperCase());
    if (!piece) continue;
    let code;
    if (/^[A-Z]$/.test(piece) || /^[0-9]$/.test(piece)) code = piece.charCodeAt(0);
    else if (piece in NAMED) code = NAMED[piece];
    else if (/^F[0-9]+$/.test(piece)) {
      const n = Number(piece.slice(1));
      if (n < 1 || n > 24) return { error: `bad key ${piece}` };
      code = 111 + n;
    } else return { error: `unknown key ${piece}` };
    if (!keys.includes(code)) keys.push(code);
  }
  if (keys.length < 1 || keys.length > 3) return { error: 'Use 1 to 3 keys' };
  return { doubleTap: false, keys };
}
