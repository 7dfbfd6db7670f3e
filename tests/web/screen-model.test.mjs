import assert from 'node:assert/strict';
import { test } from 'node:test';

import { sharersIn, userCancelled, watchChanges } from '../../web/screen-model.js';

const m = (id, voiceChannel, screen) => ({ id, voiceChannel, screen });

test('a new state drops watched screens that ended or left, and replaces those shared anew', () => {
  const watched = new Map([
    ['a', { screen: 's1' }], // still the same share
    ['b', { screen: 's2' }], // stopped sharing
    ['c', { screen: 's3' }], // went to another room
    ['d', { screen: 's4' }], // disconnected
    ['e', { screen: 's5' }], // shares again under a new id
  ]);
  const members = [m('a', 'r1', 's1'), m('b', 'r1', ''), m('c', 'r2', 's3'), m('e', 'r1', 's9')];
  assert.deepEqual(watchChanges(watched, members, 'r1'), { drop: ['b', 'c', 'd', 'e'], rewatch: ['e'] });
  // Out of voice everything goes, nothing is watched again.
  assert.deepEqual(watchChanges(watched, members, ''), { drop: ['a', 'b', 'c', 'd', 'e'], rewatch: [] });
});

test('sharers of a room and what counts as the user cancelling', () => {
  const members = [m('a', 'r1', 's1'), m('b', 'r1', ''), m('c', 'r2', 's3')];
  assert.deepEqual(sharersIn(members, 'r1').map((x) => x.id), ['a']);
  assert.deepEqual(sharersIn(members, ''), []);
  assert.equal(userCancelled({ name: 'NotAllowedError' }), true);
  assert.equal(userCancelled({ name: 'NotReadableError' }), false);
});
