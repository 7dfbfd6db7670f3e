// The pending attachment of a composer: taking a file in (button, paste,
// drop), shrinking photos in the page, the bar with name, preview and
// removal, and the upload with its progress and cancel button. A failed
// upload keeps the file so that sending can be tried again. The photo
// encoder and the uploader load with the first file taken in.
import { formatSize } from './chat-model.js';
import { h, icon, iconButton } from './dom.js';
import { notifyError } from './notices.js';

const TEXTS = {
  attach: 'Прикрепить файл',
  remove: 'Убрать файл',
  cancel: 'Отменить загрузку',
  preparing: 'Готовим картинку…',
  uploading: (p) => `Загрузка… ${p}%`,
};

/**
 * Draws and encodes a picture with a canvas: the IO that preparePhoto needs.
 * @param {Blob} file
 */
function canvasIO(file) {
  /** @type {ImageBitmap|null} */
  let bitmap = null;
  return {
    measure: async () => {
      try {
        bitmap = await createImageBitmap(file);
        return { width: bitmap.width, height: bitmap.height };
      } catch {
        return null;
      }
    },
    encode: async ({ width, height, type, quality }) => {
      if (!bitmap) return null;
      const canvas = document.createElement('canvas');
      canvas.width = width;
      canvas.height = height;
      const ctx = canvas.getContext('2d');
      if (!ctx) return null;
      // JPEG has no transparency: what is transparent becomes white, not black.
      if (type === 'image/jpeg') {
        ctx.fillStyle = '#fff';
        ctx.fillRect(0, 0, width, height);
      }
      ctx.imageSmoothingQuality = 'high';
      ctx.drawImage(bitmap, 0, 0, width, height);
      return new Promise((resolve) => canvas.toBlob((b) => resolve(b), type, quality));
    },
    close: () => bitmap?.close(),
  };
}

/**
 * Prepares a file put into a composer: pictures are re-encoded as the rules
 * in photo-encode.js say.
 * @param {File} file
 * @param {{pasted?: boolean}} [opts]
 * @returns {Promise<{file: Blob, name: string}>}
 */
export async function prepareFile(file, { pasted = false } = {}) {
  const { incomingName, preparePhoto } = await import('./photo-encode.js');
  const name = incomingName(file.name, { pasted });
  const io = canvasIO(file);
  try {
    const r = await preparePhoto({ type: file.type, size: file.size, name, file }, io);
    return { file: r.reencoded ? r.file : file, name: r.name };
  } finally {
    io.close();
  }
}

/** The files of a paste or a drop. */
export function filesOf(transfer) {
  return transfer ? [...(transfer.files || [])] : [];
}

/**
 * @typedef {object} Pending
 * @property {Blob} file
 * @property {string} name
 * @property {string} preview   an object URL for pictures, else ''
 * @property {string} fileId    set once uploaded, so a retry does not upload again
 * @property {{sent: number, total: number, controller: AbortController}|null} upload
 * @property {string} error
 */

/**
 * A pending attachment drawn into `bar` (an element the caller places).
 * @param {import('./app.js').App} app
 * @param {{bar: HTMLElement, onChange?: () => void}} opts
 */
export function createAttachment(app, { bar, onChange = () => {} }) {
  /** @type {Pending|null} */
  let pending = null;
  let preparing = 0; // a counter, so that a newer file wins over one still being prepared
  bar.classList.add('attach-bar');
  bar.hidden = true;

  function draw() {
    bar.hidden = !pending && !preparing;
    if (!pending) {
      bar.replaceChildren(preparing ? h('span', { class: 'attach-note', text: TEXTS.preparing }) : '');
      onChange();
      return;
    }
    const p = pending;
    const up = p.upload;
    const percent = up && up.total ? Math.min(100, Math.round((up.sent / up.total) * 100)) : 0;
    bar.replaceChildren(
      p.preview ? h('img', { class: 'attach-preview', src: p.preview, alt: '' }) : h('span', { class: 'attach-icon' }, icon('clip')),
      h(
        'div',
        { class: 'attach-info' },
        h('span', { class: 'attach-name', text: p.name, title: p.name }),
        h('span', { class: 'attach-size', text: formatSize(p.file.size) }),
        up
          ? h(
              'div',
              { class: 'attach-progress' },
              h('progress', { class: 'attach-progress-bar', max: 100, value: percent }),
              h('span', { class: 'attach-progress-text', text: TEXTS.uploading(percent) }),
            )
          : null,
        p.error && !up ? h('span', { class: 'attach-error', attrs: { role: 'alert' }, text: p.error }) : null,
      ),
      up ? iconButton('x', TEXTS.cancel, () => up.controller.abort(), 'attach-cancel') : iconButton('trash', TEXTS.remove, () => clear(), 'attach-remove'),
    );
    onChange();
  }

  /**
   * Takes a file in, replacing the one pending. A file over the server's
   * limit is refused with the server's wording.
   * @param {File} file
   * @param {{pasted?: boolean}} [opts]
   */
  async function put(file, opts = {}) {
    if (pending?.upload) return;
    const mine = ++preparing;
    draw();
    let ready;
    let texts;
    try {
      [ready, { UPLOAD_TEXTS: texts }] = await Promise.all([prepareFile(file, opts), import('./upload.js')]);
    } catch (e) {
      // The encoder or the uploader could not be loaded.
      if (mine === preparing) preparing = 0;
      notifyError(e.message);
      draw();
      return;
    }
    if (mine !== preparing) return;
    preparing = 0;
    const limit = app.server.maxUploadMB;
    if (ready.file.size > limit * 1024 * 1024) {
      notifyError(texts.tooBig(limit));
      draw();
      return;
    }
    clear({ quiet: true });
    const preview = ready.file.type.startsWith('image/') ? URL.createObjectURL(ready.file) : '';
    pending = { file: ready.file, name: ready.name, preview, fileId: '', upload: null, error: '' };
    draw();
  }

  function clear({ quiet = false } = {}) {
    if (pending?.upload) pending.upload.controller.abort();
    if (pending?.preview) URL.revokeObjectURL(pending.preview);
    pending = null;
    if (!quiet) draw();
  }

  /**
   * Uploads the pending file (once).
   * @returns {Promise<{ok: true, id: string} | {ok: false, error: string}>}
   */
  async function upload() {
    const p = pending;
    if (!p) return { ok: true, id: '' };
    if (p.fileId) return { ok: true, id: p.fileId };
    if (p.upload) return { ok: false, error: '' };
    const controller = new AbortController();
    p.upload = { sent: 0, total: p.file.size, controller };
    p.error = '';
    draw();
    let uploadFile;
    try {
      ({ uploadFile } = await import('./upload.js'));
    } catch (e) {
      p.upload = null;
      p.error = e.message;
      notifyError(e.message);
      if (pending === p) draw();
      return { ok: false, error: e.message };
    }
    const r = await uploadFile(app.uploadTarget(), p.file, p.name, {
      signal: controller.signal,
      onProgress: (sent, total) => {
        if (!p.upload) return;
        p.upload.sent = sent;
        p.upload.total = total || p.file.size;
        draw();
      },
    });
    p.upload = null;
    if (r.ok) p.fileId = r.id;
    else {
      p.error = r.error;
      if (!r.cancelled) notifyError(r.error);
    }
    if (pending === p) draw();
    return r.ok ? { ok: true, id: r.id } : { ok: false, error: r.error };
  }

  return {
    put,
    clear,
    upload,
    draw,
    get pending() {
      return pending;
    },
    get busy() {
      return !!pending?.upload || preparing > 0;
    },
  };
}

/**
 * A hidden file input behind a button; chosen files go to `onFile`.
 * @param {HTMLElement} button
 * @param {(file: File) => void} onFile
 */
export function wireFilePicker(button, onFile) {
  const input = /** @type {HTMLInputElement} */ (h('input', { type: 'file', hidden: true }));
  button.after(input);
  button.title ||= TEXTS.attach;
  button.addEventListener('click', () => input.click());
  input.addEventListener('change', () => {
    const f = input.files?.[0];
    input.value = '';
    if (f) onFile(f);
  });
  return input;
}
