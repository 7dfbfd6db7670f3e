// Avatars and the server's pictures: limits and messages, version tokens in
// the state, caching headers, ETag revalidation, removal.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { after, before, test } from 'node:test';

import { connect, identity } from './client.mjs';
import { request, startServer } from './harness.mjs';
import { gif, jpeg, png, webp } from './pictures.mjs';

const owner = identity();
let srv;
let joined = 0;
const join = (opts = {}) => connect(srv.wsURL, { name: `Гость ${++joined}`, ...opts });

before(async () => {
  srv = await startServer({ env: { PELMAR_OWNER_ID: owner.uid } });
});
after(async () => {
  await srv?.stop();
});

function send(path, token, { method = 'POST', body, headers = {} } = {}) {
  const h = { ...headers };
  if (token) h.Authorization = `Bearer ${token}`;
  return request(`${srv.base}${path}`, { method, headers: h, body }).then((r) => ({
    ...r,
    json: r.headers['content-type'] === 'application/json' ? JSON.parse(r.body.toString()) : null,
  }));
}

const version = (bytes) => crypto.createHash('sha256').update(bytes).digest('hex').slice(0, 12);

test('avatar uploads: size limit, picture types, version in the state, caching and removal', async () => {
  const a = await join();
  const b = await join();
  const cases = [
    { what: 'a PNG of exactly 160 KB', body: png(4, 4, 163840), status: 200 },
    { what: 'one byte more', body: png(4, 4, 163841), status: 400, error: 'Картинка больше 160 КБ' },
    { what: 'a text file', body: Buffer.from('just text'), status: 400, error: 'Нужна картинка PNG, JPEG, GIF или WebP' },
    { what: 'an empty body', body: Buffer.alloc(0), status: 400, error: 'Нужна картинка PNG, JPEG, GIF или WebP' },
    { what: 'an SVG', body: Buffer.from('<svg xmlns="http://www.w3.org/2000/svg"/>'), status: 400, error: 'Нужна картинка PNG, JPEG, GIF или WebP' },
    { what: 'a JPEG', body: jpeg(8, 8), status: 200 },
    { what: 'a GIF', body: gif(8, 8), status: 200 },
    { what: 'a WebP', body: webp(), status: 200 },
  ];
  for (const { what, body, status, error } of cases) {
    // A fresh session of the same user per case keeps the budget out of it.
    const again = await join({ id: a.id });
    const r = await send('/api/avatar', again.welcome.uploadToken, { body });
    again.close();
    assert.equal(r.status, status, what);
    if (error) assert.deepEqual(r.json, { error }, what);
    if (status === 200) assert.deepEqual(r.json, { avatar: version(body) }, what);
  }
  const last = webp();
  const v = version(last);
  // Every session sees the new token. The user stays online meanwhile: a newer
  // state without them may replace an unsent one that carried the token.
  const online = await join({ id: a.id });
  const seen = await b.next((m) => m.type === 'state' && m.members.some((x) => x.uid === a.welcome.uid && x.avatar === v));
  assert.ok(seen);
  online.close();

  const url = `${srv.base}/avatars/${a.welcome.uid}`;
  const fresh = await request(`${url}?v=${v}`);
  assert.equal(fresh.status, 200);
  assert.ok(fresh.body.equals(last));
  assert.equal(fresh.headers['content-type'], 'image/webp');
  assert.equal(fresh.headers['cache-control'], 'public, max-age=31536000, immutable');
  assert.equal(fresh.headers.etag, `"${v}"`);
  assert.equal(fresh.headers['access-control-allow-origin'], '*');
  assert.equal(fresh.headers['content-security-policy'], "default-src 'none'; sandbox");
  assert.equal(fresh.headers['last-modified'], undefined);
  for (const [what, address] of [['no v', url], ['an old v', `${url}?v=000000000000`], ['upper-case uid', url.toUpperCase().replace('HTTP://', 'http://').replace('/AVATARS/', '/avatars/')]]) {
    const r = await request(address);
    assert.equal(r.status, 200, what);
    assert.equal(r.headers['cache-control'], 'no-cache', what);
  }
  const revalidated = await request(url, { headers: { 'If-None-Match': `"${v}"` } });
  assert.equal(revalidated.status, 304);
  assert.equal(revalidated.body.length, 0);
  const ranged = await request(url, { headers: { Range: 'bytes=0-3' } });
  assert.equal(ranged.status, 206);
  assert.equal(ranged.body.toString(), 'RIFF');

  const remover = await join({ id: a.id });
  const removed = await send('/api/avatar', remover.welcome.uploadToken, { method: 'DELETE' });
  assert.deepEqual(removed.json, { avatar: '' });
  assert.equal((await request(url)).status, 404);
  await b.next((m) => m.type === 'state' && m.members.some((x) => x.uid === a.welcome.uid && x.avatar === ''));
  remover.close();
  a.close();
  b.close();
});

test('avatar requests without a session, over budget, and addresses that name no avatar', async () => {
  assert.deepEqual((await send('/api/avatar', null, { body: png(1, 1) })).json, { error: 'Подключитесь к серверу заново' });
  assert.equal((await send('/api/avatar', null, { body: png(1, 1) })).status, 401);
  const c = await join();
  const statuses = [];
  for (let i = 0; i < 7; i++) statuses.push((await send('/api/avatar', c.welcome.uploadToken, { body: png(1, 1) })).status);
  assert.equal(statuses.at(-1), 429);
  assert.deepEqual((await send('/api/avatar', c.welcome.uploadToken, { body: png(1, 1) })).json, { error: 'Подождите немного' });
  c.close();
  for (const address of ['/avatars/' + 'a'.repeat(31), '/avatars/' + 'g'.repeat(32), '/avatars/' + 'b'.repeat(32)]) {
    const r = await request(`${srv.base}${address}`);
    assert.equal(r.status, 404, address);
    assert.equal(r.body.toString(), '404 page not found\n');
  }
  const pre = await request(`${srv.base}/api/avatar`, { method: 'OPTIONS', headers: { Origin: 'pelmar://app' } });
  assert.equal(pre.status, 204);
  assert.equal(pre.headers['access-control-allow-methods'], 'POST, DELETE');
  assert.equal(pre.headers['access-control-allow-origin'], 'pelmar://app');
});

test('server pictures: kinds, the manage_server right, limits, state and serving', async () => {
  const boss = await join({ id: owner });
  const member = await join();
  const token = boss.welcome.uploadToken;
  const banner = png(8, 8, 3 * 1048576);
  const cases = [
    { what: 'unknown kind', path: '/api/server-image?kind=logo', token, body: png(1, 1), status: 401, error: 'Подключитесь к серверу заново' },
    { what: 'a member', path: '/api/server-image?kind=banner', token: member.welcome.uploadToken, body: png(1, 1), status: 403, error: 'Это действие доступно администратору' },
    { what: 'a banner of 3 MB', path: '/api/server-image?kind=banner', token, body: banner, status: 200, reply: { banner: version(banner) } },
    { what: 'a banner one byte over', path: '/api/server-image?kind=banner', token, body: png(8, 8, 3 * 1048576 + 1), status: 400, error: 'Картинка больше 3 МБ' },
    { what: 'an icon over 512 KB', path: '/api/server-image?kind=avatar', token, body: png(8, 8, 524289), status: 400, error: 'Картинка больше 512 КБ' },
    { what: 'an icon', path: '/api/server-image?kind=avatar', token, body: gif(2, 2), status: 200, reply: { avatar: version(gif(2, 2)) } },
  ];
  for (const { what, path, token: t, body, status, error, reply } of cases) {
    const r = await send(path, t, { body });
    assert.equal(r.status, status, what);
    assert.deepEqual(r.json, error ? { error } : reply, what);
  }
  const state = await member.next((m) => m.type === 'state' && m.serverBanner === version(banner) && m.serverAvatar === version(gif(2, 2)));
  assert.ok(state);
  const got = await request(`${srv.base}/server/banner?v=${version(banner)}`);
  assert.equal(got.status, 200);
  assert.ok(got.body.equals(banner));
  assert.equal(got.headers['cache-control'], 'public, max-age=31536000, immutable');
  assert.equal((await request(`${srv.base}/server/Avatar`)).status, 404);
  assert.equal((await request(`${srv.base}/server/avatar`)).headers['content-type'], 'image/gif');

  assert.deepEqual((await send('/api/server-image?kind=banner', token, { method: 'DELETE' })).json, { banner: '' });
  assert.equal((await request(`${srv.base}/server/banner`)).status, 404);
  boss.close();
  member.close();
});
