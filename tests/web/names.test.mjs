import assert from 'node:assert/strict';
import { test } from 'node:test';

import { shortFingerprint } from '../../web/identity.js';
import { lookAlikes, skeleton } from '../../web/names.js';

test('names that differ only by look-alike letters share one form; different names do not', () => {
  const same = [
    ['Anna', 'Аnnа'], // Cyrillic А and а
    ['admin', 'аdmin'],
    ['Boris', 'Вoris'], // Cyrillic В
    ['Mike', 'Мike'],
    ['Olga', '0lga'],
    ['Ivan', 'lvan'], // capital I and small l
    ['modern', 'rnodern'],
    ['Вера', 'Bepa'], // Cyrillic word and its Latin twin
    ['Anna', 'Ａｎｎａ'], // full-width letters
    ['Anna', 'Anna\u200b'],
    ['Anna', 'anna'],
  ];
  for (const [a, b] of same) assert.equal(skeleton(a), skeleton(b), `${a} / ${b}`);
  const different = [
    ['Anna', 'Anya'],
    ['Вера', 'Вира'],
    ['Максим', 'Максимка'],
  ];
  for (const [a, b] of different) assert.notEqual(skeleton(a), skeleton(b), `${a} / ${b}`);
});

test('look-alike names are found among those online, each pointing at the others', () => {
  const people = [
    { uid: 'u1', name: 'Anna' },
    { uid: 'u2', name: 'Аnnа' },
    { uid: 'u3', name: 'Boris' },
    { uid: 'u4', name: 'Boris' }, // the very same name: a second window or a namesake, told apart by the fingerprint
    { uid: 'u5', name: 'Вoris' },
    { uid: 'u6', name: '' },
  ];
  const found = lookAlikes(people);
  assert.deepEqual([...found.keys()].sort(), ['u1', 'u2', 'u3', 'u4', 'u5']);
  assert.deepEqual(found.get('u1'), ['Аnnа']);
  assert.deepEqual(found.get('u3'), ['Вoris']);
  assert.deepEqual(found.get('u5'), ['Boris']);
  assert.equal(lookAlikes([{ uid: 'a', name: 'Вера' }, { uid: 'b', name: 'Борис' }]).size, 0);
});

test('the short fingerprint is the first 16 digits of the user id in fours', () => {
  assert.equal(shortFingerprint('3F9D338E1A2B4C5D6E7F8091A2B3C4D5'), '3f9d 338e 1a2b 4c5d');
  assert.equal(shortFingerprint(''), '');
});
