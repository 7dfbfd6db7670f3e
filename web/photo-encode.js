// Shrinking photos before they are sent: which pictures are re-encoded, at
// what size and in what format, and when to give up. No DOM: the drawing
// and encoding is passed in, so tests run it with a fake.

const MiB = 1024 * 1024;

export const PHOTO_TYPES = ['image/png', 'image/jpeg', 'image/webp', 'image/bmp'];
export const MAX_SIDE = 2048;
export const PNG_KEEP_BYTES = 1.5 * MiB;
export const MAX_BYTES = 4 * MiB;
export const ATTEMPTS = 5;
export const JPEG_QUALITY = 0.87;
export const SHRINK = 0.75;
export const PASTED_NAME = 'Картинка из буфера.png';

/** Whether a file of this type is a photo that is re-encoded in the page (GIF and the rest go unchanged). */
export const isPhoto = (type) => PHOTO_TYPES.includes(String(type || '').toLowerCase());

/** The scale that brings the longer side to at most `max` pixels (never up). */
export function fitScale(width, height, max = MAX_SIDE) {
  const side = Math.max(width, height);
  return side > max ? max / side : 1;
}

/** A PNG small in pixels and bytes is used as it is. */
export function keepAsIs({ type, size, width, height }) {
  return type === 'image/png' && Math.max(width, height) <= MAX_SIDE && size <= PNG_KEEP_BYTES;
}

/**
 * The encodings to try, in order: the size in pixels, the type and quality.
 * A PNG is tried as PNG first; everything after is JPEG, each attempt 0.75
 * the size of the one before.
 * @returns {Array<{width: number, height: number, type: string, quality?: number}>}
 */
export function attempts({ type, width, height }) {
  const out = [];
  let scale = fitScale(width, height);
  for (let i = 0; i < ATTEMPTS; i++) {
    const w = Math.max(1, Math.round(width * scale));
    const h = Math.max(1, Math.round(height * scale));
    out.push(i === 0 && type === 'image/png' ? { width: w, height: h, type: 'image/png' } : { width: w, height: h, type: 'image/jpeg', quality: JPEG_QUALITY });
    scale *= SHRINK;
  }
  return out;
}

/** The name of a re-encoded JPEG: the same name with ".jpg" in place of its extension. */
export function jpegName(name) {
  const dot = name.lastIndexOf('.');
  return (dot > 0 ? name.slice(0, dot) : name || 'photo') + '.jpg';
}

/**
 * The name of a file put in: a pasted picture without a name gets one.
 * (Chromium names every pasted bitmap "image.png".)
 */
export function incomingName(name, { pasted = false } = {}) {
  if (pasted && (!name || name === 'image.png')) return PASTED_NAME;
  return name || 'файл';
}

/**
 * Prepares a file for sending.
 * @param {{type: string, size: number, name: string}} file
 * @param {{
 *   measure: () => Promise<{width: number, height: number}|null>,
 *   encode: (step: {width: number, height: number, type: string, quality?: number}) => Promise<{size: number}|null>,
 * }} io  measure reads the picture's size; encode draws and encodes one attempt
 * @returns {Promise<{file: any, name: string, reencoded: boolean}>}
 */
export async function preparePhoto(file, { measure, encode }) {
  const unchanged = { file, name: file.name, reencoded: false };
  if (!isPhoto(file.type)) return unchanged;
  const dims = await measure();
  if (!dims || !dims.width || !dims.height) return unchanged;
  if (keepAsIs({ type: file.type, size: file.size, ...dims })) return unchanged;
  for (const step of attempts({ type: file.type, ...dims })) {
    const out = await encode(step);
    if (!out) return unchanged;
    if (out.size <= MAX_BYTES) return { file: out, name: step.type === 'image/jpeg' ? jpegName(file.name) : file.name, reencoded: true };
  }
  return unchanged;
}
