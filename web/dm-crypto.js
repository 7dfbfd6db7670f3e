// End-to-end encryption of direct messages, on WebCrypto only and without
// DOM, so that Node runs it as the page does. A conversation's key comes
// from the two long-term key-agreement keys (ECDH P-256, then HKDF-SHA-256),
// so both people read the whole history from any device holding the
// identity. A peer's key-agreement key is used only when the peer's signing
// key, whose hash is the user id, signed it: a server that swaps keys is
// caught here. Failures are values ({ ok: false, error }), never exceptions.
import { DH_LABEL, ECDH, ECDSA, SIGN } from './identity.js';
import { charCount, concatBytes, fromBase64, hex, toBase64, utf8 } from './util.js';

const subtle = () => globalThis.crypto.subtle;

export const SALT_LABEL = 'pelmar-dm-v1:';
export const INFO = 'pelmar-dm';
export const SAFETY_LABEL = 'pelmar-safety:';
export const MAX_TEXT = 4000;
/** Pictures below this size are decrypted as soon as they are shown. */
export const AUTO_PICTURE_BYTES = 8 * 1024 * 1024;
export const OCTET_STREAM = 'application/octet-stream';
/** The name every encrypted upload carries: the server never learns the real one. */
export const ENCRYPTED_NAME = 'encrypted.bin';

export const TEXTS = {
  foreignKey: 'Сервер прислал чужой ключ — переписка остановлена',
  unsigned: 'Ключ шифрования собеседника не подписан его ключом',
  badKey: 'Ключ шифрования собеседника повреждён',
  undecryptable: 'Не удалось расшифровать: сообщение повреждено или ключ изменился',
  fileGone: 'Файл больше недоступен на сервере',
  fileDamaged: 'Файл повреждён: расшифровать не удалось',
  tooLong: 'Сообщение — до 4000 символов',
  safetyNote:
    'Сравните этот код с собеседником — голосом или лично. У вас обоих он должен быть одинаковым. Если совпадает, сервер не подменял ключи и не может читать вашу переписку.',
};

/**
 * @typedef {object} OwnKeys  the parts of the active identity used here
 * @property {string} uid
 * @property {Uint8Array} publicKey   SPKI DER of the signing key
 * @property {CryptoKey} dhPrivate
 *
 * @typedef {object} PublishedKeys  "keys" of a "user_keys" reply
 * @property {string} publicKey  base64 SPKI DER of the signing key
 * @property {string} dhKey      base64 SPKI DER of the key-agreement key
 * @property {string} dhSig      base64 raw r‖s signature
 *
 * @typedef {{ ok: true, key: CryptoKey, spki: Uint8Array } | { ok: false, error: string }} PeerKey
 *
 * @typedef {object} FileDescriptor  travels only inside an encrypted message
 * @property {string} id
 * @property {string} name
 * @property {string} mime
 * @property {number} size    plaintext bytes
 * @property {string} key     base64 of 32 bytes
 * @property {string} iv      base64 of 12 bytes
 * @property {number} width
 * @property {number} height
 *
 * @typedef {object} DirectMessage  as the server stores and sends it
 * @property {string} id
 * @property {string} from
 * @property {string} to
 * @property {string} iv
 * @property {string} body
 * @property {string} at
 *
 * @typedef {object} OpenedMessage
 * @property {string} id
 * @property {string} from
 * @property {string} to
 * @property {string} at
 * @property {string} text
 * @property {FileDescriptor|null} file
 * @property {boolean} failed   could not be decrypted
 */

const sha256 = async (bytes) => new Uint8Array(await subtle().digest('SHA-256', bytes));

/** HKDF salt of a conversation: SHA-256 of the label and the two user ids, sorted, joined by ":". */
export function conversationSalt(uidA, uidB) {
  return sha256(utf8(SALT_LABEL + [uidA, uidB].sort().join(':')));
}

/** The additional data that binds a message to its direction. */
export function additionalData(from, to) {
  return utf8(`${from}>${to}`);
}

/**
 * Checks a peer's published keys against the user id asked for: the signing
 * key must hash to it and must have signed the key-agreement key.
 * @param {string} uid
 * @param {PublishedKeys} keys
 * @returns {Promise<{ ok: true, spki: Uint8Array, dhKey: Uint8Array } | { ok: false, error: string }>}
 */
export async function checkPeerKeys(uid, keys) {
  const spki = fromBase64(keys?.publicKey);
  const dhKey = fromBase64(keys?.dhKey);
  const dhSig = fromBase64(keys?.dhSig);
  if (!spki || !spki.length) return { ok: false, error: TEXTS.foreignKey };
  if (hex((await sha256(spki)).subarray(0, 16)) !== String(uid).toLowerCase()) return { ok: false, error: TEXTS.foreignKey };
  if (!dhKey || !dhSig || dhSig.length !== 64) return { ok: false, error: TEXTS.unsigned };
  let verified = false;
  try {
    const verifyKey = await subtle().importKey('spki', spki, ECDSA, false, ['verify']);
    verified = await subtle().verify(SIGN, verifyKey, dhSig, concatBytes(utf8(DH_LABEL), dhKey));
  } catch {
    verified = false;
  }
  if (!verified) return { ok: false, error: TEXTS.unsigned };
  return { ok: true, spki, dhKey };
}

/**
 * The AES-256-GCM key of the conversation between the own identity and a
 * peer: ECDH, then HKDF-SHA-256 with the conversation's salt. Both sides
 * derive the same key.
 * @param {CryptoKey} ownDhPrivate
 * @param {Uint8Array} peerDhKey  SPKI DER
 * @param {string} ownUid
 * @param {string} peerUid
 * @returns {Promise<CryptoKey>}
 */
export async function conversationKey(ownDhPrivate, peerDhKey, ownUid, peerUid) {
  const peer = await subtle().importKey('spki', peerDhKey, ECDH, false, []);
  const secret = await subtle().deriveBits({ name: 'ECDH', public: peer }, ownDhPrivate, 256);
  const hkdf = await subtle().importKey('raw', secret, 'HKDF', false, ['deriveKey']);
  return subtle().deriveKey(
    { name: 'HKDF', hash: 'SHA-256', salt: await conversationSalt(ownUid, peerUid), info: utf8(INFO) },
    hkdf,
    { name: 'AES-GCM', length: 256 },
    false,
    ['encrypt', 'decrypt'],
  );
}

/**
 * Checks published keys and derives the conversation key from them.
 * @param {OwnKeys} own
 * @param {string} peerUid
 * @param {PublishedKeys} keys
 * @returns {Promise<PeerKey>}
 */
export async function peerKeyFrom(own, peerUid, keys) {
  const checked = await checkPeerKeys(peerUid, keys);
  if (!checked.ok) return checked;
  try {
    return { ok: true, key: await conversationKey(own.dhPrivate, checked.dhKey, own.uid, String(peerUid).toLowerCase()), spki: checked.spki };
  } catch {
    return { ok: false, error: TEXTS.badKey };
  }
}

/**
 * Peer keys by user id, each looked up once: a lookup is stored while it
 * runs, so concurrent callers share one "user_keys" request; a failed one is
 * dropped so that the next call tries again. `clear` forgets everything (a
 * new welcome, another identity).
 */
export class PeerKeys {
  /**
   * @param {{ fetchKeys: (uid: string) => Promise<PublishedKeys>, own: () => OwnKeys|null }} env
   *   fetchKeys rejects with the server's error text
   */
  constructor(env) {
    this.env = env;
    /** @type {Map<string, Promise<PeerKey>>} */
    this.map = new Map();
  }

  /** @param {string} uid @returns {Promise<PeerKey>} */
  get(uid) {
    const id = String(uid).toLowerCase();
    const known = this.map.get(id);
    if (known) return known;
    const lookup = this.lookup(id);
    this.map.set(id, lookup);
    lookup.then((r) => {
      if (!r.ok && this.map.get(id) === lookup) this.map.delete(id);
    });
    return lookup;
  }

  async lookup(uid) {
    const own = this.env.own();
    if (!own) return { ok: false, error: TEXTS.undecryptable };
    let keys;
    try {
      keys = await this.env.fetchKeys(uid);
    } catch (e) {
      return { ok: false, error: String(e?.message || TEXTS.undecryptable) };
    }
    return peerKeyFrom(own, uid, keys);
  }

  clear() {
    this.map = new Map();
  }
}

/**
 * The plaintext of a message: {"t": text}, with "f" when a file goes along.
 * @param {string} text
 * @param {FileDescriptor|null} [file]
 */
export function plaintextOf(text, file = null) {
  return JSON.stringify(file ? { t: text, f: file } : { t: text });
}

/**
 * Reads a decrypted plaintext. "f" counts only as an object whose "id" is a
 * text; its other fields are normalised.
 * @returns {{ text: string, file: FileDescriptor|null } | null}
 */
export function parsePlaintext(json) {
  let v;
  try {
    v = JSON.parse(json);
  } catch {
    return null;
  }
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  return { text: typeof v.t === 'string' ? v.t : '', file: parseDescriptor(v.f) };
}

const count = (v) => (typeof v === 'number' && Number.isFinite(v) && v > 0 ? Math.floor(v) : 0);
const str = (v) => (typeof v === 'string' ? v : '');

/** @returns {FileDescriptor|null} */
export function parseDescriptor(f) {
  if (!f || typeof f !== 'object' || Array.isArray(f) || typeof f.id !== 'string') return null;
  return {
    id: f.id,
    name: str(f.name) || 'файл',
    mime: str(f.mime) || OCTET_STREAM,
    size: count(f.size),
    key: str(f.key),
    iv: str(f.iv),
    width: count(f.width),
    height: count(f.height),
  };
}

/**
 * The descriptor of an uploaded encrypted file: its own name and type, the
 * plaintext size, the key and nonce, and a picture's size (else zeros).
 * @returns {FileDescriptor}
 */
export function fileDescriptor({ id, name, mime, size, width = 0, height = 0 }, { key, iv }) {
  return { id, name: name || 'файл', mime: mime || OCTET_STREAM, size, key, iv, width, height };
}

/**
 * Encrypts a message for a recipient: a fresh 12-byte nonce, the sender and
 * recipient bound in as additional data.
 * @returns {Promise<{ ok: true, iv: string, body: string } | { ok: false, error: string }>}
 */
export async function encryptMessage(key, from, to, text, file = null) {
  if (charCount(text) > MAX_TEXT) return { ok: false, error: TEXTS.tooLong };
  const iv = globalThis.crypto.getRandomValues(new Uint8Array(12));
  const body = await subtle().encrypt({ name: 'AES-GCM', iv, additionalData: additionalData(from, to), tagLength: 128 }, key, utf8(plaintextOf(text, file)));
  return { ok: true, iv: toBase64(iv), body: toBase64(body) };
}

/**
 * Decrypts a stored message with the conversation key, the additional data
 * taken in the stored order.
 * @param {CryptoKey} key
 * @param {DirectMessage} dm
 * @returns {Promise<{ ok: true, text: string, file: FileDescriptor|null } | { ok: false }>}
 */
export async function decryptMessage(key, dm) {
  const iv = fromBase64(dm.iv);
  const body = fromBase64(dm.body);
  if (!iv || iv.length !== 12 || !body || body.length < 16) return { ok: false };
  try {
    const plain = await subtle().decrypt({ name: 'AES-GCM', iv, additionalData: additionalData(dm.from, dm.to), tagLength: 128 }, key, body);
    const parsed = parsePlaintext(new TextDecoder('utf-8', { fatal: true }).decode(plain));
    return parsed ? { ok: true, ...parsed } : { ok: false };
  } catch {
    return { ok: false };
  }
}

/** The other person of a stored message, seen from the own user id. */
export function peerOf(dm, ownUid) {
  return dm.from === ownUid ? dm.to : dm.from;
}

/**
 * Opens a stored message: its peer's key, then the decryption. Any failure
 * gives an entry marked failed.
 * @param {PeerKeys} keys
 * @param {string} ownUid
 * @param {DirectMessage} dm
 * @returns {Promise<OpenedMessage>}
 */
export async function openMessage(keys, ownUid, dm) {
  const base = { id: str(dm.id), from: str(dm.from), to: str(dm.to), at: str(dm.at), text: '', file: null, failed: true };
  const peer = await keys.get(peerOf(base, ownUid));
  if (!peer.ok) return base;
  const r = await decryptMessage(peer.key, dm);
  return r.ok ? { ...base, text: r.text, file: r.file, failed: false } : base;
}

/**
 * Encrypts a file's bytes with a fresh key and nonce (no additional data).
 * @param {Uint8Array|ArrayBuffer} bytes
 */
export async function encryptFile(bytes) {
  const rawKey = globalThis.crypto.getRandomValues(new Uint8Array(32));
  const iv = globalThis.crypto.getRandomValues(new Uint8Array(12));
  const key = await subtle().importKey('raw', rawKey, 'AES-GCM', false, ['encrypt']);
  const ciphertext = new Uint8Array(await subtle().encrypt({ name: 'AES-GCM', iv, tagLength: 128 }, key, bytes));
  return { key: toBase64(rawKey), iv: toBase64(iv), ciphertext };
}

/**
 * Decrypts a downloaded file with its descriptor's key and nonce.
 * @param {Uint8Array|ArrayBuffer} ciphertext
 * @param {FileDescriptor} d
 * @returns {Promise<{ ok: true, bytes: Uint8Array } | { ok: false, error: string }>}
 */
export async function decryptFile(ciphertext, d) {
  const rawKey = fromBase64(d.key);
  const iv = fromBase64(d.iv);
  if (!rawKey || rawKey.length !== 32 || !iv || iv.length !== 12) return { ok: false, error: TEXTS.fileDamaged };
  try {
    const key = await subtle().importKey('raw', rawKey, 'AES-GCM', false, ['decrypt']);
    return { ok: true, bytes: new Uint8Array(await subtle().decrypt({ name: 'AES-GCM', iv, tagLength: 128 }, key, ciphertext)) };
  } catch {
    return { ok: false, error: TEXTS.fileDamaged };
  }
}

// The types a decrypted file may carry in the page: passive media only, so
// that a peer's file can never open as a document of this page's origin.
const PASSIVE = /^(image\/(png|jpeg|gif|webp|avif|bmp)|video\/[a-z0-9.+-]+|audio\/[a-z0-9.+-]+)$/;

/** The type given to a decrypted file's local copy. */
export function localType(mime) {
  const m = String(mime || '').toLowerCase();
  return PASSIVE.test(m) ? m : OCTET_STREAM;
}

/** How a decrypted file is shown: a picture, a video, a sound or a download. */
export function fileKind(mime) {
  const m = localType(mime);
  if (m.startsWith('image/')) return 'image';
  if (m.startsWith('video/')) return 'video';
  if (m.startsWith('audio/')) return 'audio';
  return 'file';
}

/** Whether a file is decrypted without a click: pictures below 8 MiB. */
export function opensAtOnce(d) {
  return fileKind(d.mime) === 'image' && d.size < AUTO_PICTURE_BYTES;
}

/**
 * The safety code of a conversation: SHA-256 over the label and both signing
 * keys in base64, sorted; six five-digit groups from bytes 0, 5, … 25.
 * @param {string} ownSpki  base64
 * @param {string} peerSpki  base64
 */
export async function safetyCode(ownSpki, peerSpki) {
  const [first, second] = [ownSpki, peerSpki].sort();
  const d = await sha256(utf8(`${SAFETY_LABEL}${first}:${second}`));
  const view = new DataView(d.buffer, d.byteOffset, d.byteLength);
  const groups = [];
  for (let i = 0; i <= 25; i += 5) groups.push(String(view.getUint32(i, false) % 100000).padStart(5, '0'));
  return groups.join(' ');
}
