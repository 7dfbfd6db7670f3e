// The HTTP front of a running server: routes, headers, health and info.
import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, test } from 'node:test';

import { buildVersion, request, startServer } from './harness.mjs';

const securityHeaders = {
  'x-content-type-options': 'nosniff',
  'referrer-policy': 'no-referrer',
  'cache-control': 'no-store',
};

function assertSecurityHeaders(res, what) {
  for (const [k, v] of Object.entries(securityHeaders)) assert.equal(res.headers[k], v, `${what}: ${k}`);
  assert.match(res.headers['content-security-policy'], /^default-src 'self'; script-src 'self' 'wasm-unsafe-eval';/, what);
  assert.match(res.headers['content-security-policy'], /frame-src https:\/\/www\.youtube-nocookie\.com;/, what);
}

let srv;
before(async () => {
  srv = await startServer({ env: { PELMAR_LISTED: 'true', PELMAR_SERVER_PASSWORD: 'secret', PELMAR_SERVER_NAME: 'Тест' } });
});
after(async () => {
  assert.equal((await srv.stop()).code, 0);
});

test('routes answer with the security headers on every response', async () => {
  const cases = [
    { method: 'GET', path: '/healthz', status: 200 },
    { method: 'HEAD', path: '/healthz', status: 200 },
    { method: 'GET', path: '/', status: 200 },
    { method: 'GET', path: '/no-such-file.js', status: 404, body: '404 page not found\n' },
    { method: 'POST', path: '/ws', status: 405, allow: 'GET, HEAD', body: 'Method Not Allowed\n' },
    { method: 'DELETE', path: '/healthz', status: 405, allow: 'GET, HEAD' },
  ];
  for (const c of cases) {
    const res = await request(srv.base + c.path, { method: c.method });
    const what = `${c.method} ${c.path}`;
    assert.equal(res.status, c.status, what);
    assertSecurityHeaders(res, what);
    if (c.allow) assert.equal(res.headers.allow, c.allow, what);
    if (c.body) assert.equal(res.body.toString(), c.body, what);
    if (c.method === 'HEAD') assert.equal(res.body.length, 0, what);
  }
});

test('health check is exactly {"status":"ok"}', async () => {
  const res = await request(srv.base + '/healthz');
  assert.equal(res.headers['content-type'], 'application/json');
  assert.equal(res.body.toString(), '{"status":"ok"}');
  assert.equal(res.body.length, 15);
});

test('the client page is served for / with its content type', async () => {
  const res = await request(srv.base + '/');
  assert.equal(res.headers['content-type'], 'text/html; charset=utf-8');
  assert.match(res.body.toString(), /<html/);
});

test('the client\'s version module carries the build\'s version', async () => {
  const res = await request(srv.base + '/version.js');
  assert.equal(res.status, 200);
  assert.match(res.headers['content-type'], /^text\/javascript/);
  assert.match(res.body.toString(), new RegExp(`^export const CLIENT_VERSION = '${buildVersion.replaceAll('.', '\\.')}';$`, 'm'));
});

test('info: a listed server with a password is not listed', async () => {
  await srv.waitForLine(/Global server list: not listed, the server has a password$/);
  const res = await request(srv.base + '/api/info');
  assert.equal(res.status, 200);
  assert.equal(res.headers['access-control-allow-origin'], '*');
  assert.equal(res.headers['content-type'], 'application/json');
  assert.ok(res.body.toString().endsWith('}\n'));
  const info = JSON.parse(res.body);
  assert.deepEqual(
    { ...info },
    { name: 'Тест', users: 0, maxUsers: 64, version: buildVersion, avatar: '', listed: false, password: true, description: '', address: '' },
  );
});

test('oversized request headers are refused', async () => {
  const res = await request(srv.base + '/healthz', { headers: { 'X-Big': 'a'.repeat(17000) } });
  assert.equal(res.status, 431);
  assertSecurityHeaders(res, '431');
});

test('at the descriptor limit the server waits and logs once, then serves again', async () => {
  const limited = await startServer({ openFiles: 96 });
  const held = [];
  try {
    await limited.waitForLine(/Open files limit: 96$/);
    // More connections than descriptors: the surplus waits in the backlog.
    for (let i = 0; i < 200; i++) {
      const sock = net.connect(limited.port, '127.0.0.1');
      sock.on('error', () => {});
      held.push(sock);
    }
    await limited.waitForLine(/http: Accept error: .*[Tt]oo many open files/, 15000);
    for (const s of held) s.destroy();
    await limited.waitForLine(/http: accepting again$/, 15000);
    assert.equal((await request(limited.base + '/healthz')).status, 200);
    const errors = limited.lines.filter((l) => /Accept error/.test(l));
    assert.equal(errors.length, 1, `${errors.length} accept errors logged`);
  } finally {
    for (const s of held) s.destroy();
    await limited.stop();
  }
});
