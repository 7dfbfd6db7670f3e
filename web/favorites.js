// The favourite servers and the public list without DOM: the stored list,
// adding, editing and removing by origin, status lines, and the search.
import { firstChars } from './util.js';

/**
 * @typedef {object} Favorite
 * @property {string} origin
 * @property {string} nick
 * @property {string} name
 * @property {string} label
 * @property {string} identityId
 * @property {string} avatar
 * @property {string} status
 */

export const TEXTS = {
  exists: 'Этот сервер уже в избранном',
  noAnswer: 'нет ответа',
  withPassword: 'с паролем · ',
  status: (users, max, ms) => `${users}/${max} · ${ms} мс`,
};

export const LABEL_MAX = 48;

/**
 * The stored favourites, dropping entries without an origin.
 * @returns {Favorite[]}
 */
export function favoritesFrom(stored) {
  return Array.isArray(stored) ? stored.filter((f) => f && typeof f.origin === 'string') : [];
}

/**
 * A list with a new favourite at the end, or the error text when the origin
 * is already there.
 * @param {Favorite[]} list
 * @returns {{list: Favorite[]} | {error: string}}
 */
export function withFavorite(list, { origin, nick = '', identityId = '' }) {
  if (list.some((f) => f.origin === origin)) return { error: TEXTS.exists };
  return { list: [...list, { origin, nick: nick.trim(), name: '', label: '', identityId, avatar: '', status: '' }] };
}

/**
 * A list with one favourite's label and origin changed; a new origin forgets
 * what was learnt from the old one.
 * @param {Favorite[]} list
 * @returns {{list: Favorite[]} | {error: string}}
 */
export function withEdited(list, origin, { label, newOrigin }) {
  if (newOrigin !== origin && list.some((x) => x.origin === newOrigin)) return { error: TEXTS.exists };
  return {
    list: list.map((f) => {
      if (f.origin !== origin) return f;
      const next = { ...f, label: firstChars(String(label).trim(), LABEL_MAX) };
      return f.origin === newOrigin ? next : { ...next, origin: newOrigin, status: '', name: '', avatar: '' };
    }),
  };
}

/** The host (and port) of an origin, or the text itself when it does not parse. */
export function hostOf(origin) {
  try {
    return new URL(origin).host;
  } catch {
    return origin;
  }
}

/** The title of a favourite: its own label, else the server's name, else its host. */
export function favoriteTitle(f) {
  return f.label || f.name || hostOf(f.origin);
}

/**
 * The status line of a favourite from its information answer (null for no
 * answer) and the time it took.
 */
export function statusLine(info, ms) {
  if (!info) return TEXTS.noAnswer;
  return (info.password ? TEXTS.withPassword : '') + TEXTS.status(info.users ?? 0, info.maxUsers ?? 0, Math.round(ms));
}

const str = (v) => (typeof v === 'string' ? v : '');

/** The public list's entries whose name, description or address contain the query. */
export function searchDirectory(servers, query) {
  const q = String(query || '').trim().toLocaleLowerCase('ru');
  return (servers || []).filter((s) => !q || [s.name, s.description, s.address].some((v) => str(v).toLocaleLowerCase('ru').includes(q)));
}
