// Stored preferences: the keys in local storage, the settings record with its
// defaults and the migration of old records, per-person choices. Storage is
// passed in, so this module runs without a browser.

export const KEYS = {
  settings: 'pelmar.settings',
  identities: 'pelmar.identities',
  oldIdentity: 'pelmar.identity',
  nickname: 'pelmar.nickname',
  server: 'pelmar.server',
  favorites: 'pelmar.favorites',
  serverList: 'pelmar.serverList',
  people: 'pelmar.people',
  collapsed: 'pelmar.collapsed',
  adminTab: 'pelmar.adminTab',
  shareAudio: 'pelmar.shareAudio',
  video: 'pelmar.video',
};

export const UI_SCALES = [0.8, 0.9, 1, 1.1, 1.25, 1.5, 1.75, 2];
export const TEXT_SCALES = [0.85, 1, 1.15, 1.3, 1.5, 1.75];

/** The address of the public server directory's list (a client setting). */
export const DIRECTORY_URL = 'https://directory.pelmar.chat/api/servers';

/**
 * @typedef {object} Hotkey
 * @property {string} id
 * @property {string} action
 * @property {string} code
 *
 * @typedef {object} Settings
 * @property {'vad'|'ptt'|'open'} mode
 * @property {number} vad
 * @property {number} pttDelay
 * @property {string} inputId
 * @property {string} outputId
 * @property {boolean} echo
 * @property {'rnnoise'|'gtcrn'|'browser'|'off'} noise
 * @property {boolean} agc
 * @property {'dark'|'light'|'system'} theme
 * @property {'standard'|'minimal'} layout
 * @property {boolean} closeToTray
 * @property {Hotkey[]} hotkeys
 * @property {boolean} linkPreviews
 * @property {number} uiScale
 * @property {number} textScale
 * @property {number} treeExtra
 * @property {{enabled: boolean, mute: boolean, ptt: boolean, people: boolean, self: boolean, server: boolean, message: boolean, volume: number}} sounds
 * @property {{dm: boolean, mention: boolean, all: boolean}} notify
 * @property {string} directory
 */

const pttBinding = (code = 'ControlRight') => ({ id: 'h-ptt', action: 'ptt', code });

/** @returns {Settings} */
export function defaultSettings() {
  return {
    mode: 'vad',
    vad: 42,
    pttDelay: 200,
    inputId: '',
    outputId: '',
    echo: true,
    noise: 'rnnoise',
    agc: true,
    theme: 'dark',
    layout: 'standard',
    closeToTray: true,
    hotkeys: [pttBinding()],
    linkPreviews: true,
    uiScale: 1,
    textScale: 1,
    treeExtra: 0,
    sounds: { enabled: true, mute: true, ptt: true, people: true, self: true, server: true, message: false, volume: 50 },
    notify: { dm: true, mention: true, all: false },
    directory: DIRECTORY_URL,
  };
}

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

/**
 * Merges a stored record over the defaults (nested `sounds` and `notify`
 * field by field) and upgrades records of older versions.
 * @param {unknown} stored
 * @returns {Settings}
 */
export function settingsFrom(stored) {
  const s = defaultSettings();
  if (!isObject(stored)) return s;
  const old = /** @type {Record<string, any>} */ ({ ...stored });
  if (typeof old.noise === 'boolean') old.noise = old.noise ? 'rnnoise' : 'off';
  if (!Array.isArray(old.hotkeys)) old.hotkeys = [pttBinding(typeof old.pttKey === 'string' && old.pttKey ? old.pttKey : undefined)];
  delete old.pttKey;
  const { sounds, notify, ...rest } = old;
  Object.assign(s, rest);
  if (isObject(sounds)) Object.assign(s.sounds, sounds);
  if (isObject(notify)) Object.assign(s.notify, notify);
  if (!UI_SCALES.includes(s.uiScale)) s.uiScale = 1;
  if (!TEXT_SCALES.includes(s.textScale)) s.textScale = 1;
  return s;
}

/** One step of the interface scale through its list: +1, -1, or 0 to reset. */
export function stepScale(current, direction) {
  if (direction === 0) return 1;
  const i = Math.max(0, UI_SCALES.indexOf(current));
  return UI_SCALES[Math.min(UI_SCALES.length - 1, Math.max(0, i + direction))];
}

/**
 * Reading and writing JSON values under the "pelmar." keys. A value that
 * cannot be read counts as absent; storage errors are ignored.
 * @param {Storage|undefined} storage
 */
export function createPrefs(storage) {
  return {
    get(key, fallback = null) {
      try {
        const raw = storage?.getItem(key);
        if (raw == null) return fallback;
        return JSON.parse(raw);
      } catch {
        return fallback;
      }
    },
    set(key, value) {
      try {
        storage?.setItem(key, JSON.stringify(value));
      } catch {
        // full or forbidden storage: the preference lives for this page only
      }
    },
    remove(key) {
      try {
        storage?.removeItem(key);
      } catch {
        // as above
      }
    },
  };
}

/**
 * @typedef {object} PersonChoice
 * @property {number} [volume]        0..200 percent
 * @property {number} [screenVolume]  0..200 percent
 * @property {boolean} [muted]
 * @property {string} [alias]
 */

const PERSON_DEFAULTS = { volume: 100, screenVolume: 100, muted: false, alias: '' };

/**
 * Sets one field of a person's choices; entries equal to the default are
 * removed, and so is a person left without entries.
 * @param {Record<string, PersonChoice>} people
 * @param {string} uid
 * @param {keyof PersonChoice} field
 * @param {unknown} value
 */
export function setPersonChoice(people, uid, field, value) {
  const next = { ...people };
  const entry = { ...(next[uid] || {}) };
  if (value === PERSON_DEFAULTS[field] || value === undefined || value === null) delete entry[field];
  else entry[field] = value;
  if (Object.keys(entry).length) next[uid] = entry;
  else delete next[uid];
  return next;
}
