// Link previews through the real server: a page on a loopback HTTP server is
// previewed only with the local-test switch; without it nothing reaches it.
import assert from 'node:assert/strict';
import http from 'node:http';
import zlib from 'node:zlib';
import { after, before, test } from 'node:test';

import { connect } from './client.mjs';
import { startServer } from './harness.mjs';
import { chunk } from './pictures.mjs';

// An opaque one-colour RGB PNG.
function png(w, h, [r, g, b]) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 2; // RGB
  const row = Buffer.alloc(1 + w * 3);
  for (let x = 0; x < w; x++) row.set([r, g, b], 1 + x * 3);
  const raw = Buffer.concat(Array.from({ length: h }, () => row));
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// Width and height from a JPEG's start-of-frame marker.
function jpegSize(buf) {
  for (let i = 2; i + 9 < buf.length; ) {
    const marker = buf[i + 1];
    const len = buf.readUInt16BE(i + 2);
    if (marker >= 0xc0 && marker <= 0xc2) return { w: buf.readUInt16BE(i + 7), h: buf.readUInt16BE(i + 5) };
    i += 2 + len;
  }
  return null;
}

const hits = new Map();
const page = `<!doctype html><html><head>
  <meta property="og:title" content="Заголовок страницы">
  <meta name="description" content="  Описание
     страницы ">
  <meta property="og:image" content="/pic.png">
  <title>Запасной</title></head><body><p>Текст</p></body></html>`;
const site = http.createServer((req, res) => {
  hits.set(req.url, (hits.get(req.url) ?? 0) + 1);
  if (req.url === '/page') {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(page);
  } else if (req.url === '/pic.png') {
    res.writeHead(200, { 'Content-Type': 'image/png' });
    res.end(png(1600, 1200, [30, 160, 90]));
  } else {
    res.writeHead(404);
    res.end();
  }
});
let base;

before(async () => {
  await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${site.address().port}`;
});

after(() => site.close());

test('previews of a local page with the test switch, shared between sessions', async () => {
  const srv = await startServer({ env: { PELMAR_TEST_PREVIEW_LOCAL: '1' } });
  try {
    const anya = await connect(srv.wsURL, { name: 'Аня' });
    const borya = await connect(srv.wsURL, { name: 'Боря' });
    const url = `${base}/page`;
    const [a, b] = await Promise.all([
      anya.request({ type: 'link_preview', url }, 30000),
      borya.request({ type: 'link_preview', url: `${url}#frag` }, 30000),
    ]);
    assert.equal(a.type, 'link_preview');
    assert.equal(a.url, url);
    const p = a.preview;
    assert.equal(p.url, url);
    assert.equal(p.site, '127.0.0.1');
    assert.equal(p.title, 'Заголовок страницы');
    assert.equal(p.description, 'Описание страницы');
    assert.equal(p.youtube, undefined);
    assert.match(p.image, /^data:image\/jpeg;base64,/);
    assert.deepEqual(jpegSize(Buffer.from(p.image.split(',')[1], 'base64')), { w: 360, h: 270 });
    assert.deepEqual(b.preview, p);
    assert.equal(b.url, `${url}#frag`);
    assert.equal(hits.get('/page'), 1);
    assert.equal(hits.get('/pic.png'), 1);

    const missing = await anya.request({ type: 'link_preview', url: `${base}/nothing` }, 30000);
    assert.equal(missing.preview, null);
    anya.close();
    borya.close();
  } finally {
    await srv.stop();
  }
});

test('without the test switch local addresses are never fetched', async () => {
  hits.clear();
  const srv = await startServer();
  try {
    const c = await connect(srv.wsURL, { name: 'Аня' });
    const port = site.address().port;
    for (const url of [`${base}/page`, `http://localhost:${port}/page`, `http://[::1]:${port}/page`]) {
      const r = await c.request({ type: 'link_preview', url }, 30000);
      assert.deepEqual(r, { type: 'link_preview', url, preview: null, requestId: r.requestId });
    }
    assert.equal(hits.size, 0);
    c.close();
  } finally {
    await srv.stop();
  }
});
