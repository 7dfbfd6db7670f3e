// Identities: ECDSA P-256 signing keys (the user id is derived from them) and
// ECDH P-256 keys for direct messages, kept in local storage and exported as
// key files. Only WebCrypto and the injected preferences are used, so this
// module runs in Node as well as in the page.
import { KEYS } from './settings.js';
import { concatBytes, firstChars, fromBase64, hex, utf8 } from './util.js';

const subtle = () => globalThis.crypto.subtle;
export const ECDSA = { name: 'ECDSA', namedCurve: 'P-256' };
export const ECDH = { name: 'ECDH', namedCurve: 'P-256' };
export const SIGN = { name: 'ECDSA', hash: 'SHA-256' };

export const HELLO_LABEL = 'pelmar-hello-v1\n';
export const DH_LABEL = 'pelmar-dh-v1\n';
const KEY_CHECK = 'pelmar-key-check';
const MAX_AVATAR = 300000;

export const TEXTS = {
  notKeyFile: 'Это не файл ключа PELMAR',
  noKey: 'В файле нет ключа',
  mismatch: 'Ключи в файле не подходят друг к другу',
  unreadable: 'Не удалось прочитать файл ключа',
  exists: (label) => `Эта личность уже есть: «${label}»`,
  added: (label) => `Личность «${label}» добавлена`,
  defaultLabel: 'Личность',
  firstLabel: 'Основная',
  freshLabel: 'Новая личность',
};

/**
 * The short fingerprint of a person's key: the first 16 hex digits of the
 * user id (a hash of the public key) in groups of four.
 * @param {string} uid
 */
export function shortFingerprint(uid) {
  const digits = String(uid || '').toLowerCase().replace(/[^0-9a-f]/g, '').slice(0, 16);
  return digits.match(/.{1,4}/g)?.join(' ') || '';
}

/**
 * What tells identities apart in lists and notices: the default name and the
 * key's short fingerprint.
 * @param {{nick?: string, uid?: string}} record
 */
export function identityCaption(record) {
  const fp = shortFingerprint(record.uid || '');
  return [record.nick, fp ? `ключ ${fp}` : ''].filter(Boolean).join(' · ');
}

/**
 * @typedef {object} IdentityRecord
 * @property {string} id
 * @property {string} label
 * @property {string} nick
 * @property {string} created
 * @property {string} uid
 * @property {JsonWebKey} privateJwk
 * @property {JsonWebKey} publicJwk
 * @property {JsonWebKey} [privateDhJwk]
 * @property {JsonWebKey} [publicDhJwk]
 * @property {string} avatar
 *
 * @typedef {object} ActiveIdentity
 * @property {IdentityRecord} record
 * @property {string} uid
 * @property {CryptoKey} signKey
 * @property {Uint8Array} publicKey   SPKI DER of the signing key
 * @property {CryptoKey} dhPrivate
 * @property {Uint8Array} dhKey       SPKI DER of the key-agreement key
 * @property {Uint8Array} dhSig       its signature
 * @property {string} avatarVersion
 */

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

/** The user id: the first 16 bytes of SHA-256 over the SPKI DER, in hex. */
export async function uidOf(spki) {
  const digest = new Uint8Array(await subtle().digest('SHA-256', spki));
  return hex(digest.subarray(0, 16));
}

/** ECDSA P-256 over SHA-256 in the raw 64-byte r‖s form (WebCrypto's own). */
export async function sign(privateKey, bytes) {
  return new Uint8Array(await subtle().sign(SIGN, privateKey, bytes));
}

/** The hello signature over the label and the challenge nonce. */
export function signHello(active, nonce) {
  return sign(active.signKey, concatBytes(utf8(HELLO_LABEL), nonce));
}

/** The version of a picture: the first 6 bytes of SHA-256 of its bytes. */
export async function pictureVersion(bytes) {
  const digest = new Uint8Array(await subtle().digest('SHA-256', bytes));
  return hex(digest.subarray(0, 6));
}

/** Bytes of a base64 data URL, or null. */
export function dataURLBytes(url) {
  const m = /^data:[^,]*;base64,(.*)$/s.exec(String(url || ''));
  return m ? fromBase64(m[1]) : null;
}

const keepAvatar = (v) => (typeof v === 'string' && v.startsWith('data:image/') && v.length < MAX_AVATAR ? v : '');

async function generatePair(alg, usages) {
  const pair = await subtle().generateKey(alg, true, usages);
  return {
    privateJwk: await subtle().exportKey('jwk', pair.privateKey),
    publicJwk: await subtle().exportKey('jwk', pair.publicKey),
  };
}

export const newSigningPair = () => generatePair(ECDSA, ['sign', 'verify']);
export const newDhPair = () => generatePair(ECDH, ['deriveBits', 'deriveKey']);

/**
 * Checks and imports the keys of a record or key file. The DH pair is
 * imported when both halves are present, else made anew.
 * @param {any} obj
 */
export async function importKeys(obj) {
  if (!isObject(obj) || (obj.format !== 'pelmar-identity' && !obj.privateJwk)) throw new Error(TEXTS.notKeyFile);
  if (!isObject(obj.privateJwk) || !isObject(obj.publicJwk)) throw new Error(TEXTS.noKey);
  let signKey;
  let verifyKey;
  try {
    signKey = await subtle().importKey('jwk', obj.privateJwk, ECDSA, true, ['sign']);
    verifyKey = await subtle().importKey('jwk', obj.publicJwk, ECDSA, true, ['verify']);
    const check = utf8(KEY_CHECK);
    const sig = await sign(signKey, check);
    if (!(await subtle().verify(SIGN, verifyKey, sig, check))) throw new Error('mismatch');
  } catch {
    throw new Error(TEXTS.mismatch);
  }
  let dh = null;
  if (isObject(obj.privateDhJwk) && isObject(obj.publicDhJwk)) {
    try {
      dh = {
        privateJwk: obj.privateDhJwk,
        publicJwk: obj.publicDhJwk,
        privateKey: await subtle().importKey('jwk', obj.privateDhJwk, ECDH, true, ['deriveBits', 'deriveKey']),
        publicKey: await subtle().importKey('jwk', obj.publicDhJwk, ECDH, true, []),
        fresh: false,
      };
    } catch {
      dh = null;
    }
  }
  if (!dh) {
    const made = await newDhPair();
    dh = {
      ...made,
      privateKey: await subtle().importKey('jwk', made.privateJwk, ECDH, true, ['deriveBits', 'deriveKey']),
      publicKey: await subtle().importKey('jwk', made.publicJwk, ECDH, true, []),
      fresh: true,
    };
  }
  const publicKey = new Uint8Array(await subtle().exportKey('spki', verifyKey));
  return {
    signKey,
    publicKey,
    uid: await uidOf(publicKey),
    dh,
    avatar: keepAvatar(obj.avatar),
  };
}

/**
 * Imports a record's keys and derives everything a connection needs. When the
 * record had no DH keys, the fresh ones are written into it.
 * @param {IdentityRecord} record
 * @returns {Promise<ActiveIdentity>}
 */
export async function activateRecord(record) {
  const k = await importKeys(record);
  if (k.dh.fresh) {
    record.privateDhJwk = k.dh.privateJwk;
    record.publicDhJwk = k.dh.publicJwk;
  }
  record.uid = k.uid;
  const dhKey = new Uint8Array(await subtle().exportKey('spki', k.dh.publicKey));
  const dhSig = await sign(k.signKey, concatBytes(utf8(DH_LABEL), dhKey));
  const bytes = dataURLBytes(record.avatar);
  return {
    record,
    uid: k.uid,
    signKey: k.signKey,
    publicKey: k.publicKey,
    dhPrivate: k.dh.privateKey,
    dhKey,
    dhSig,
    avatarVersion: bytes ? await pictureVersion(bytes) : '',
  };
}

export function newIdentityId() {
  return 'i-' + globalThis.crypto.randomUUID().slice(0, 8);
}

/**
 * A new identity record with fresh keys.
 * @returns {Promise<IdentityRecord>}
 */
export async function createRecord(label, nick) {
  const s = await newSigningPair();
  const d = await newDhPair();
  const record = {
    id: newIdentityId(),
    label: firstChars(String(label || '').trim(), 40) || TEXTS.defaultLabel,
    nick: firstChars(String(nick || '').trim(), 32),
    created: new Date().toISOString(),
    uid: '',
    privateJwk: s.privateJwk,
    publicJwk: s.publicJwk,
    privateDhJwk: d.privateJwk,
    publicDhJwk: d.publicJwk,
    avatar: '',
  };
  const pub = await subtle().importKey('jwk', s.publicJwk, ECDSA, true, ['verify']);
  record.uid = await uidOf(new Uint8Array(await subtle().exportKey('spki', pub)));
  return record;
}

/** The key file of one identity: JSON with two-space indentation. */
export function keyFileText(record) {
  const file = {
    format: 'pelmar-identity',
    version: 2,
    label: record.label,
    nick: record.nick,
    created: record.created,
    privateJwk: record.privateJwk,
    publicJwk: record.publicJwk,
    privateDhJwk: record.privateDhJwk,
    publicDhJwk: record.publicDhJwk,
  };
  if (record.avatar) file.avatar = record.avatar;
  return JSON.stringify(file, null, 2);
}

/** "pelmar-" + the label made safe and cut to 30 + "-" + 8 digits of the uid + ".json". */
export function keyFileName(record) {
  const safe = String(record.label || '').replace(/[^\p{L}\p{N}_-]+/gu, '-');
  return `pelmar-${firstChars(safe, 30)}-${String(record.uid || '').slice(0, 8)}.json`;
}

/**
 * The identities of this browser: a list of records, one active.
 */
export class Identities {
  /** @param {ReturnType<import('./settings.js').createPrefs>} prefs */
  constructor(prefs) {
    this.prefs = prefs;
    /** @type {IdentityRecord[]} */
    this.list = [];
    this.activeId = '';
    /** @type {ActiveIdentity|null} */
    this.active = null;
    /** Called after every activation (direct messages forget peer keys). */
    this.onActivate = () => {};
  }

  save() {
    this.prefs.set(KEYS.identities, { active: this.activeId, list: this.list });
  }

  /** Reads the stored list, migrating the old single key, and activates one. */
  async load() {
    const stored = this.prefs.get(KEYS.identities);
    this.list = isObject(stored) && Array.isArray(stored.list) ? stored.list.filter(isObject) : [];
    this.activeId = isObject(stored) && typeof stored.active === 'string' ? stored.active : '';
    if (!this.list.length) {
      const nick = String(this.prefs.get(KEYS.nickname, '') || '');
      let record = null;
      const old = this.prefs.get(KEYS.oldIdentity);
      if (old) {
        try {
          const k = await importKeys(old);
          record = {
            id: newIdentityId(),
            label: TEXTS.firstLabel,
            nick,
            created: typeof old.created === 'string' ? old.created : new Date().toISOString(),
            uid: k.uid,
            privateJwk: old.privateJwk,
            publicJwk: old.publicJwk,
            privateDhJwk: k.dh.privateJwk,
            publicDhJwk: k.dh.publicJwk,
            avatar: k.avatar,
          };
        } catch {
          record = null;
        }
      }
      record ??= await createRecord(TEXTS.firstLabel, nick);
      record.label = TEXTS.firstLabel;
      this.list = [record];
      this.activeId = record.id;
      this.save();
      this.prefs.remove(KEYS.oldIdentity);
    }
    const first = this.list.find((r) => r.id === this.activeId) || this.list[0];
    try {
      await this.activate(first.id);
    } catch {
      const record = await createRecord(TEXTS.freshLabel, first.nick || '');
      this.list.push(record);
      await this.activate(record.id);
    }
    return this.active;
  }

  get(id) {
    return this.list.find((r) => r.id === id) || null;
  }

  async activate(id) {
    const record = this.get(id);
    if (!record) throw new Error(TEXTS.noKey);
    const active = await activateRecord(record);
    this.active = active;
    this.activeId = id;
    this.save();
    this.onActivate(active);
    return active;
  }

  async create(label, nick) {
    const record = await createRecord(label, nick);
    this.list.push(record);
    await this.activate(record.id);
    return record;
  }

  /**
   * Adds the identity of a key file. Returns the record and whether it was
   * already there (then nothing is added).
   * @param {string} text
   * @param {string} fileName
   */
  async importFile(text, fileName = '') {
    let obj;
    try {
      obj = JSON.parse(text);
    } catch {
      throw new Error(TEXTS.unreadable);
    }
    const k = await importKeys(obj);
    const existing = this.list.find((r) => r.uid === k.uid);
    if (existing) return { record: existing, existed: true };
    const label =
      firstChars(String(typeof obj.label === 'string' && obj.label.trim() ? obj.label : fileName.replace(/\.json$/i, '')).trim(), 40) ||
      TEXTS.defaultLabel;
    const record = {
      id: newIdentityId(),
      label,
      nick: firstChars(String(typeof obj.nick === 'string' ? obj.nick : '').trim(), 32),
      created: typeof obj.created === 'string' ? obj.created : new Date().toISOString(),
      uid: k.uid,
      privateJwk: obj.privateJwk,
      publicJwk: obj.publicJwk,
      privateDhJwk: k.dh.privateJwk,
      publicDhJwk: k.dh.publicJwk,
      avatar: k.avatar,
    };
    this.list.push(record);
    this.save();
    return { record, existed: false };
  }

  /** Removes one identity (never the last); activates the first if it was active. */
  async remove(id) {
    if (this.list.length < 2) return;
    this.list = this.list.filter((r) => r.id !== id);
    if (this.activeId === id) await this.activate(this.list[0].id);
    else this.save();
  }

  update(id, fields) {
    const r = this.get(id);
    if (!r) return;
    if (fields.label !== undefined) r.label = firstChars(String(fields.label).trim(), 40) || TEXTS.defaultLabel;
    if (fields.nick !== undefined) r.nick = firstChars(String(fields.nick).trim(), 32);
    if (fields.avatar !== undefined) r.avatar = keepAvatar(fields.avatar);
    this.save();
  }
}
