// Sending files to the server over HTTP with the session's upload token:
// attachments (/api/upload), the own picture (/api/avatar) and the server's
// pictures (/api/server-image). XMLHttpRequest, because fetch cannot report
// upload progress. No DOM: the request class is passed in, so tests fake it.
// Failures are values ({ ok: false, error }), never exceptions.
import { compareVersions } from './util.js';

export const UPLOAD_TEXTS = {
  failed: 'Не удалось загрузить файл',
  cancelled: 'Загрузка отменена',
  oldServer: 'Сервер старой версии не принимает файлы. Обновите его.',
  tooBig: (mb) => `Файл больше ${mb} МБ — это предел этого сервера`,
};

/** Servers before this version have no upload route. */
export const FIRST_UPLOAD_VERSION = '0.3.0';

/**
 * @typedef {object} UploadTarget
 * @property {string} origin        the server's origin ("https://host:port")
 * @property {string} token         the upload token from "welcome"
 * @property {string} [version]     the server's version from "welcome"
 * @property {typeof XMLHttpRequest} [XHR]
 *
 * @typedef {object} SendOptions
 * @property {string} [method]      POST (default) or DELETE
 * @property {string} [path]        default "/api/upload"
 * @property {Record<string,string>} [query]
 * @property {Blob|ArrayBuffer|Uint8Array|null} [body]
 * @property {string} [name]        sent URI-encoded in X-File-Name
 * @property {string} [type]        Content-Type of the body
 * @property {(sent: number, total: number) => void} [onProgress]
 * @property {AbortSignal} [signal] aborting gives { ok: false, cancelled: true }
 *
 * @typedef {{ ok: true, status: number, data: any } | { ok: false, status: number, error: string, cancelled?: boolean }} SendResult
 */

/**
 * One HTTP request carrying a file (or none, for DELETE) to the server.
 * @param {UploadTarget} target
 * @param {SendOptions} opts
 * @returns {Promise<SendResult>}
 */
export function sendFile(target, opts = {}) {
  const { method = 'POST', path = '/api/upload', query, body = null, name, type, onProgress, signal } = opts;
  if (path === '/api/upload' && target.version && compareVersions(target.version, FIRST_UPLOAD_VERSION) < 0) {
    return Promise.resolve({ ok: false, status: 0, error: UPLOAD_TEXTS.oldServer });
  }
  if (signal?.aborted) return Promise.resolve({ ok: false, status: 0, error: UPLOAD_TEXTS.cancelled, cancelled: true });
  const XHR = target.XHR || globalThis.XMLHttpRequest;
  const qs = query ? '?' + new URLSearchParams(query).toString() : '';
  return new Promise((resolve) => {
    const xhr = new XHR();
    let done = false;
    const finish = (r) => {
      if (done) return;
      done = true;
      signal?.removeEventListener?.('abort', onAbort);
      resolve(r);
    };
    const onAbort = () => {
      try {
        xhr.abort();
      } catch {
        // already finished
      }
      finish({ ok: false, status: 0, error: UPLOAD_TEXTS.cancelled, cancelled: true });
    };
    signal?.addEventListener?.('abort', onAbort);
    xhr.open(method, target.origin + path + qs);
    xhr.setRequestHeader('Authorization', 'Bearer ' + target.token);
    if (name !== undefined) xhr.setRequestHeader('X-File-Name', encodeURIComponent(name));
    if (type) xhr.setRequestHeader('Content-Type', type);
    if (onProgress && xhr.upload) {
      xhr.upload.onprogress = (e) => onProgress(e.loaded, e.lengthComputable ? e.total : 0);
    }
    xhr.onload = () => {
      let data = null;
      try {
        data = xhr.responseText ? JSON.parse(xhr.responseText) : null;
      } catch {
        data = null;
      }
      if (xhr.status === 200) finish({ ok: true, status: 200, data });
      else finish({ ok: false, status: xhr.status, error: (data && typeof data.error === 'string' && data.error) || UPLOAD_TEXTS.failed });
    };
    xhr.onerror = () => finish({ ok: false, status: 0, error: UPLOAD_TEXTS.failed });
    xhr.onabort = () => finish({ ok: false, status: 0, error: UPLOAD_TEXTS.cancelled, cancelled: true });
    xhr.send(body);
  });
}

/**
 * Uploads an attachment; success carries the file's "id".
 * @param {UploadTarget} target
 * @param {Blob|Uint8Array} file
 * @param {string} name
 * @param {{ onProgress?: SendOptions['onProgress'], signal?: AbortSignal }} [opts]
 * @returns {Promise<{ ok: true, id: string, data: any } | { ok: false, error: string, cancelled?: boolean }>}
 */
export async function uploadFile(target, file, name, opts = {}) {
  const r = await sendFile(target, { ...opts, body: file, name });
  if (!r.ok) return r;
  const id = r.data && typeof r.data.id === 'string' ? r.data.id : '';
  if (!id) return { ok: false, status: r.status, error: UPLOAD_TEXTS.failed };
  return { ok: true, id, data: r.data };
}
