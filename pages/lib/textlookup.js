// Text lookup for one interface language: unknown languages read English, and a key a
// language lacks falls back to its English text.

export function textsFor(table, code) {
  const en = (table && table.en) || {};
  const own = (table && Object.prototype.hasOwnProperty.call(table, code) && table[code]) || en;
  return (key) => {
    const v = own[key];
    if (typeof v === 'string') return v;
    const e = en[key];
    return typeof e === 'string' ? e : '';
  };
}

// Splits a text around its first "{k}" so the hotkey can be put between the two halves
// as its own node, never as markup.
export function splitPlaceholder(text, mark = '{k}') {
  const s = String(text ?? '');
  const at = s.indexOf(mark);
  if (at < 0) return [s, null];
  return [s.slice(0, at), s.slice(at + mark.length)];
}
