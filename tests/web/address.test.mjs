import assert from 'node:assert/strict';
import { test } from 'node:test';

import { fieldsOfOrigin, joinHostPort, parseAddress, portDigits, PROBE_TEXTS, probeServer, socketURL, splitHostPort } from '../../web/address.js';

test('addresses parse to origins', () => {
  const page = { pageProtocol: 'http:' };
  const cases = [
    // [text, where, origin or null]
    ['203.0.113.5', page, 'http://203.0.113.5:7700'],
    ['203.0.113.5', { shell: true }, 'https://203.0.113.5:7700'],
    ['203.0.113.5', { pageProtocol: 'https:' }, 'https://203.0.113.5:7700'],
    ['  chat.example.com  ', page, 'http://chat.example.com:7700'],
    ['chat.example.com:8080', page, 'http://chat.example.com:8080'],
    ['chat.example.com:80', page, 'http://chat.example.com'],
    ['https://chat.example.com', page, 'https://chat.example.com'],
    ['https://chat.example.com/', page, 'https://chat.example.com'],
    ['HTTPS://Chat.Example.com:9000', page, 'https://chat.example.com:9000'],
    ['http://chat.example.com', { shell: true }, 'http://chat.example.com'],
    ['[2001:db8::1]:9000', page, 'http://[2001:db8::1]:9000'],
    ['[2001:db8::1]', page, 'http://[2001:db8::1]:7700'],
    ['localhost', page, 'http://localhost:7700'],
    ['', page, null],
    ['ftp://chat.example.com', page, null],
    ['https://user:pw@chat.example.com', page, null],
    ['https://chat.example.com/path', page, null],
    ['chat.example.com/path', page, null],
    ['chat.example.com?x=1', page, null],
    ['chat.example.com#frag', page, null],
    ['chat.example.com?', page, null],
    ['2001:db8::1', page, null],
    ['chat.example.com:99999', page, null],
  ];
  for (const [text, where, origin] of cases) {
    const got = parseAddress(text, where);
    assert.equal(got ? got.origin : null, origin, `${JSON.stringify(text)} ${JSON.stringify(where)}`);
  }
});

test('a port typed into the host field moves to the port field', () => {
  const cases = [
    ['chat.example.com:8080', { host: 'chat.example.com', port: '8080' }],
    ['https://chat.example.com:8443/', { host: 'https://chat.example.com', port: '8443' }],
    ['[::1]:7701', { host: '[::1]', port: '7701' }],
    ['chat.example.com:', { host: 'chat.example.com', port: '' }],
    ['chat.example.com:1234567', { host: 'chat.example.com', port: '12345' }],
    ['chat.example.com', null],
    ['https://chat.example.com', null],
    ['2001:db8::1', null],
  ];
  for (const [text, want] of cases) assert.deepEqual(splitHostPort(text), want, text);
  assert.equal(portDigits('7a7-0 0x9'), '77009');
  assert.equal(joinHostPort('[::1]', '7701'), '[::1]:7701');
  assert.equal(joinHostPort('chat.example.com/', ''), 'chat.example.com');
});

test('stored origins go back into the fields and round-trip', () => {
  const where = { pageProtocol: 'http:' };
  for (const origin of ['http://chat.example.com:7700', 'https://chat.example.com', 'https://chat.example.com:8443', 'http://[::1]:9000', 'http://example.org']) {
    const f = fieldsOfOrigin(origin, where);
    assert.equal(parseAddress(joinHostPort(f.host, f.port), where).origin, origin, origin);
  }
  assert.equal(socketURL('https://chat.example.com'), 'wss://chat.example.com/ws');
  assert.equal(socketURL('http://127.0.0.1:7700'), 'ws://127.0.0.1:7700/ws');
});

test('hosts must be names or addresses; a scheme being typed is not split off as a host', () => {
  const page = { pageProtocol: 'http:' };
  for (const [text, origin] of [
    ['999', null],
    ['1.2.3', null],
    ['https://999', null],
    ['https://0x7f.0.0.1', null],
    ['foo_bar.example.com', null],
    ['chat..example.com', null],
    ['-chat.example.com', null],
    ['https', null],
    ['https:7790', null],
    ['https://127.0.0.1:7790/', 'https://127.0.0.1:7790'],
    ['пример.рф', 'http://xn--e1afmkfd.xn--p1ai:7700'],
    ['my-server.local:8000', 'http://my-server.local:8000'],
  ]) assert.equal(parseAddress(text, page)?.origin ?? null, origin, text);

  // Typed one character at a time, the scheme never leaves the host field.
  const typed = 'https://127.0.0.1:7790/';
  let split = null;
  for (let i = 1; i <= typed.length && !split; i++) split = splitHostPort(typed.slice(0, i));
  assert.deepEqual(split, { host: 'https://127.0.0.1', port: '' });
});

test('a server is checked before the page leaves for it', async () => {
  const origin = 'http://127.0.0.1:7790';
  const json = (body, status = 200) => async () => new Response(JSON.stringify(body), { status, headers: { 'Content-Type': 'application/json' } });
  const ours = { name: 'Сервер', version: '0.10.0', users: 1 };
  const cases = [
    ['ours', json(ours), { info: ours }],
    ['nothing listens', async () => Promise.reject(new TypeError('Failed to fetch')), { error: PROBE_TEXTS.silent }, 2],
    ['another server without CORS', async (_url, init) => (init.mode === 'no-cors' ? new Response(null, { status: 200 }) : Promise.reject(new TypeError('Failed to fetch'))), { error: PROBE_TEXTS.foreign }, 2],
    ['another web server', async () => new Response('<html>hi</html>', { status: 200 }), { error: PROBE_TEXTS.foreign }],
    ['a 404', json({ name: 'x', version: '1' }, 404), { error: PROBE_TEXTS.foreign }],
    ['other JSON', json({ status: 'ok' }), { error: PROBE_TEXTS.foreign }],
    // Headers arrive, the body never does.
    ['a body that stalls', async (_url, init) => new Response(new ReadableStream({ start(c) { init.signal.addEventListener('abort', () => c.error(new DOMException('aborted', 'AbortError'))); } })), { error: PROBE_TEXTS.silent }],
    ['no answer at all', (_url, init) => new Promise((_, reject) => init.signal.addEventListener('abort', () => reject(new DOMException('aborted', 'AbortError')))), { error: PROBE_TEXTS.silent }],
  ];
  for (const [name, fetch, want, requests = 1] of cases) {
    const asked = [];
    const got = await probeServer(origin, { fetch: (url, init) => (asked.push(url), fetch(url, init)), timeoutMs: 50 });
    assert.deepEqual(got, want, name);
    assert.deepEqual(asked, Array(requests).fill(`${origin}/api/info`), name);
  }
  // Over HTTPS, silence may be a certificate the browser does not trust yet.
  const refused = async () => Promise.reject(new TypeError('Failed to fetch'));
  assert.deepEqual(await probeServer('https://chat.example.com', { fetch: refused }), { error: PROBE_TEXTS.silentTls });
});
