import { test } from 'node:test';
import assert from 'node:assert/strict';
import { typeAheadIndex, stepIndex } from '../../../pages/lib/dropdown.js';
import { LANGUAGES } from '../../../pages/lib/languages.js';

const options = [['', 'None'], ...LANGUAGES].map(([value, label]) => ({ value, label }));
const at = (i) => (i < 0 ? null : options[i].value);

test('type-ahead picks by the start of a name, of a word in it, or of the code', () => {
  const cases = [
    ['e', 0, 'en'],
    ['es', 0, 'es'],
    ['fr', 0, 'fr'],
    ['rus', 0, 'ru'],
    ['span', 0, 'es'],
    ['hebrew', 0, 'he'],
    ['עב', 0, 'he'],
    ['中', 0, 'zh'],
    ['ZH', 0, 'zh'],
    ['n', 0, ''],
    ['x', 0, null],
    // One letter typed again steps to the next name starting with it, wrapping around.
    ['ee', 1, 'es'],
    ['ee', 3, 'en'],
    ['e', 3, 'es'],
  ];
  for (const [typed, from, want] of cases) assert.equal(at(typeAheadIndex(options, typed, from)), want, `${typed} from ${from}`);
  assert.equal(typeAheadIndex([], 'a'), -1);
  assert.equal(typeAheadIndex(options, ''), -1);
});

test('navigation keys stay within the list', () => {
  const cases = [
    ['ArrowDown', 0, 5, 1],
    ['ArrowDown', 4, 5, 4],
    ['ArrowUp', 0, 5, 0],
    ['ArrowUp', 3, 5, 2],
    ['Home', 3, 5, 0],
    ['End', 0, 5, 4],
    ['PageDown', 1, 11, 6],
    ['PageUp', 2, 11, 0],
    ['Enter', 2, 5, null],
    ['ArrowDown', 0, 0, null],
  ];
  for (const [key, index, count, want] of cases) assert.equal(stepIndex(key, index, count), want, `${key} ${index}/${count}`);
});
