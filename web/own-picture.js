// The own picture of the active identity: cut to a square, shrunk to 256×256
// WebP within 140 KiB, kept in the identity as a data URL and sent to each
// server the page connects to. The fitting rules are plain functions.
import { dataURLBytes, pictureVersion } from './identity.js';
import { sendFile, UPLOAD_TEXTS } from './upload.js';
import { compareVersions, toBase64 } from './util.js';

export const OWN_PICTURE_TEXTS = {
  shrinkFailed: 'Не удалось уменьшить картинку',
  refused: 'Сервер не принял аватарку',
};

export const AVATAR_SIDE = 256;
export const AVATAR_MAX_BYTES = 140 * 1024;
export const AVATAR_QUALITIES = [0.88, 0.78, 0.66, 0.5];
/** Servers before this version keep no pictures. */
export const FIRST_AVATAR_VERSION = '0.4.0';

/** The central square of a picture: where to cut and how big. */
export function squareCrop(width, height) {
  const side = Math.min(width, height);
  return { sx: Math.floor((width - side) / 2), sy: Math.floor((height - side) / 2), side };
}

/**
 * Encodes at falling qualities until the result is small enough.
 * @param {(quality: number) => Promise<Blob|null>} encode
 * @returns {Promise<{ok: true, blob: Blob, quality: number} | {ok: false, error: string}>}
 */
export async function encodeWithin(encode) {
  for (const quality of AVATAR_QUALITIES) {
    let blob = null;
    try {
      blob = await encode(quality);
    } catch {
      blob = null;
    }
    if (blob && blob.size > 0 && blob.size <= AVATAR_MAX_BYTES) return { ok: true, blob, quality };
  }
  return { ok: false, error: OWN_PICTURE_TEXTS.shrinkFailed };
}

/**
 * What a welcome asks for: send the own picture, remove the server's, or
 * nothing when both versions agree (or the server keeps no pictures).
 * @returns {'upload'|'remove'|'none'}
 */
export function syncAction(serverVersion, ownVersion, welcomeVersion) {
  if (compareVersions(welcomeVersion || '0.0.0', FIRST_AVATAR_VERSION) < 0) return 'none';
  if ((serverVersion || '') === (ownVersion || '')) return 'none';
  return ownVersion ? 'upload' : 'remove';
}

/**
 * Makes the own picture from a chosen file: a data URL, or an error text.
 * @param {Blob} file
 * @returns {Promise<{ok: true, dataURL: string} | {ok: false, error: string}>}
 */
export async function shrinkPicture(file) {
  let bitmap;
  try {
    bitmap = await createImageBitmap(file);
  } catch {
    return { ok: false, error: OWN_PICTURE_TEXTS.shrinkFailed };
  }
  const { sx, sy, side } = squareCrop(bitmap.width, bitmap.height);
  const canvas = document.createElement('canvas');
  canvas.width = AVATAR_SIDE;
  canvas.height = AVATAR_SIDE;
  const g = canvas.getContext('2d');
  if (!g || side <= 0) return { ok: false, error: OWN_PICTURE_TEXTS.shrinkFailed };
  g.imageSmoothingQuality = 'high';
  g.drawImage(bitmap, sx, sy, side, side, 0, 0, AVATAR_SIDE, AVATAR_SIDE);
  bitmap.close?.();
  const r = await encodeWithin((q) => new Promise((resolve) => canvas.toBlob(resolve, 'image/webp', q)));
  if (!r.ok) return r;
  const bytes = new Uint8Array(await r.blob.arrayBuffer());
  return { ok: true, dataURL: `data:${r.blob.type || 'image/webp'};base64,${toBase64(bytes)}` };
}

/**
 * Stores (or with "" removes) the own picture of the active identity and
 * sends it to the connected server.
 * @param {import('./app.js').App} app
 * @param {string} dataURL
 */
export async function setOwnPicture(app, dataURL) {
  const active = app.identities.active;
  if (!active) return;
  app.identities.update(active.record.id, { avatar: dataURL });
  const bytes = dataURLBytes(active.record.avatar);
  active.avatarVersion = bytes ? await pictureVersion(bytes) : '';
  app.refresh();
  // The welcome's version is kept current after every sync, so it says what the server holds.
  if (app.connected) return syncOwnPicture(app, app.welcome?.avatar || '');
  return { ok: true };
}

/**
 * Brings the server's copy of the own picture in line with the identity's.
 * @param {import('./app.js').App} app
 * @param {string} serverVersion   what the server holds ("avatar" of the welcome)
 */
export async function syncOwnPicture(app, serverVersion) {
  const active = app.identities.active;
  if (!active || !app.connected) return { ok: true };
  const action = syncAction(serverVersion, active.avatarVersion, app.welcome?.version);
  if (action === 'none') return { ok: true };
  const target = app.uploadTarget();
  const bytes = dataURLBytes(active.record.avatar);
  const type = /^data:([^;,]*)/.exec(active.record.avatar)?.[1] || 'image/webp';
  const r =
    action === 'upload' && bytes
      ? await sendFile(target, { path: '/api/avatar', body: bytes, type })
      : await sendFile(target, { method: 'DELETE', path: '/api/avatar' });
  if (!r.ok) return { ok: false, error: r.error === UPLOAD_TEXTS.failed ? OWN_PICTURE_TEXTS.refused : r.error };
  if (app.welcome) app.welcome.avatar = typeof r.data?.avatar === 'string' ? r.data.avatar : active.avatarVersion;
  return { ok: true };
}
