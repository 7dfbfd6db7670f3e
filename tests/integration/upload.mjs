// The upload request as the browser client makes it.
import { request } from './harness.mjs';

// POSTs a body to /api/upload. `chunked` leaves Content-Length out.
export function upload(base, token, body, { name, chunked = false, headers = {} } = {}) {
  const h = { ...headers };
  if (token !== undefined) h.Authorization = `Bearer ${token}`;
  if (name !== undefined) h['X-File-Name'] = encodeURIComponent(name);
  if (!chunked) h['Content-Length'] = String(body.length);
  return request(`${base}/api/upload`, { method: 'POST', headers: h, body }).then((r) => ({
    ...r,
    json: r.headers['content-type'] === 'application/json' ? JSON.parse(r.body.toString()) : null,
  }));
}
