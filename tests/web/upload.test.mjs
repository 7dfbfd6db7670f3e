import assert from 'node:assert/strict';
import { test } from 'node:test';

import { sendFile, uploadFile, UPLOAD_TEXTS } from '../../web/upload.js';

// A request that records what was sent and answers as the test says.
function fakeXHR(answer) {
  const made = [];
  class XHR {
    constructor() {
      this.headers = {};
      this.upload = {};
      made.push(this);
    }
    open(method, url) {
      this.method = method;
      this.url = url;
    }
    setRequestHeader(k, v) {
      this.headers[k] = v;
    }
    send(body) {
      this.body = body;
      answer(this);
    }
    abort() {
      this.aborted = true;
    }
  }
  return { XHR, made };
}

const target = (XHR, version = '0.10.0') => ({ origin: 'https://h:7790', token: 'tok', version, XHR });

test('an upload sends the bytes with the token and the encoded name, reports progress and returns the id', async () => {
  const progress = [];
  const { XHR, made } = fakeXHR((x) => {
    x.upload.onprogress({ loaded: 5, total: 10, lengthComputable: true });
    x.status = 200;
    x.responseText = '{"id":"f1"}';
    x.onload();
  });
  const r = await uploadFile(target(XHR), new Uint8Array(10), 'отчёт #1.pdf', { onProgress: (a, b) => progress.push([a, b]) });
  assert.deepEqual(r.ok && r.id, 'f1');
  assert.equal(made[0].url, 'https://h:7790/api/upload');
  assert.equal(made[0].headers.Authorization, 'Bearer tok');
  assert.equal(decodeURIComponent(made[0].headers['X-File-Name']), 'отчёт #1.pdf');
  assert.deepEqual(progress, [[5, 10]]);
});

test('failures are values with the text to show', async () => {
  const cases = [
    { name: 'server error text', answer: (x) => ((x.status = 413), (x.responseText = '{"error":"Файл слишком большой"}'), x.onload()), error: 'Файл слишком большой' },
    { name: 'no JSON', answer: (x) => ((x.status = 500), (x.responseText = 'oops'), x.onload()), error: UPLOAD_TEXTS.failed },
    { name: 'network', answer: (x) => x.onerror(), error: UPLOAD_TEXTS.failed },
    { name: 'no id', answer: (x) => ((x.status = 200), (x.responseText = '{}'), x.onload()), error: UPLOAD_TEXTS.failed },
  ];
  for (const c of cases) {
    const { XHR } = fakeXHR(c.answer);
    const r = await uploadFile(target(XHR), new Uint8Array(1), 'a');
    assert.equal(r.ok, false, c.name);
    assert.equal(r.error, c.error, c.name);
  }
});

test('an old server is told apart before sending, and cancelling ends the request', async () => {
  const { XHR, made } = fakeXHR(() => {});
  const old = await uploadFile(target(XHR, '0.2.9'), new Uint8Array(1), 'a');
  assert.equal(old.error, UPLOAD_TEXTS.oldServer);
  assert.equal(made.length, 0);

  const ctl = new AbortController();
  const pending = sendFile(target(XHR), { body: new Uint8Array(1), name: 'a', signal: ctl.signal });
  ctl.abort();
  const r = await pending;
  assert.equal(r.cancelled, true);
  assert.equal(r.error, UPLOAD_TEXTS.cancelled);
  assert.equal(made[0].aborted, true);
});

test('server pictures go to their own route with the kind in the query', async () => {
  const { XHR, made } = fakeXHR((x) => ((x.status = 200), (x.responseText = '{"version":"ab"}'), x.onload()));
  const r = await sendFile(target(XHR), { path: '/api/server-image', query: { kind: 'banner' }, body: new Uint8Array(3), type: 'image/png' });
  assert.equal(r.ok, true);
  assert.equal(made[0].url, 'https://h:7790/api/server-image?kind=banner');
  assert.equal(made[0].headers['Content-Type'], 'image/png');
});
