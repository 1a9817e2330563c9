import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';
import { LANGUAGES, COMMAND_WORDS, commandRows, filterLanguages, direction, displayName } from '../../../pages/lib/languages.js';
import { textsFor, splitPlaceholder } from '../../../pages/lib/textlookup.js';
import { TEXTS } from '../../../pages/i18n/texts.js';

// The phrases the dictation engine acts on, per spoken language, by command
// (delete, deleteall, enter, newline, stop). English phrases work in every language.
const PHRASES = {
  en: [['remove', 'delete'], ['clear', 'clear all', 'remove all', 'delete all', 'delete everything'], ['send', 'enter', 'submit'], ['newline', 'new line', 'new paragraph'], ['stop', 'stop dictation', 'stop listening']],
  he: [['מחק', 'תמחק'], ['מחק הכל', 'תמחק הכל', 'נקה', 'נקה הכל'], ['שלח', 'תשלח', 'שגר'], ['שורה חדשה'], ['עצור', 'תעצור']],
  es: [['borra', 'elimina', 'borrar'], ['borra todo', 'elimina todo', 'limpia todo', 'borrar todo'], ['enviar', 'envía', 'envia'], ['nueva línea', 'nueva linea'], ['para', 'detente', 'alto']],
  fr: [['supprime', 'efface', 'supprimer'], ['efface tout', 'supprime tout', 'tout effacer'], ['envoie', 'envoyer', 'entrée', 'entree'], ['nouvelle ligne'], ['arrête', 'arrete', 'arrêter']],
  de: [['lösche', 'entferne', 'löschen'], ['alles löschen', 'lösche alles', 'alles entfernen'], ['senden', 'absenden', 'eingabe', 'sende'], ['neue zeile'], ['stopp', 'halt', 'stoppen']],
  ru: [['удали', 'удалить', 'сотри'], ['удали всё', 'удали все', 'очисти', 'очистить'], ['отправь', 'отправить', 'ввод'], ['новая строка'], ['стоп', 'останови', 'остановить']],
  ar: [['احذف', 'امسح'], ['احذف الكل', 'امسح الكل', 'احذف الجميع'], ['أرسل', 'ارسل', 'إرسال'], ['سطر جديد'], ['توقف', 'قف', 'أوقف']],
  pt: [['apaga', 'remove', 'apagar', 'exclua'], ['apaga tudo', 'limpa tudo', 'apagar tudo'], ['enviar', 'envia', 'manda'], ['nova linha'], ['para', 'pare', 'parar']],
  it: [['cancella', 'elimina', 'cancellare'], ['cancella tutto', 'elimina tutto', 'pulisci tutto'], ['invia', 'invio', 'manda'], ['nuova riga', 'a capo'], ['ferma', 'fermare', 'basta']],
  zh: [['删除', '删掉'], ['全部删除', '清空', '删除全部'], ['发送', '提交', '回车'], ['换行', '新行'], ['停止', '停']],
};

// The engine's normal form: per word, letters and digits only, lower case.
const normalize = (text) =>
  text
    .split(/\s+/u)
    .map((w) => [...w].filter((c) => /[\p{Alphabetic}\p{Nd}\p{Nl}\p{No}]/u.test(c)).join('').toLowerCase())
    .filter(Boolean)
    .join(' ');

test('every listed command is a phrase the engine acts on, as that command', () => {
  for (const [lang] of LANGUAGES) {
    const rows = commandRows({ command_word: 'velmora', speak_language: lang });
    assert.equal(rows.length, 5);
    rows.forEach((row, i) => {
      const words = normalize(row.phrase).split(' ');
      assert.ok(words.length <= 2, `${lang} ${row.phrase}: the engine tries phrases of one or two words`);
      const hit = [...PHRASES.en[i], ...PHRASES[lang][i]].map(normalize).includes(normalize(row.phrase));
      assert.ok(hit, `${lang}: "${row.phrase}" is not a ${row.key} phrase`);
    });
  }
});

test('command list follows the spoken language and the trimmed command word', () => {
  const fr = commandRows({ command_word: '  hey  ', speak_language: 'fr' });
  assert.deepEqual(fr.map((r) => `${r.word} ${r.phrase}`), COMMAND_WORDS.fr.map((p) => `hey ${p}`));
  assert.deepEqual(fr.map((r) => r.key), ['c_remove', 'c_removeall', 'c_submit', 'c_newline', 'c_stop']);
  assert.equal(commandRows({ command_word: '   ', speak_language: 'xx' })[0].word, 'velmora');
  assert.equal(commandRows({ speak_language: 'xx' })[2].phrase, 'submit');
  assert.equal(commandRows(null)[4].phrase, 'stop');
});

test('language picker filter', () => {
  const codes = (q) => filterLanguages(q).map(([c]) => c);
  assert.equal(codes('').length, 10);
  assert.deepEqual(codes('  GER '), ['de']);
  assert.deepEqual(codes('ar'), ['ar']);
  assert.deepEqual(codes('h'), ['en', 'he', 'es', 'fr', 'de', 'zh']);
  assert.deepEqual(codes('עבר'), ['he']);
  assert.deepEqual(codes('zz'), []);
  assert.equal(direction('he'), 'rtl');
  assert.equal(direction('ar'), 'rtl');
  assert.equal(direction('zh'), 'ltr');
  assert.equal(displayName('xx'), 'English');
});

test('text lookup falls back to English', () => {
  const table = { en: { a: 'A', b: 'B {k} b' }, de: { a: 'Ä' } };
  assert.equal(textsFor(table, 'de')('a'), 'Ä');
  assert.equal(textsFor(table, 'de')('b'), 'B {k} b');
  assert.equal(textsFor(table, 'xx')('a'), 'A');
  assert.equal(textsFor(table, 'constructor')('a'), 'A');
  assert.equal(textsFor(table, 'en')('missing'), '');
  assert.deepEqual(splitPlaceholder('Tap {k} in any app'), ['Tap ', ' in any app']);
  assert.deepEqual(splitPlaceholder('{k}'), ['', '']);
  assert.deepEqual(splitPlaceholder('no mark'), ['no mark', null]);
});

test('every text key the overlay uses is in the table of all ten languages', () => {
  const dir = fileURLToPath(new URL('../../../pages/overlay/', import.meta.url));
  const html = fs.readFileSync(`${dir}index.html`, 'utf8');
  const js = fs.readFileSync(`${dir}overlay.js`, 'utf8');
  const used = new Set([
    ...[...html.matchAll(/data-(?:t|tip)="(\w+)"/g)].map((m) => m[1]),
    ...[...js.matchAll(/\bt\('(\w+)'\)/g)].map((m) => m[1]),
    'c_remove', 'c_removeall', 'c_submit', 'c_newline', 'c_stop', 'err_model', 'err_stopped', 'err_generic',
  ]);
  assert.ok(used.size > 50, `${used.size} keys`);
  for (const [lang] of LANGUAGES) {
    for (const key of used) assert.equal(typeof TEXTS[lang]?.[key], 'string', `${lang}.${key}`);
    assert.equal(Object.keys(TEXTS[lang]).length, 65, lang);
    assert.ok(TEXTS[lang].hero.includes('{k}'), `${lang}.hero`);
  }
});
