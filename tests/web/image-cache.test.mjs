import assert from 'node:assert/strict';
import { test } from 'node:test';

import { avatarKey, createImageCache, keyPrefix, MAX_AGE_MS, pruneVictims, serverPictureKey, TOUCH_AFTER_MS } from '../../web/image-cache.js';

const DAY = 24 * 3600 * 1000;

// An in-memory store with the database's interface; `failing` makes every call reject.
function fakeStore(initial = {}) {
  const map = new Map(Object.entries(initial));
  const writes = [];
  return {
    map,
    writes,
    failing: false,
    async get(k) {
      if (this.failing) throw new Error('db');
      return map.get(k);
    },
    async put(k, v) {
      if (this.failing) throw new Error('db');
      writes.push(k);
      map.set(k, v);
    },
    async delete(k) {
      if (this.failing) throw new Error('db');
      map.delete(k);
    },
    async entries() {
      if (this.failing) throw new Error('db');
      return [...map].map(([key, value]) => ({ key, value }));
    },
    async clear() {
      map.clear();
    },
  };
}

const blob = (size, tag = '') => ({ size, tag });

function setup({ store = fakeStore(), status = 200, type = 'image/webp', now = 1000 * DAY } = {}) {
  const fetched = [];
  const env = {
    now: () => env.t,
    t: now,
    answer: { status, type },
    openStore: async () => store,
    fetch: async (url) => {
      fetched.push(url);
      const { status: s, type: t } = env.answer;
      return { ok: s >= 200 && s < 300, headers: { get: (n) => (n === 'content-type' ? t : null) }, blob: async () => blob(100, url) };
    },
    toURL: (b) => `blob:${b.tag}`,
  };
  return { env, store, fetched, cache: createImageCache(env) };
}

test('keys carry the owner and version; the prefix is everything up to the last colon', () => {
  assert.equal(avatarKey('ab12', 'v1'), 'a:ab12:v1');
  assert.equal(serverPictureKey('https://h.example:8443', 'banner', 'v2'), 's:https://h.example:8443:banner:v2');
  assert.equal(keyPrefix('s:https://h.example:8443:banner:v2'), 's:https://h.example:8443:banner:');
  assert.equal(keyPrefix('a:ab12:v1'), 'a:ab12:');
});

test('pruning keeps the 1000 most recently used and drops those unused for over 120 days', () => {
  const now = 500 * DAY;
  const many = Array.from({ length: 1001 }, (_, i) => ({ key: `a:u${i}:v`, used: now - i * 1000 }));
  assert.deepEqual(pruneVictims(many, now), ['a:u1000:v']);
  const aged = [
    { key: 'old', used: now - MAX_AGE_MS - 1 },
    { key: 'edge', used: now - MAX_AGE_MS },
    { key: 'new', used: now },
    { key: 'broken', used: undefined },
  ];
  assert.deepEqual(pruneVictims(aged, now).sort(), ['broken', 'old']);
});

test('a picture is fetched once, stored, and served from the store afterwards', async () => {
  const { cache, store, fetched } = setup();
  const [a, b] = await Promise.all([cache.cachedImage('a:u1:v1', '/avatars/u1?v=v1'), cache.cachedImage('a:u1:v1', '/avatars/u1?v=v1')]);
  assert.equal(a, 'blob:/avatars/u1?v=v1');
  assert.equal(b, a);
  assert.deepEqual(fetched, ['/avatars/u1?v=v1']);
  assert.ok(store.map.has('a:u1:v1'));

  // A new page (a fresh cache over the same store) reads it without fetching.
  const again = setup({ store });
  assert.equal(await again.cache.cachedImage('a:u1:v1', '/avatars/u1?v=v1'), 'blob:/avatars/u1?v=v1');
  assert.deepEqual(again.fetched, []);
});

test('a new version of a picture replaces the older ones of the same person only', async () => {
  const now = 1000 * DAY;
  const store = fakeStore({
    'a:u1:old': { blob: blob(1), used: now },
    'a:u10:x': { blob: blob(1), used: now },
    's:https://h:1:avatar:old': { blob: blob(1), used: now },
  });
  const { cache } = setup({ store, now });
  await cache.cachedImage('a:u1:new', '/avatars/u1?v=new');
  await cache.cachedImage('s:https://h:1:avatar:new', '/server/avatar?v=new');
  assert.deepEqual([...store.map.keys()].sort(), ['a:u10:x', 'a:u1:new', 's:https://h:1:avatar:new']);
});

test('the use time is written again only when it is over a day old', async () => {
  const now = 1000 * DAY;
  const store = fakeStore({
    'a:fresh:v': { blob: blob(1, 'f'), used: now - TOUCH_AFTER_MS },
    'a:stale:v': { blob: blob(1, 's'), used: now - TOUCH_AFTER_MS - 1 },
  });
  const { cache } = setup({ store, now });
  await cache.cachedImage('a:fresh:v', 'x');
  await cache.cachedImage('a:stale:v', 'y');
  assert.deepEqual(store.writes, ['a:stale:v']);
  assert.equal(store.map.get('a:stale:v').used, now);
});

test('a failed fetch is not cached and is tried again', async () => {
  for (const answer of [
    { status: 404, type: 'text/plain' },
    { status: 200, type: 'text/html' },
  ]) {
    const { cache, env, store, fetched } = setup();
    env.answer = answer;
    await assert.rejects(cache.cachedImage('a:u:v', '/avatars/u?v=v'));
    assert.equal(store.map.size, 0);
    env.answer = { status: 200, type: 'image/png' };
    assert.equal(await cache.cachedImage('a:u:v', '/avatars/u?v=v'), 'blob:/avatars/u?v=v');
    assert.equal(fetched.length, 2);
  }
});

test('a broken database makes the cache empty and read-only, pictures still arrive', async () => {
  const store = fakeStore({ 'a:u:v': { blob: blob(1), used: 0 } });
  store.failing = true;
  const { cache, fetched } = setup({ store });
  assert.equal(await cache.cachedImage('a:u:v', '/p'), 'blob:/p');
  assert.deepEqual(fetched, ['/p']);
  assert.deepEqual(await cache.imageCacheStats(), { count: 0, bytes: 0 });

  const none = createImageCache({ ...setup().env, openStore: async () => null });
  assert.deepEqual(await none.imageCacheStats(), { count: 0, bytes: 0 });
  const rejecting = createImageCache({ ...setup().env, openStore: async () => Promise.reject(new Error('blocked')) });
  await rejecting.pruneImages();
});

test('stats count entries and bytes; clearing empties the store and forgets pending pictures', async () => {
  const now = 1000 * DAY;
  const store = fakeStore({ 'a:x:1': { blob: blob(300), used: now }, 'a:y:1': { blob: blob(700), used: now - MAX_AGE_MS - 1 } });
  const { cache, fetched } = setup({ store, now });
  assert.deepEqual(await cache.imageCacheStats(), { count: 2, bytes: 1000 });
  await cache.pruneImages();
  assert.deepEqual(await cache.imageCacheStats(), { count: 1, bytes: 300 });
  await cache.cachedImage('a:z:1', '/z');
  await cache.clearImages();
  assert.deepEqual(await cache.imageCacheStats(), { count: 0, bytes: 0 });
  await cache.cachedImage('a:z:1', '/z');
  assert.equal(fetched.length, 2);
});
