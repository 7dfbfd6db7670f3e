// Uploads and downloads over HTTP: the upload token, the size limit with and
// without a declared length, classification and names, the quota, byte
// ranges and conditional requests, and files in chat messages.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { connect } from './client.mjs';
import { request, startServer, tempDir } from './harness.mjs';
import { upload } from './upload.mjs';
import { gif, jpeg, mp3Frames, mp4, png, webp } from './pictures.mjs';

const MiB = 1048576;

// Every session needs a name of its own.
let joined = 0;
const join = (srv) => connect(srv.wsURL, { name: `Гость ${++joined}` });

function leftovers(filesDir) {
  return fs.readdirSync(filesDir).filter((n) => n.endsWith('.part'));
}

describe('uploads on a server with the default 25 MB limit', () => {
  let dir, srv, filesDir;
  before(async () => {
    dir = tempDir();
    srv = await startServer({ cwd: dir, ephemeral: false });
    filesDir = path.join(dir, 'data/files');
  });
  after(async () => {
    await srv?.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('the token must belong to a connected session; the budget pays for four uploads in a row', async () => {
    const c = await join(srv);
    const gone = await join(srv);
    const goneToken = gone.welcome.uploadToken;
    gone.close();
    await gone.closed;
    const body = Buffer.from('hello');
    for (const [what, token] of [['no Authorization', undefined], ['a disconnected session', goneToken], ['an unknown token', 'x'.repeat(32)]]) {
      // The server forgets the token once it has seen the close; poll for it.
      let r;
      for (const end = Date.now() + 5000; ; ) {
        r = await upload(srv.base, token, body);
        if (r.status === 401 || Date.now() > end) break;
      }
      assert.equal(r.status, 401, what);
      assert.deepEqual(r.json, { error: 'Подключитесь к серверу заново' }, what);
    }
    // The token alone, without "Bearer ", is accepted too.
    const bare = await request(`${srv.base}/api/upload`, {
      method: 'POST', headers: { Authorization: c.welcome.uploadToken, 'X-File-Name': 'a.txt' }, body,
    });
    assert.equal(bare.status, 200);
    const fresh = await join(srv);
    const statuses = [];
    for (let i = 0; i < 5; i++) statuses.push((await upload(srv.base, fresh.welcome.uploadToken, body, { name: `n${i}.txt` })).status);
    assert.deepEqual(statuses, [200, 200, 200, 200, 429]);
    c.close();
    fresh.close();
  });

  test('exactly the limit is stored; one byte more is refused with and without Content-Length, leaving nothing', async () => {
    const limit = 25 * MiB;
    const big = crypto.randomBytes(limit + 1);
    const cases = [
      { what: 'the limit, declared', body: big.subarray(0, limit), chunked: false, status: 200 },
      { what: 'one byte more, declared', body: big, chunked: false, status: 413 },
      { what: 'one byte more, chunked', body: big, chunked: true, status: 413 },
      { what: 'empty', body: Buffer.alloc(0), chunked: false, status: 400 },
      { what: 'empty, chunked', body: Buffer.alloc(0), chunked: true, status: 400 },
    ];
    const files = () => fs.readdirSync(filesDir).length;
    for (const { what, body, chunked, status } of cases) {
      const c = await join(srv);
      const before = files();
      const r = await upload(srv.base, c.welcome.uploadToken, body, { name: 'big.bin', chunked });
      assert.equal(r.status, status, what);
      if (status === 413) assert.deepEqual(r.json, { error: 'Файл больше 25 МБ — это предел этого сервера' }, what);
      if (status === 400) assert.deepEqual(r.json, { error: 'Файл пустой или загрузка прервалась' }, what);
      assert.deepEqual(leftovers(filesDir), [], what);
      if (status === 200) {
        assert.equal(r.json.size, limit);
        assert.equal(files(), before + 1);
        const got = await request(`${srv.base}/files/${r.json.id}`);
        assert.equal(got.body.length, limit);
        assert.ok(got.body.equals(body), 'the stored bytes are the uploaded ones');
      } else {
        assert.equal(files(), before, what);
      }
      c.close();
    }
  });

  test('a client that goes away mid-upload leaves no temporary file', async () => {
    const c = await join(srv);
    const u = new URL(`${srv.base}/api/upload`);
    await new Promise((resolve) => {
      const req = http.request(u, {
        method: 'POST',
        headers: { Authorization: `Bearer ${c.welcome.uploadToken}`, 'Content-Length': String(4 * MiB) },
      });
      req.on('error', resolve);
      req.write(crypto.randomBytes(MiB), () => {
        // Wait until the server has begun the file, then vanish.
        const poll = () => (fs.readdirSync(filesDir).some((n) => n.endsWith('.part')) ? req.destroy() : setTimeout(poll, 10));
        poll();
      });
    });
    for (const end = Date.now() + 5000; leftovers(filesDir).length && Date.now() < end; ) await new Promise((r) => setTimeout(r, 20));
    assert.deepEqual(leftovers(filesDir), []);
    c.close();
  });

  test('the kind and type come from the bytes; names are cleaned', async () => {
    const c = await join(srv);
    const html = Buffer.from('<!DOCTYPE html><html><script>alert(1)</script></html>');
    const svg = Buffer.from('<svg xmlns="http://www.w3.org/2000/svg"><script>alert(1)</script></svg>');
    const cases = [
      { name: 'photo.txt', body: png(3, 2), kind: 'image', mime: 'image/png', width: 3, height: 2 },
      { name: 'page.html', body: html, kind: 'file', mime: 'application/octet-stream' },
      { name: 'logo.svg', body: svg, kind: 'file', mime: 'application/octet-stream' },
      { name: 'voice.m4a', body: mp4(), kind: 'audio', mime: 'audio/mp4' },
      { name: 'clip.mp4', body: mp4(), kind: 'video', mime: 'video/mp4' },
      { name: 'song.mp3', body: mp3Frames(), kind: 'audio', mime: 'audio/mpeg' },
      { name: 'song.bin', body: mp3Frames(), kind: 'file', mime: 'application/octet-stream' },
      { name: 'cam.jpg', body: jpeg(640, 480), kind: 'image', mime: 'image/jpeg', width: 640, height: 480 },
      { name: 'anim.gif', body: gif(17, 9), kind: 'image', mime: 'image/gif', width: 17, height: 9 },
      { name: 'pic.webp', body: webp(), kind: 'image', mime: 'image/webp' },
      { name: 'C:\\Users\\Аня\\Documents\\report.pdf', body: Buffer.from('%PDF-1.4'), kind: 'file', clean: 'report.pdf' },
      { name: 'x'.repeat(30) + 'y'.repeat(116) + '.txt', body: Buffer.from('t'), kind: 'file', clean: 'y'.repeat(116) + '.txt' },
      { name: '    ', body: Buffer.from('t'), kind: 'file', clean: 'файл' },
      { name: '<>:"|?*', body: Buffer.from('t'), kind: 'file', clean: 'файл' },
    ];
    for (const tc of cases) {
      // A fresh session per upload keeps the budget out of this test.
      const s = await join(srv);
      const r = await upload(srv.base, s.welcome.uploadToken, tc.body, { name: tc.name });
      s.close();
      assert.equal(r.status, 200, tc.name);
      const a = r.json;
      assert.match(a.id, /^[0-9a-f]{24}$/);
      assert.equal(a.kind, tc.kind, tc.name);
      if (tc.mime) assert.equal(a.mime, tc.mime, tc.name);
      assert.equal(a.name, tc.clean ?? tc.name, tc.name);
      assert.equal(a.size, tc.body.length);
      assert.equal(a.width, tc.width, `${tc.name} width`);
      assert.equal(a.height, tc.height, `${tc.name} height`);
      // Served with the stored type, never one the client named.
      const got = await request(`${srv.base}/files/${a.id}`);
      assert.equal(got.headers['content-type'], a.mime);
      assert.equal(got.headers['content-security-policy'], "default-src 'none'; sandbox");
    }
    c.close();
  });

  test('downloads: disposition, validators, byte ranges, HEAD and conditional requests', async () => {
    const c = await join(srv);
    const body = crypto.randomBytes(10000);
    const file = (await upload(srv.base, c.welcome.uploadToken, body, { name: 'отчёт final.bin' })).json;
    const pic = (await upload(srv.base, c.welcome.uploadToken, png(2, 2), { name: 'a b.png' })).json;
    const plain = (await upload(srv.base, c.welcome.uploadToken, body, { name: 'notes.txt' })).json;
    c.close();

    const base = `${srv.base}/files/${file.id}`;
    const whole = await request(base);
    assert.equal(whole.status, 200);
    assert.ok(whole.body.equals(body));
    assert.equal(whole.headers['content-disposition'], "attachment; filename*=utf-8''%D0%BE%D1%82%D1%87%D1%91%D1%82%20final.bin");
    assert.equal(whole.headers['cache-control'], 'private, max-age=604800, immutable');
    assert.equal(whole.headers['cross-origin-resource-policy'], 'cross-origin');
    assert.equal(whole.headers['accept-ranges'], 'bytes');
    const lastModified = whole.headers['last-modified'];
    assert.ok(lastModified);
    assert.equal((await request(`${srv.base}/files/${pic.id}`)).headers['content-disposition'], 'inline; filename="a b.png"');
    assert.equal((await request(`${srv.base}/files/${plain.id}/whatever.txt`)).headers['content-disposition'], 'attachment; filename=notes.txt');
    assert.ok((await request(`${base}/anything`)).body.equals(body), 'a name at the end changes nothing');

    const older = new Date(Date.parse(lastModified) - 3600e3).toUTCString();
    const cases = [
      { what: 'last 100 bytes', headers: { Range: 'bytes=-100' }, status: 206, range: [9900, 10000] },
      { what: 'from an offset to the end', headers: { Range: 'bytes=9990-' }, status: 206, range: [9990, 10000] },
      { what: 'a middle slice', headers: { Range: 'bytes=10-19' }, status: 206, range: [10, 20] },
      { what: 'end past the size', headers: { Range: 'bytes=9995-20000' }, status: 206, range: [9995, 10000] },
      { what: 'beyond the end', headers: { Range: 'bytes=10000-' }, status: 416 },
      { what: 'malformed', headers: { Range: 'bytes=9-3' }, status: 416 },
      { what: 'another unit is ignored', headers: { Range: 'items=1-2' }, status: 200 },
      { what: 'If-Modified-Since now', headers: { 'If-Modified-Since': lastModified }, status: 304 },
      { what: 'If-Modified-Since earlier', headers: { 'If-Modified-Since': older }, status: 200 },
      { what: 'If-Unmodified-Since earlier', headers: { 'If-Unmodified-Since': older }, status: 412 },
      { what: 'If-Range current', headers: { Range: 'bytes=0-9', 'If-Range': lastModified }, status: 206, range: [0, 10] },
      { what: 'If-Range stale', headers: { Range: 'bytes=0-9', 'If-Range': older }, status: 200 },
    ];
    for (const { what, headers, status, range } of cases) {
      const r = await request(base, { headers });
      assert.equal(r.status, status, what);
      if (status === 206) {
        assert.ok(r.body.equals(body.subarray(range[0], range[1])), what);
        assert.equal(r.headers['content-range'], `bytes ${range[0]}-${range[1] - 1}/10000`, what);
      }
      if (status === 200) assert.ok(r.body.equals(body), what);
      if (status === 416) assert.equal(r.headers['content-range'], 'bytes */10000', what);
      if (status === 304) assert.equal(r.body.length, 0, what);
    }

    // Two ranges come as multipart/byteranges.
    const multi = await request(base, { headers: { Range: 'bytes=0-4, -5' } });
    assert.equal(multi.status, 206);
    const boundary = /boundary=(\S+)/.exec(multi.headers['content-type'])[1];
    assert.equal(Number(multi.headers['content-length']), multi.body.length);
    const parts = multi.body.toString('latin1').split(`--${boundary}`).slice(1, -1);
    assert.equal(parts.length, 2);
    const partBody = (p) => Buffer.from(p.slice(p.indexOf('\r\n\r\n') + 4).replace(/\r\n$/, ''), 'latin1');
    assert.match(parts[0], /Content-Range: bytes 0-4\/10000/);
    assert.ok(partBody(parts[0]).equals(body.subarray(0, 5)));
    assert.match(parts[1], /Content-Range: bytes 9995-9999\/10000/);
    assert.ok(partBody(parts[1]).equals(body.subarray(9995)));

    const head = await request(base, { method: 'HEAD', headers: { Range: 'bytes=-100' } });
    assert.equal(head.status, 206);
    assert.equal(head.headers['content-length'], '100');
    assert.equal(head.body.length, 0);

    for (const missing of [`${srv.base}/files/${'0'.repeat(24)}`, `${srv.base}/files/nothing/x.txt`]) {
      const r = await request(missing);
      assert.equal(r.status, 404);
      assert.equal(r.body.toString(), '404 page not found\n');
    }
  });

  test('a streamed upload leaves its keep-alive connection ready for the next request', async () => {
    const c = await join(srv);
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1 });
    const sockets = new Set();
    const send = (method, url, headers, body) => new Promise((resolve, reject) => {
      const req = http.request(url, { method, headers, agent }, (res) => {
        sockets.add(res.socket);
        const chunks = [];
        res.on('data', (d) => chunks.push(d));
        res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
      });
      req.on('error', reject);
      req.end(body);
    });
    const body = crypto.randomBytes(300000);
    const auth = { Authorization: `Bearer ${c.welcome.uploadToken}` };
    const first = await send('POST', `${srv.base}/api/upload`, { ...auth, 'Content-Length': body.length }, body);
    assert.equal(first.status, 200);
    const id = JSON.parse(first.body).id;
    const second = await send('GET', `${srv.base}/files/${id}`, {});
    assert.ok(second.body.equals(body));
    const refused = await send('POST', `${srv.base}/api/upload`, { 'Content-Length': 3 }, 'abc');
    assert.equal(refused.status, 401);
    assert.equal(sockets.size, 1, 'one connection served all three');
    agent.destroy();
    c.close();
  });

  test('preflight and the desktop origin', async () => {
    const r = await request(`${srv.base}/api/upload`, { method: 'OPTIONS', headers: { Origin: 'pelmar://app' } });
    assert.equal(r.status, 204);
    assert.equal(r.headers['access-control-allow-origin'], 'pelmar://app');
    assert.equal(r.headers['access-control-allow-methods'], 'POST');
    assert.equal(r.headers['access-control-allow-headers'], 'Authorization, Content-Type, X-File-Name');
    assert.equal(r.headers['access-control-max-age'], '600');
    assert.match(r.headers.vary, /Origin/);
    const other = await request(`${srv.base}/api/upload`, { method: 'OPTIONS', headers: { Origin: 'https://evil.example' } });
    assert.equal(other.headers['access-control-allow-origin'], undefined);
  });
});

describe('the storage quota', () => {
  let dir, srv;
  before(async () => {
    dir = tempDir();
    srv = await startServer({ cwd: dir, ephemeral: false, env: { PELMAR_MAX_UPLOAD_MB: '1', PELMAR_STORAGE_MB: '3' } });
  });
  after(async () => {
    await srv?.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('an upload over the quota evicts the oldest files; chat shows them as gone', async () => {
    const filesDir = path.join(dir, 'data/files');
    const c = await join(srv);
    const other = await join(srv);
    const ids = [];
    for (let i = 0; i < 3; i++) {
      const r = await upload(srv.base, c.welcome.uploadToken, crypto.randomBytes(MiB - 1000), { name: `f${i}.bin` });
      assert.equal(r.status, 200);
      ids.push(r.json.id);
    }
    // A message with the first file carries its attachment.
    c.send({ type: 'message', channelId: 'general', text: 'смотри', fileId: ids[0] });
    const sent = await other.next('message');
    assert.equal(sent.message.file.id, ids[0]);
    assert.equal(sent.message.file.name, 'f0.bin');
    assert.equal(sent.message.file.kind, 'file');
    // Somebody else's file cannot be attached.
    const foreign = await other.request({ type: 'message', channelId: 'general', text: 'моё', fileId: ids[1] });
    assert.equal(foreign.type, 'error');
    assert.equal(foreign.text, 'Файл не найден. Загрузите его ещё раз');

    const r = await upload(srv.base, other.welcome.uploadToken, crypto.randomBytes(MiB), { name: 'new.bin' });
    assert.equal(r.status, 200);
    assert.equal((await request(`${srv.base}/files/${ids[0]}`)).status, 404);
    assert.ok(!fs.existsSync(path.join(filesDir, ids[0])), 'the evicted blob is removed');
    for (const kept of [ids[1], ids[2], r.json.id]) assert.equal((await request(`${srv.base}/files/${kept}`)).status, 200);

    const history = await c.request({ type: 'history', channelId: 'general' });
    const m = history.messages.find((x) => x.id === sent.message.id);
    assert.deepEqual(m.file, { id: ids[0], gone: true });
    c.close();
    other.close();
  });
});
