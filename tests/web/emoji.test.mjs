import assert from 'node:assert/strict';
import { test } from 'node:test';

import { EMOJI, searchEmoji } from '../../web/emoji.js';

test('every emoji has a name, and the search finds them by the start of a word', () => {
  assert.equal(EMOJI.length, 118);
  assert.equal(new Set(EMOJI.map(([e]) => e)).size, 118);
  for (const [e, name] of EMOJI) assert.match(name, /^[а-яё ]+$/, e);
  assert.equal(searchEmoji('').length, 118);
  assert.deepEqual(searchEmoji('ОГОН').map(([e]) => e), ['🔥']);
  assert.deepEqual(searchEmoji('желт').map(([e]) => e), ['💛'], 'ё and е are one letter here');
  assert.equal(searchEmoji('сердц').length, 8);
  assert.deepEqual(searchEmoji('ердце'), [], 'only the start of a word');
});
