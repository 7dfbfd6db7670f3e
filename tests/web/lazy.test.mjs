// Parts that load on first use: the message that loads a part reaches it
// exactly once, whether it came before, during or after the loading.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { forwardMessages, lazyPart } from '../../web/lazy.js';

/** A hooks table and a dispatcher shaped like the app's. */
function fakeApp() {
  const hooks = {};
  const dispatch = (msg) => {
    for (const fn of hooks[msg.type] || []) fn(msg);
  };
  return { hooks, dispatch };
}

const tick = () => new Promise((resolve) => setTimeout(resolve, 0));

test('messages that arrive before, while and after a part loads reach it once each, in order', async () => {
  const { hooks, dispatch } = fakeApp();
  const seen = [];
  let release;
  const gate = new Promise((resolve) => (release = resolve));
  let starts = 0;
  const part = lazyPart(async () => {
    starts++;
    await gate;
    (hooks.knock ??= []).push((msg) => seen.push(msg.n));
    return { name: 'part' };
  }, assert.fail);
  forwardMessages(hooks, ['knock', 'moved'], part);

  dispatch({ type: 'knock', n: 1 });
  dispatch({ type: 'knock', n: 2 });
  assert.equal(part.loaded, false);
  release();
  await tick();
  assert.equal(part.loaded, true);
  assert.equal(part.current.name, 'part');
  dispatch({ type: 'knock', n: 3 });
  // A type the part registered no handler for is not handed anywhere.
  dispatch({ type: 'moved', n: 4 });
  await tick();
  assert.deepEqual(seen, [1, 2, 3]);
  assert.equal(starts, 1);
});

test('a part mounted by someone else first is not handed the message twice', async () => {
  const { hooks, dispatch } = fakeApp();
  const seen = [];
  // Another module already registered the real handler (the module is shared).
  const handler = (msg) => seen.push(msg.n);
  (hooks.moved ??= []).push(handler);
  const part = lazyPart(async () => {
    if (!hooks.moved.includes(handler)) hooks.moved.push(handler);
    return {};
  }, assert.fail);
  forwardMessages(hooks, ['moved'], part);
  dispatch({ type: 'moved', n: 1 });
  await tick();
  assert.deepEqual(seen, [1]);
});

test('a failed import is reported, runs nothing, and the next use tries again', async () => {
  const errors = [];
  let attempt = 0;
  const part = lazyPart(async () => {
    if (++attempt === 1) throw new Error('offline');
    return { value: 7 };
  }, (e) => errors.push(e.message));
  const got = [];
  await part.use((p) => got.push(p.value));
  assert.deepEqual([errors, got, part.loaded], [['offline'], [], false]);
  await part.use((p) => got.push(p.value));
  assert.deepEqual([errors, got, part.loaded], [['offline'], [7], true]);
});
