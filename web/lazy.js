// Parts of the client that load on first use. A part is imported and mounted
// once (again after a failed import); until it is there, stand-ins take the
// server messages it handles, load it and hand it each such message, so the
// message that first needs a part is never lost.

/**
 * @template T
 * @param {() => Promise<T>} start  imports and mounts the part; resolves to what its callers use
 * @param {(e: Error) => void} onError  told of a failed import (the next use tries again)
 */
export function lazyPart(start, onError) {
  let ready = null;
  const part = {
    loaded: false,
    /** What `start` resolved to, once loaded. */
    current: /** @type {T|undefined} */ (undefined),
    /** @returns {Promise<T|undefined>} undefined when the import failed */
    load() {
      ready ??= start().then(
        (v) => {
          part.current = v;
          part.loaded = true;
          return v;
        },
        (e) => {
          ready = null;
          onError(e);
          return undefined;
        },
      );
      return ready;
    },
    /**
     * Runs `fn` with the part once it is loaded; nothing when it failed to load.
     * @param {(p: T) => any} fn
     */
    use(fn) {
      return part.load().then((p) => (part.loaded ? fn(/** @type {T} */ (p)) : undefined));
    },
  };
  return part;
}

/**
 * Stands in for a part's message handlers until it is loaded: a message of
 * one of `types` loads it and is then handed to the handlers the part
 * registered in `hooks` while loading.
 * @param {Record<string, Function[]>} hooks  the app's hooks (see app.js)
 * @param {string[]} types
 * @param {ReturnType<typeof lazyPart>} part
 */
export function forwardMessages(hooks, types, part) {
  for (const type of types) {
    (hooks[type] ??= []).push((msg) => {
      if (part.loaded) return;
      const before = new Set(hooks[type]);
      part.use(() => {
        for (const fn of hooks[type] || []) if (!before.has(fn)) fn(msg);
      });
    });
  }
}
