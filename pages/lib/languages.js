// The ten interface languages, in the order every language list shows them, and the
// words of the voice commands as the home view lists them for each spoken language.

export const LANGUAGES = [
  ['en', 'English'],
  ['he', 'עברית (Hebrew)'],
  ['es', 'Español (Spanish)'],
  ['fr', 'Français (French)'],
  ['de', 'Deutsch (German)'],
  ['ru', 'Русский (Russian)'],
  ['ar', 'العربية (Arabic)'],
  ['pt', 'Português (Portuguese)'],
  ['it', 'Italiano (Italian)'],
  ['zh', '中文 (Chinese)'],
];

export const LANGUAGE_CODES = LANGUAGES.map(([code]) => code);

const RTL = new Set(['he', 'ar']);

export function isKnownLanguage(code) {
  return LANGUAGE_CODES.includes(code);
}

export function displayName(code) {
  const hit = LANGUAGES.find(([c]) => c === code);
  return hit ? hit[1] : LANGUAGES[0][1];
}

export function direction(code) {
  return RTL.has(code) ? 'rtl' : 'ltr';
}

// Languages whose display name (lower case) or code contains the typed text.
export function filterLanguages(typed) {
  const q = String(typed ?? '').trim().toLowerCase();
  if (!q) return LANGUAGES.slice();
  return LANGUAGES.filter(([code, name]) => name.toLowerCase().includes(q) || code.includes(q));
}

export const DEFAULT_COMMAND_WORD = 'velmora';

// Description keys in the order the list shows the commands.
export const COMMAND_KEYS = ['c_remove', 'c_removeall', 'c_submit', 'c_newline', 'c_stop'];

export const COMMAND_WORDS = {
  en: ['remove', 'remove all', 'submit', 'new line', 'stop'],
  he: ['מחק', 'מחק הכל', 'שלח', 'שורה חדשה', 'עצור'],
  es: ['borra', 'borra todo', 'enviar', 'nueva línea', 'para'],
  fr: ['supprime', 'efface tout', 'envoie', 'nouvelle ligne', 'arrête'],
  de: ['lösche', 'alles löschen', 'senden', 'neue zeile', 'stopp'],
  ru: ['удали', 'удали всё', 'отправь', 'новая строка', 'стоп'],
  ar: ['احذف', 'احذف الكل', 'أرسل', 'سطر جديد', 'توقف'],
  pt: ['apaga', 'apaga tudo', 'enviar', 'nova linha', 'para'],
  it: ['cancella', 'cancella tutto', 'invia', 'nuova riga', 'ferma'],
  zh: ['删除', '全部删除', '发送', '换行', '停止'],
};

export function commandWordOf(settings) {
  const w = String(settings?.command_word ?? '').trim();
  return w || DEFAULT_COMMAND_WORD;
}

// Rows of the command list: the spoken words follow the spoken language, the
// descriptions (looked up by the caller through `key`) follow the interface language.
export function commandRows(settings) {
  const word = commandWordOf(settings);
  const words = COMMAND_WORDS[settings?.speak_language] ?? COMMAND_WORDS.en;
  return COMMAND_KEYS.map((key, i) => ({ word, phrase: words[i], key }));
}
