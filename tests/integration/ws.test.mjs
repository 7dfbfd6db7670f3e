// The WebSocket endpoint against the real server: the upgrade, the signed
// handshake and each of its refusals, frame limits, malformed commands, the
// action budget, slow readers, and shutdown with sessions connected.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';

import WebSocket from 'ws';

import { connect, dhKeyFor, helloFor, identity, open, signRaw, tryHello } from './client.mjs';
import { buildVersion, eventually, request, startServer, tempDir } from './harness.mjs';

const securityHeaders = ['x-content-type-options', 'referrer-policy', 'content-security-policy', 'cache-control'];

// A server with its database on disk, so that tests can look into it (and
// put bans, registered names or faults there) while it runs.
async function serverOnDisk(config = {}, env = {}) {
  const dir = tempDir();
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ tls: 'off', checkUpdates: false, ...config }));
  const srv = await startServer({ cwd: dir, ephemeral: false, tls: null, env });
  srv.dir = dir;
  srv.sql = (text) => {
    const r = spawnSync('sqlite3', ['-cmd', '.timeout 5000', path.join(dir, 'data', 'pelmar.db'), text], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    return r.stdout.trim();
  };
  srv.config = () => JSON.parse(fs.readFileSync(path.join(dir, 'config.json'), 'utf8'));
  return srv;
}

async function users(srv) {
  return JSON.parse((await request(srv.base + '/api/info')).body).users;
}

// The local "dd.mm.yyyy hh:mm" of a Unix time, as the server writes ban expiries.
function localDayMinute(unix) {
  const d = new Date(unix * 1000);
  const p = (n) => String(n).padStart(2, '0');
  return `${p(d.getDate())}.${p(d.getMonth() + 1)}.${d.getFullYear()} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

test('the upgrade: origin rule, security headers on the 101, other methods', async () => {
  const srv = await startServer();
  try {
    await assert.rejects(open(srv.wsURL, { origin: 'https://evil.example' }), (e) => e.status === 403);
    for (const origin of [undefined, `http://127.0.0.1:${srv.port}`, 'pelmar://app', 'PELMAR://App']) {
      const ws = new WebSocket(srv.wsURL, { headers: origin ? { Origin: origin } : {} });
      const res = await new Promise((resolve, reject) => {
        ws.once('upgrade', resolve);
        ws.once('unexpected-response', (req, r) => reject(new Error(`${origin}: HTTP ${r.statusCode}`)));
      });
      for (const h of securityHeaders) assert.ok(res.headers[h], `${h} on the 101 (origin ${origin})`);
      assert.equal(res.headers['cache-control'], 'no-store');
      ws.terminate();
    }
    const post = await request(srv.base + '/ws', { method: 'POST' });
    assert.equal(post.status, 405);
    const plain = await request(srv.base + '/ws');
    assert.equal(plain.status, 400);
    for (const h of securityHeaders) assert.ok(plain.headers[h], h);
  } finally {
    await srv.stop();
  }
});

test('challenge, welcome, and every refusal of the handshake', async (t) => {
  const srv = await serverOnDisk({ maxUsers: 3 });
  try {
    // The slowest case runs while the others do.
    const late = (async () => {
      const c = await open(srv.wsURL);
      const started = Date.now();
      const reply = await c.next('rejected', 20000);
      return { reply, close: await c.closed, waited: Date.now() - started };
    })();

    const c = await open(srv.wsURL);
    assert.equal(c.challenge.version, buildVersion);
    assert.equal(Buffer.from(c.challenge.nonce, 'base64').length, 32);
    const id = identity();
    c.send(helloFor(id, c.challenge.nonce, { name: '  Аня  ' }));
    const welcome = await c.next('welcome');
    assert.equal(welcome.uid, id.uid);
    assert.equal(welcome.name, 'Аня');
    assert.match(welcome.selfId, /^[0-9a-f]{24}$/);
    assert.match(welcome.uploadToken, /^[A-Za-z0-9_-]{32}$/);
    assert.deepEqual(welcome.iceServers, []);
    assert.equal(welcome.version, buildVersion);
    assert.equal(welcome.avatar, '');
    assert.equal(welcome.owner, false);

    const p384 = crypto.generateKeyPairSync('ec', { namedCurve: 'P-384' }).publicKey.export({ type: 'spki', format: 'der' });
    const banned = identity();
    const expires = Math.floor(Date.now() / 1000) + 3600;
    srv.sql(`INSERT INTO bans (id, uid, reason, created, expires) VALUES ('b1', '${banned.uid}', 'спам', 0, ${expires})`);
    const foreverBanned = identity();
    srv.sql(`INSERT INTO bans (id, uid, created) VALUES ('b2', '${foreverBanned.uid}', 0)`);
    const holder = identity();
    srv.sql(`INSERT INTO users (uid, public_key, registered, name_key, first_seen, last_seen) VALUES ('${holder.uid}', x'00', 'Хозяин', 'хозяин', 0, 0)`);

    const cases = [
      { name: 'first frame of another type', raw: (ch) => ({ type: 'ping' }), text: 'Некорректное приветствие клиента' },
      { name: 'first frame not JSON', raw: () => 'hello?', text: 'Некорректное приветствие клиента' },
      { name: 'no key', hello: { publicKey: null }, text: 'Нет ключа клиента. Обновите PELMAR' },
      { name: 'short signature', hello: { signature: Buffer.alloc(63).toString('base64') }, text: 'Нет ключа клиента. Обновите PELMAR' },
      { name: 'not a key', hello: { publicKey: Buffer.from('garbage').toString('base64') }, text: 'Некорректный ключ клиента' },
      { name: 'P-384 key', hello: { publicKey: p384.toString('base64') }, text: 'Поддерживаются только ключи P-256' },
      { name: 'signed another nonce', raw: (ch, id) => helloFor(id, crypto.randomBytes(32).toString('base64'), { name: 'x' }), text: 'Подпись ключа не прошла проверку' },
      { name: 'banned until', id: banned, text: `Вы заблокированы на этом сервере: спам. До ${localDayMinute(expires)}` },
      { name: 'banned for ever', id: foreverBanned, text: 'Вы заблокированы на этом сервере' },
      { name: 'name of 33 characters', name: 'я'.repeat(33), text: 'Введите имя от 1 до 32 символов' },
      { name: 'tab in the name', name: 'Аня\tБоря', text: 'Введите имя от 1 до 32 символов' },
      { name: 'blank name', name: '   ', text: 'Введите имя от 1 до 32 символов' },
      { name: 'zero-width space after a name', name: 'Алиса\u200b', text: 'Введите имя от 1 до 32 символов' },
      { name: 'right-to-left override', name: '\u202eасилА', text: 'Введите имя от 1 до 32 символов' },
      { name: 'registered to another key', name: ' ХОЗЯИН ', text: 'Имя «ХОЗЯИН» зарегистрировано другим пользователем. Выберите другое' },
      { name: 'taken ignoring case', name: 'аНЯ', text: 'Это имя уже занято' },
      { name: 'wrong owner password', hello: { password: 'nope' }, text: 'Неверный пароль владельца' },
    ];
    for (const k of cases) {
      await t.test(k.name, async () => {
        const who = k.id ?? identity();
        let reply, close;
        if (k.raw) {
          const conn = await open(srv.wsURL);
          const frame = k.raw(conn.challenge, who);
          conn.sendRaw(typeof frame === 'string' ? frame : JSON.stringify(frame));
          reply = await conn.next('rejected');
          close = await conn.closed;
        } else {
          ({ reply, close } = await tryHello(srv.wsURL, { id: who, name: k.name ?? 'Гость', hello: k.hello }));
        }
        assert.deepEqual(reply, { type: 'rejected', text: k.text, code: '' });
        assert.deepEqual(close, { code: 1008, reason: 'rejected' });
      });
    }

    await t.test('store failure', async () => {
      srv.sql(`CREATE TRIGGER no_users BEFORE INSERT ON users BEGIN SELECT RAISE(ABORT, 'disk on fire'); END`);
      const { reply } = await tryHello(srv.wsURL, { name: 'Новенький' });
      srv.sql('DROP TRIGGER no_users');
      assert.equal(reply.text, 'Ошибка базы данных сервера');
      await srv.waitForLine(/saving user: .*disk on fire/);
    });

    await t.test('full', async () => {
      const b = await connect(srv.wsURL, { name: 'Боря' });
      const v = await connect(srv.wsURL, { name: 'Вера' });
      const { reply } = await tryHello(srv.wsURL, { name: 'Гена' });
      assert.equal(reply.text, 'Сервер заполнен');
      b.close();
      v.close();
    });

    await t.test('hello after 15 seconds', async () => {
      const { reply, close, waited } = await late;
      assert.equal(reply.text, 'Некорректное приветствие клиента');
      assert.ok(waited >= 14000, `${waited} ms`);
      assert.deepEqual(close, { code: 1008, reason: 'rejected' });
    });
    c.close();
  } finally {
    await srv.stop();
  }
});

test('names: registered name wins, case-folded duplicates, a second window replaces the first', async () => {
  const srv = await serverOnDisk({ maxUsers: 2 });
  try {
    const reg = identity();
    srv.sql(`INSERT INTO users (uid, public_key, registered, name_key, first_seen, last_seen) VALUES ('${reg.uid}', x'00', 'Гость', 'гость', 0, 0)`);
    const a = await connect(srv.wsURL, { id: reg, name: 'Кто-то' });
    assert.equal(a.welcome.name, 'Гость');
    const other = await tryHello(srv.wsURL, { name: 'гость' });
    assert.equal(other.reply.text, 'Имя «гость» зарегистрировано другим пользователем. Выберите другое');

    const b = await connect(srv.wsURL, { name: 'Ёжик' });
    // Letter case is folded beyond ASCII, and the name check comes before the limit.
    assert.equal((await tryHello(srv.wsURL, { name: 'ЁЖИК' })).reply.text, 'Это имя уже занято');
    assert.equal((await tryHello(srv.wsURL, { name: 'Третий' })).reply.text, 'Сервер заполнен');
    // Full, and yet the same key comes back: it replaces its first window.
    const b2 = await connect(srv.wsURL, { id: b.id, name: 'Ёжик' });
    const kicked = await b.next('kicked');
    assert.equal(kicked.text, 'Вы подключились к этому серверу из другого окна');
    assert.deepEqual(await b.closed, { code: 1008, reason: 'kicked' });
    // The replaced window leaves the count once its session is gone.
    await eventually(async () => (await users(srv)) === 2, { what: 'two users' });
    assert.equal(b2.welcome.name, 'Ёжик');
    a.close();
    b2.close();
  } finally {
    await srv.stop();
  }
});

test('server password: asked once per password; never of the owner', async () => {
  const srv = await serverOnDisk({ serverPassword: 'секрет', ownerPassword: 'хозяин' });
  const ownerLogin = identity();
  const id = identity();
  try {
    let r = await tryHello(srv.wsURL, { id });
    assert.deepEqual(r.reply, { type: 'rejected', text: 'У сервера есть пароль', code: 'server_password' });
    assert.deepEqual(r.close, { code: 1008, reason: 'rejected' });
    r = await tryHello(srv.wsURL, { id, hello: { serverPassword: 'не тот' } });
    assert.deepEqual(r.reply, { type: 'rejected', text: 'Неверный пароль сервера', code: 'server_password' });
    const c = await connect(srv.wsURL, { id, hello: { serverPassword: 'секрет' } });
    c.close();
    await c.closed;
    const again = await connect(srv.wsURL, { id });
    again.close();
    await again.closed;

    // An owner-password login needs no server password and makes the first owner.
    const o = await connect(srv.wsURL, { id: ownerLogin, name: 'Владимир', hello: { password: 'хозяин' } });
    assert.equal(o.welcome.owner, true);
    await srv.waitForLine(new RegExp(`Owner is now ${ownerLogin.uid} \\(Владимир\\)$`));
    assert.equal(srv.config().ownerId, ownerLogin.uid);
    o.close();
    await o.closed;
    // The configured owner, without any password.
    const o2 = await connect(srv.wsURL, { id: ownerLogin });
    assert.equal(o2.welcome.owner, true);
    o2.close();
    // Another owner-password login has owner rights but does not become the owner.
    const second = identity();
    const s2 = await connect(srv.wsURL, { id: second, name: 'Второй', hello: { password: 'хозяин' } });
    assert.equal(s2.welcome.owner, true);
    assert.equal(srv.config().ownerId, ownerLogin.uid);
    s2.close();
  } finally {
    await srv.stop();
  }

  // A new password is asked again.
  const cfg = JSON.parse(fs.readFileSync(path.join(srv.dir, 'config.json'), 'utf8'));
  cfg.serverPassword = 'другой';
  fs.writeFileSync(path.join(srv.dir, 'config.json'), JSON.stringify(cfg));
  const next = await startServer({ cwd: srv.dir, ephemeral: false, tls: null });
  try {
    assert.equal((await tryHello(next.wsURL, { id })).reply.text, 'У сервера есть пароль');
    const o = await connect(next.wsURL, { id: ownerLogin });
    assert.equal(o.welcome.owner, true);
    o.close();
  } finally {
    await next.stop();
  }
});

test('key-agreement key: stored when its signature holds, ignored otherwise', async () => {
  const srv = await serverOnDisk();
  try {
    const good = identity();
    const dh = dhKeyFor(good);
    const a = await connect(srv.wsURL, { id: good, name: 'Хорошая', hello: dh });
    assert.equal(srv.sql(`SELECT hex(dh_key) FROM users WHERE uid = '${good.uid}'`), Buffer.from(dh.dhKey, 'base64').toString('hex').toUpperCase());

    const bad = identity();
    const forged = { dhKey: dh.dhKey, dhSig: signRaw(bad, Buffer.from('something else')).toString('base64') };
    const b = await connect(srv.wsURL, { id: bad, name: 'Плохая', hello: forged });
    assert.equal(b.welcome.uid, bad.uid);
    assert.equal(srv.sql(`SELECT coalesce(hex(dh_key), '') FROM users WHERE uid = '${bad.uid}'`), '');
    a.close();
    b.close();
  } finally {
    await srv.stop();
  }
});

test('frames: size limit, malformed commands, binary frames, pings', async () => {
  const srv = await startServer();
  try {
    const c = await connect(srv.wsURL);
    // A frame of exactly 65536 bytes is read.
    const base = JSON.stringify({ type: 'ping', requestId: 'big', text: '' });
    const big = JSON.stringify({ type: 'ping', requestId: 'big', text: 'a'.repeat(65536 - base.length) });
    assert.equal(Buffer.byteLength(big), 65536);
    c.sendRaw(big);
    assert.equal((await c.next((m) => m.requestId === 'big')).requestId, 'big');

    for (const bad of ['[]', 'not json', '{"type":"message","text":5,"requestId":"r"}', '{"type":"ping","muted":"yes"}']) {
      c.sendRaw(bad);
      const e = await c.next('error');
      assert.deepEqual(e, { type: 'error', text: 'Некорректная команда', requestId: '' }, bad);
    }
    // Binary frames are commands too, and the session goes on.
    c.sendRaw(Buffer.from(JSON.stringify({ type: 'ping', requestId: 'bin' })), { binary: true });
    assert.equal((await c.next((m) => m.requestId === 'bin')).requestId, 'bin');
    // WebSocket pings are answered.
    const pong = new Promise((resolve) => c.ws.once('pong', (data) => resolve(data.toString())));
    c.ws.ping('hi');
    assert.equal(await pong, 'hi');

    // One byte more ends the connection with 1009.
    c.sendRaw(big + ' ');
    assert.equal((await c.closed).code, 1009);
    await eventually(async () => (await users(srv)) === 0, { what: 'no users' });
  } finally {
    await srv.stop();
  }
});

test('the action budget over the wire', async () => {
  const srv = await startServer();
  try {
    const busy = 'Слишком много действий. Подождите немного';
    const c = await connect(srv.wsURL);
    const ids = [];
    const sent = performance.now();
    for (let i = 0; i < 70; i++) {
      ids.push(`r${i}`);
      c.send({ type: 'ping', requestId: `r${i}` });
    }
    const replies = [];
    for (const id of ids) replies.push(await c.next((m) => m.requestId === id));
    const seconds = (performance.now() - sent) / 1000;
    const refused = replies.filter((m) => m.type === 'error' && m.text === busy);
    assert.ok(replies.slice(0, 60).every((m) => !refused.includes(m)), 'the first 60 pass');
    // 60 units to start with, then 10 a second: the server spent the burst
    // within the time between the first send and the last reply, so at most
    // that many units came back during it.
    const refilled = Math.floor(10 * seconds);
    assert.ok(refused.length <= 10 && refused.length >= 10 - refilled, `${refused.length} refused in ${seconds} s`);
    // Refused pings cost nothing, and the budget refills: one passes again.
    await eventually(async () => (await c.request({ type: 'ping' })).text !== busy, { what: 'a ping past the budget' });
    c.close();
  } finally {
    await srv.stop();
  }
});

test('a client that stops reading is disconnected; the others carry on', async () => {
  const srv = await startServer();
  try {
    const reader = await connect(srv.wsURL, { name: 'Читатель' });
    const slow = await connect(srv.wsURL, { name: 'Соня' });
    slow.ws._socket.pause(); // reads nothing from here on
    // Every malformed frame is answered; the answers pile up in the socket
    // buffers and then in the session's queue.
    const burst = Buffer.from('[]');
    let sent = 0;
    const started = Date.now();
    let gone = false;
    slow.closed.then(() => (gone = true));
    while (!gone && Date.now() - started < 20000) {
      for (let i = 0; i < 2000; i++) slow.ws.send(burst);
      sent += 2000;
      await new Promise((r) => setImmediate(r));
      // The other session is answered promptly all along.
      if (sent % 20000 === 0) {
        await reader.request({ type: 'ping' });
        if ((await users(srv)) === 1) break;
      }
    }
    assert.equal(await users(srv), 1, `still connected after ${sent} frames`);
    slow.ws._socket.resume();
    await slow.closed;
    assert.equal(reader.isOpen, true);
    await reader.request({ type: 'ping' });
    reader.close();
  } finally {
    await srv.stop();
  }
});

test('a reader that pauses gets every broadcast intact and in order once it reads again', async () => {
  const srv = await startServer();
  try {
    const reader = await connect(srv.wsURL, { name: 'Читатель' });
    const senders = await Promise.all([0, 1, 2, 3].map((i) => connect(srv.wsURL, { name: `Автор${i}` })));
    // 200 messages of about 8 KB pile up for a reader that reads nothing
    // meanwhile, in the socket buffers and in its session's queue.
    reader.ws._socket.pause();
    const text = (i, k) => `${i}:${k}:` + 'ж'.repeat(3990);
    for (let k = 0; k < 50; k++) senders.forEach((s, i) => s.send({ type: 'message', channelId: 'general', text: text(i, k) }));
    for (const s of senders) for (let n = 0; n < 200; n++) await s.next('message', 15000);
    reader.ws._socket.resume();
    const got = [];
    for (let n = 0; n < 200; n++) got.push((await reader.next('message', 15000)).message.text);
    for (let i = 0; i < 4; i++) {
      const mine = got.filter((t) => t.startsWith(`${i}:`));
      assert.deepEqual(mine, Array.from({ length: 50 }, (_, k) => text(i, k)), `the messages of sender ${i}`);
    }
    assert.equal(reader.isOpen, true);
  } finally {
    await srv.stop();
  }
});

// Client frames of text commands, masked with a zero key (payload as is).
function maskedTextFrames(texts) {
  const parts = [];
  for (const text of texts) {
    const payload = Buffer.from(text);
    assert.ok(payload.length < 126);
    parts.push(Buffer.from([0x81, 0x80 | payload.length, 0, 0, 0, 0]), payload);
  }
  return Buffer.concat(parts);
}

test('a burst of commands in one write is answered in order; the session stays', async () => {
  const srv = await startServer();
  try {
    for (const count of [300, 5000]) {
      const c = await connect(srv.wsURL);
      const ids = Array.from({ length: count }, (_, i) => `b${count}-${i}`);
      c.ws._socket.write(maskedTextFrames(ids.map((id) => JSON.stringify({ type: 'ping', requestId: id }))));
      const replies = [];
      for (let i = 0; i < count; i++) replies.push(await c.next((m) => m.requestId !== undefined && m.requestId !== '', 15000));
      assert.deepEqual(replies.map((m) => m.requestId), ids, `${count}: every command answered, in order`);
      for (const m of replies)
        assert.ok(m.type === 'pong' || (m.type === 'error' && m.text === 'Слишком много действий. Подождите немного'), JSON.stringify(m));
      assert.equal(c.isOpen, true, `${count}: still open`);
      const after = await c.request({ type: 'ping' });
      assert.ok(after.type === 'pong' || after.type === 'error');
      c.close();
      await c.closed;
    }
  } finally {
    await srv.stop();
  }
});

test('connections reset right after the upgrade or the hello leave the server running', async () => {
  const srv = await startServer();
  try {
    const key = crypto.randomBytes(16).toString('base64');
    const upgrade =
      `GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${srv.port}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n` +
      `Sec-WebSocket-Key: ${key}\r\nSec-WebSocket-Version: 13\r\n\r\n`;
    const id = identity();
    // Opens a connection, waits for the challenge, optionally answers it,
    // then resets the connection (RST, not FIN) while the server still writes.
    const resetOne = (withHello) =>
      new Promise((resolve) => {
        const sock = net.connect(srv.port, '127.0.0.1');
        let got = Buffer.alloc(0);
        sock.on('error', () => resolve());
        sock.on('close', () => resolve());
        sock.on('data', (chunk) => {
          got = Buffer.concat([got, chunk]);
          const text = got.toString('latin1');
          const at = text.indexOf('{"type":"challenge"');
          if (at < 0 || !text.endsWith('}')) return;
          if (withHello) {
            const nonce = JSON.parse(text.slice(at)).nonce;
            const hello = Buffer.from(JSON.stringify(helloFor(id, nonce, { name: 'Сброс' })));
            const head = hello.length < 126 ? Buffer.from([0x81, 0x80 | hello.length]) : Buffer.from([0x81, 0x80 | 126, hello.length >> 8, hello.length & 255]);
            sock.write(Buffer.concat([head, Buffer.alloc(4), hello]));
          }
          sock.resetAndDestroy();
        });
        sock.write(upgrade);
      });
    for (let round = 0; round < 10; round++) {
      const batch = [];
      for (let i = 0; i < 100; i++) batch.push(resetOne(i % 2 === 1));
      await Promise.all(batch);
    }
    assert.equal((await request(srv.base + '/healthz')).status, 200);
    assert.equal(srv.child.exitCode, null);
    assert.equal(srv.child.signalCode, null);
  } finally {
    await srv.stop();
  }
});

test('the server pings every 20 seconds and ends a session whose pong does not come', async () => {
  const srv = await startServer();
  try {
    const answering = await connect(srv.wsURL, { name: 'Отвечает' });
    const silent = await connect(srv.wsURL, { name: 'Молчит', wsOptions: { autoPong: false } });
    const pinged = new Promise((resolve) => answering.ws.once('ping', () => resolve(Date.now())));
    const t0 = Date.now();
    const at = await pinged;
    // The protocol's timers: a ping after 20 s, the end 5 s after an unanswered one.
    // Only the early side is bounded tightly; a loaded machine may be late.
    assert.ok(at - t0 > 18000 && at - t0 < 30000, `first ping after ${at - t0} ms`);
    const closed = await silent.closed;
    const gone = Date.now() - t0;
    assert.ok(gone > 24000 && gone < 40000, `closed after ${gone} ms`);
    assert.equal(closed.code, 1000);
    assert.equal(answering.isOpen, true);
    await answering.request({ type: 'ping' });
    answering.close();
  } finally {
    await srv.stop();
  }
});

test('shutdown with sessions connected ends within 5 seconds', async () => {
  const srv = await startServer();
  const clients = [];
  for (let i = 0; i < 3; i++) clients.push(await connect(srv.wsURL, { name: `Гость ${i}` }));
  // And one still in its handshake.
  const half = new net.Socket();
  await new Promise((r) => half.connect(srv.port, '127.0.0.1', r));
  half.write(`GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ${crypto.randomBytes(16).toString('base64')}\r\n\r\n`);
  half.on('error', () => {});
  const t0 = Date.now();
  const r = await srv.stop('SIGTERM');
  assert.equal(r.code, 0);
  assert.ok(Date.now() - t0 < 5500, `${Date.now() - t0} ms`);
  for (const c of clients) await c.closed;
  half.destroy();
});

test('sessions over TLS', async () => {
  const srv = await startServer({ tls: 'auto' });
  try {
    assert.match(srv.wsURL, /^wss:/);
    const a = await connect(srv.wsURL, { name: 'Аня' });
    const b = await connect(srv.wsURL, { name: 'Боря' });
    // Larger than a TLS record: the command arrives in pieces.
    const reply = await b.request({ type: 'ping', requestId: 'tls', text: 'я'.repeat(20000) });
    assert.equal(reply.requestId, 'tls');
    b.close();
    assert.equal((await b.closed).code, 1000);
    a.close();
  } finally {
    await srv.stop();
  }
});
