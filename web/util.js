// Small helpers without DOM: bytes and base64, identifiers, text checks.

/** @param {Uint8Array|ArrayBuffer} bytes */
export function toBase64(bytes) {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  let s = '';
  for (let i = 0; i < b.length; i += 0x8000) s += String.fromCharCode(...b.subarray(i, i + 0x8000));
  return btoa(s);
}

/** Standard base64 with padding; returns null for text that is not base64. */
export function fromBase64(text) {
  if (typeof text !== 'string') return null;
  try {
    const s = atob(text);
    const out = new Uint8Array(s.length);
    for (let i = 0; i < s.length; i++) out[i] = s.charCodeAt(i);
    return out;
  } catch {
    return null;
  }
}

/** @param {Uint8Array|ArrayBuffer} bytes */
export function hex(bytes) {
  const b = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes);
  return Array.from(b, (x) => x.toString(16).padStart(2, '0')).join('');
}

/** Concatenates byte arrays. */
export function concatBytes(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

export const utf8 = (text) => new TextEncoder().encode(text);

export function uuid() {
  return crypto.randomUUID();
}

/** Number of characters (code points), not UTF-16 units. */
export function charCount(text) {
  let n = 0;
  for (const _ of text) n++;
  return n;
}

/** The first `max` characters (code points) of a text. */
export function firstChars(text, max) {
  let out = '';
  let n = 0;
  for (const c of text) {
    if (n++ >= max) break;
    out += c;
  }
  return out;
}

// U+0000–U+001F and U+007F, the characters a name may not hold.
const CONTROL = /[\u0000-\u001f\u007f]/;

export const NAME_HINT = 'Введите имя от 1 до 32 символов';

/**
 * A display name as the client checks it before connecting: trimmed, 1 to
 * `max` characters, no control characters. Returns the trimmed name or null.
 */
export function cleanName(text, max = 32) {
  const t = String(text ?? '').trim();
  const n = charCount(t);
  if (n < 1 || n > max || CONTROL.test(t)) return null;
  return t;
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Compares dotted version texts numerically: -1, 0 or 1. */
export function compareVersions(a, b) {
  const pa = String(a || '0').split('.').map((x) => parseInt(x, 10) || 0);
  const pb = String(b || '0').split('.').map((x) => parseInt(x, 10) || 0);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const d = (pa[i] || 0) - (pb[i] || 0);
    if (d) return d < 0 ? -1 : 1;
  }
  return 0;
}
