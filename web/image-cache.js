// A lasting cache of avatars and server pictures in IndexedDB, so that each
// content version is fetched once and shared between servers. Keys carry the
// version: "a:{uid}:{version}" and "s:{origin}:{kind}:{version}". A broken or
// missing database makes the cache empty and read-only: pictures are then
// fetched every time, nothing fails because of it.
//
// The rules (keys, which entries go) are plain functions; the cache itself
// takes its store, fetch and clock from the caller, so tests run it against a
// fake store.

export const CACHE_DB = 'pelmar-cache';
export const CACHE_DB_VERSION = 1;
export const CACHE_STORE = 'images';
export const MAX_ENTRIES = 1000;
export const MAX_AGE_MS = 120 * 24 * 3600 * 1000;
// A use time older than this is written again when the picture is used.
export const TOUCH_AFTER_MS = 24 * 3600 * 1000;
export const PRUNE_DELAY_MS = 5000;

export const CACHE_TEXTS = {
  stats: (count, size) => `${count} картинок, ${size}`,
  empty: 'пусто',
  cleared: 'Кэш картинок очищен',
};

/** The key of a user's avatar: one person shares one picture on every server. */
export const avatarKey = (uid, version) => `a:${uid}:${version}`;

/** The key of a server's own picture ("avatar" or "banner"). */
export const serverPictureKey = (origin, kind, version) => `s:${origin}:${kind}:${version}`;

/** Everything up to and including the last ":": the same person or server picture in every version. */
export function keyPrefix(key) {
  return key.slice(0, key.lastIndexOf(':') + 1);
}

/** Whether a use time should be moved to now. */
export const needsTouch = (used, now) => !(now - Number(used || 0) <= TOUCH_AFTER_MS);

/**
 * The keys pruning removes: beyond the 1000 most recently used, and those not
 * used for more than 120 days.
 * @param {{key: string, used: number}[]} entries
 * @param {number} now
 */
export function pruneVictims(entries, now) {
  const sorted = [...entries].sort((a, b) => Number(b.used || 0) - Number(a.used || 0));
  return sorted.filter((e, i) => i >= MAX_ENTRIES || !(now - Number(e.used || 0) <= MAX_AGE_MS)).map((e) => e.key);
}

/**
 * @typedef {object} ImageStore   what the cache needs from the database; every call may reject
 * @property {(key: string) => Promise<{blob: Blob, used: number}|undefined>} get
 * @property {(key: string, value: {blob: Blob, used: number}) => Promise<void>} put
 * @property {(key: string) => Promise<void>} delete
 * @property {() => Promise<{key: string, value: {blob: Blob, used: number}}[]>} entries
 * @property {() => Promise<void>} clear
 *
 * @typedef {object} CacheEnv
 * @property {() => Promise<ImageStore|null>} openStore
 * @property {(url: string) => Promise<{ok: boolean, headers: {get(name: string): string|null}, blob(): Promise<Blob>}>} fetch
 * @property {(blob: Blob) => string} toURL
 * @property {() => number} [now]
 */

/** @param {CacheEnv} env */
export function createImageCache(env) {
  const now = env.now || (() => Date.now());
  /** @type {Map<string, Promise<string>>} */
  const pending = new Map();
  /** @type {Promise<ImageStore|null>|null} */
  let opening = null;
  let broken = false;

  async function store() {
    if (broken) return null;
    opening ??= Promise.resolve()
      .then(() => env.openStore())
      .catch(() => null);
    const s = await opening;
    if (!s) broken = true;
    return s;
  }

  // A failing database call turns the cache off for the rest of the page.
  async function use(fn, fallback) {
    const s = await store();
    if (!s) return fallback;
    try {
      return await fn(s);
    } catch {
      broken = true;
      return fallback;
    }
  }

  async function load(key, address) {
    const entry = await use((s) => s.get(key), undefined);
    if (entry && entry.blob) {
      const t = now();
      if (needsTouch(entry.used, t)) await use((s) => s.put(key, { blob: entry.blob, used: t }), undefined);
      return env.toURL(entry.blob);
    }
    const res = await env.fetch(address);
    const type = String(res.headers.get('content-type') || '');
    if (!res.ok || !type.toLowerCase().startsWith('image/')) throw new Error('not a picture');
    const blob = await res.blob();
    await use(async (s) => {
      await s.put(key, { blob, used: now() });
      const prefix = keyPrefix(key);
      for (const e of await s.entries()) if (e.key !== key && e.key.startsWith(prefix)) await s.delete(e.key);
    }, undefined);
    return env.toURL(blob);
  }

  /**
   * An object URL of the picture under `key`, fetched from `address` when
   * not cached. A failure is forgotten so that a later call tries again.
   * @returns {Promise<string>}
   */
  function cachedImage(key, address) {
    let p = pending.get(key);
    if (!p) {
      p = load(key, address);
      pending.set(key, p);
      p.catch(() => pending.delete(key));
    }
    return p;
  }

  async function pruneImages() {
    await use(async (s) => {
      const all = await s.entries();
      for (const key of pruneVictims(all.map((e) => ({ key: e.key, used: e.value?.used })), now())) await s.delete(key);
    }, undefined);
  }

  /** @returns {Promise<{count: number, bytes: number}>} */
  function imageCacheStats() {
    return use(async (s) => {
      const all = await s.entries();
      return { count: all.length, bytes: all.reduce((n, e) => n + (Number(e.value?.blob?.size) || 0), 0) };
    }, { count: 0, bytes: 0 });
  }

  async function clearImages() {
    pending.clear();
    await use((s) => s.clear(), undefined);
  }

  return { cachedImage, pruneImages, imageCacheStats, clearImages };
}

// ---- the browser's IndexedDB as the store ----

function done(req) {
  return new Promise((resolve, reject) => {
    req.onsuccess = () => resolve(req.result);
    req.onerror = () => reject(req.error);
  });
}

/** @returns {Promise<ImageStore|null>} */
function openIndexedDB() {
  const idb = globalThis.indexedDB;
  if (!idb) return Promise.resolve(null);
  const req = idb.open(CACHE_DB, CACHE_DB_VERSION);
  req.onupgradeneeded = () => {
    if (!req.result.objectStoreNames.contains(CACHE_STORE)) req.result.createObjectStore(CACHE_STORE);
  };
  return done(req).then((db) => {
    const tx = (mode) => db.transaction(CACHE_STORE, mode).objectStore(CACHE_STORE);
    return {
      get: (key) => done(tx('readonly').get(key)),
      put: (key, value) => done(tx('readwrite').put(value, key)).then(() => {}),
      delete: (key) => done(tx('readwrite').delete(key)).then(() => {}),
      clear: () => done(tx('readwrite').clear()).then(() => {}),
      entries: async () => {
        const store = tx('readonly');
        const [keys, values] = await Promise.all([done(store.getAllKeys()), done(store.getAll())]);
        return keys.map((key, i) => ({ key: String(key), value: values[i] }));
      },
    };
  });
}

let pageCache = null;
function page() {
  pageCache ??= createImageCache({
    openStore: openIndexedDB,
    fetch: (url) => fetch(url, { cache: 'no-store', credentials: 'omit' }),
    toURL: (blob) => URL.createObjectURL(blob),
  });
  return pageCache;
}

export const cachedImage = (key, address) => page().cachedImage(key, address);
export const pruneImages = () => page().pruneImages();
export const imageCacheStats = () => page().imageCacheStats();
export const clearImages = () => page().clearImages();
