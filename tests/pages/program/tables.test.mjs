// The page keeps its own copies of two of the program's tables: the hotkey text grammar
// (to show a stored hotkey as the program runs it) and the voice-command words it lists.
// Both are held here against the program's own code, run as tests/pages/program/
// program_tables.cpp, so that the copies cannot drift.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { parseHotkey } from '../../../pages/lib/hotkey.js';
import { keyName } from '../../../pages/lib/recorder.js';
import { COMMAND_WORDS, LANGUAGE_CODES } from '../../../pages/lib/languages.js';

const tool = process.env.MURRO_PROGRAM_TABLES;

function ask(requests) {
  return new Promise((resolve, reject) => {
    const child = spawn(tool, [], { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.on('error', reject);
    child.on('close', (code) => {
      if (code !== 0) reject(new Error(`${tool} exited with ${code}`));
      else resolve(out.trim().split('\n').map((l) => JSON.parse(l)));
    });
    child.stdin.end(requests.map((r) => JSON.stringify(r)).join('\n') + '\n');
  });
}

test('the page reads every hotkey text as the program does', { skip: !tool }, async () => {
  const names = [
    ...'ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789'.split(''),
    'Ctrl', 'Control', 'Alt', 'Shift', 'Super', 'Win', 'Meta', 'Space', 'Tab', 'Enter', 'Return', 'Esc', 'Escape',
    ...Array.from({ length: 26 }, (_, i) => `F${i}`),
    'F01', 'F007', 'F', 'Fn', 'ctl', 'hyper', 'é', 'Ä', '١', 'ＡＢ',
  ];
  const texts = [
    '', '+', '++', 'DoubleCtrl', 'doublectrl', ' \u00a0DoubleCtrl\u3000', 'Double Ctrl', 'DoubleCtrl+A',
    'Ctrl + + A', ' ctrl + alt ', 'Ctrl+Control', 'Ctrl+Q+W+E', 'F99999999999999999999', 'Ctrl+\u2003K\u2028',
    'ctrl\u200b+k', 'Ctrl+K\u0000', 'ctrl+shift+a',
  ];
  for (const a of names) {
    texts.push(a, a.toLowerCase(), ` ${a} `);
    for (const b of ['Ctrl', 'Shift', 'K', 'F12', 'ctl']) texts.push(`${b}+${a}`, `${a} + ${b} + Alt`);
  }
  // Whatever the recorder can produce.
  const recordable = ['ControlLeft', 'AltRight', 'ShiftLeft', 'MetaRight', 'Space', 'KeyQ', 'Digit7', 'F24'].map(keyName);
  for (const a of recordable) for (const b of recordable) texts.push(`${a}+${b}`);
  const replies = await ask(texts.map((text) => ({ kind: 'hotkey', text })));
  const differ = [];
  texts.forEach((text, i) => {
    const mine = parseHotkey(text);
    const theirs = replies[i];
    if (JSON.stringify(mine) !== JSON.stringify(theirs)) differ.push(`${JSON.stringify(text)}: page ${JSON.stringify(mine)}, program ${JSON.stringify(theirs)}`);
  });
  assert.deepEqual(differ, []);
});

test('every command the page lists is the command the program runs', { skip: !tool }, async () => {
  const want = ['delete', 'deleteall', 'enter', 'newline', 'stop'];
  const requests = [];
  for (const lang of LANGUAGE_CODES) {
    for (const word of ['velmora', 'Nova']) {
      COMMAND_WORDS[lang].forEach((phrase, i) => {
        requests.push({ kind: 'command', text: `${word} ${phrase}`, word, lang, want: want[i], before: '' });
        requests.push({ kind: 'command', text: `so far so good ${word} ${phrase}`, word, lang, want: want[i], before: 'so far so good' });
      });
    }
  }
  const replies = await ask(requests);
  const differ = [];
  requests.forEach((r, i) => {
    if (replies[i].command !== r.want || replies[i].before !== r.before)
      differ.push(`${r.lang} "${r.text}": program ${JSON.stringify(replies[i])}, page lists ${r.want}`);
  });
  assert.deepEqual(differ, []);
});
