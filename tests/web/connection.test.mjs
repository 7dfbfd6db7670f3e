import assert from 'node:assert/strict';
import { createPublicKey, verify } from 'node:crypto';
import { beforeEach, test } from 'node:test';

import { Connection, reconnectDelay, TEXTS } from '../../web/connection.js';
import { activateRecord, createRecord } from '../../web/identity.js';
import { RequestError, Requests } from '../../web/protocol.js';
import { buildVersion, FakeClock, FakeSocket, settle, until } from './fakes.mjs';

const identity = await activateRecord(await createRecord('t', 'Аня'));
const origin = 'http://127.0.0.1:7700';

let clock;
let conn;
let closes;
beforeEach(() => {
  FakeSocket.all = [];
  clock = new FakeClock();
  conn = new Connection({ WebSocket: FakeSocket, identity: async () => identity, ...clock });
  closes = [];
  conn.on('closed', (o) => closes.push(o));
});

// Runs the handshake up to the welcome on the newest socket.
async function welcome(extra = {}) {
  const ws = FakeSocket.last();
  ws.receive({ type: 'challenge', nonce: Buffer.alloc(32, 7).toString('base64'), version: buildVersion });
  await until(() => ws.sent.length, 'hello');
  ws.receive({ type: 'welcome', selfId: 's1', uid: identity.uid, name: 'Аня', iceServers: [], uploadToken: 'tok', version: buildVersion, avatar: '', owner: false, ...extra });
  return ws;
}

test('requests settle by request id; errors carry code and knock; timeouts and closes fail them', async () => {
  const clock = new FakeClock();
  const r = new Requests(clock);
  const done = r.wait('a');
  const hist = r.wait('b', { expect: 'history' });
  const entry = r.wait('c');
  const slow = r.wait('d', { timeoutMs: 8000 });
  const rest = r.wait('e');
  assert.equal(r.handle({ type: 'done', requestId: 'a' }), true);
  assert.equal(r.handle({ type: 'message', requestId: 'b' }), false, 'a reply of another type is not taken');
  assert.equal(r.handle({ type: 'history', requestId: 'b', messages: [] }), true);
  assert.equal(r.handle({ type: 'error', requestId: 'c', text: 'Комната закрыта', code: 'locked', knock: true }), true);
  assert.equal(r.handle({ type: 'error', requestId: 'zzz', text: 'чужая' }), false);
  assert.deepEqual(await done, { type: 'done', requestId: 'a' });
  assert.equal((await hist).type, 'history');
  await assert.rejects(entry, (e) => e instanceof RequestError && e.message === 'Комната закрыта' && e.code === 'locked' && e.knock === true);
  const timedOut = assert.rejects(slow, { message: 'Сервер не ответил вовремя' });
  await clock.advance(8000);
  await timedOut;
  r.failAll();
  await assert.rejects(rest, { message: 'Подключение закрыто' });
  assert.equal(r.size, 0);
});

test('an event without request id settles a request by its predicate and is still handled', async () => {
  const r = new Requests(new FakeClock());
  const sent = r.wait('m1', { expect: 'message', match: (m) => m.message.authorUid === 'me' });
  assert.equal(r.handle({ type: 'message', message: { authorUid: 'other' } }), false);
  assert.equal(r.size, 1);
  assert.equal(r.handle({ type: 'message', message: { authorUid: 'me', id: 'x' } }), false);
  assert.equal((await sent).message.id, 'x');
});

test('the handshake signs the challenge and sends every hello field', async () => {
  const welcomes = [];
  conn.on('welcome', (w) => welcomes.push(w));
  await conn.connect({ origin, name: 'Аня', password: 'owner-pw', serverPassword: 'srv' });
  const ws = FakeSocket.last();
  assert.equal(ws.url, 'ws://127.0.0.1:7700/ws');
  const nonce = Buffer.alloc(32, 9);
  ws.receive({ type: 'challenge', nonce: nonce.toString('base64'), version: buildVersion });
  await until(() => ws.sent.length, 'hello');
  const hello = ws.sent[0];
  assert.deepEqual(Object.keys(hello).sort(), ['dhKey', 'dhSig', 'name', 'password', 'publicKey', 'serverPassword', 'signature', 'type']);
  assert.equal(hello.type, 'hello');
  assert.equal(hello.name, 'Аня');
  assert.equal(hello.password, 'owner-pw');
  assert.equal(hello.serverPassword, 'srv');
  const key = createPublicKey({ key: Buffer.from(hello.publicKey, 'base64'), format: 'der', type: 'spki' });
  const signed = Buffer.concat([Buffer.from('pelmar-hello-v1\n'), nonce]);
  assert.ok(verify('sha256', signed, { key, dsaEncoding: 'ieee-p1363' }, Buffer.from(hello.signature, 'base64')));
  assert.equal(Buffer.from(hello.dhKey, 'base64').length, identity.dhKey.length);

  assert.throws(() => conn.send({ type: 'history' }), { message: 'Нет подключения к серверу' });
  ws.receive({ type: 'welcome', selfId: 's1', uid: identity.uid, name: 'Аня', uploadToken: 't' });
  assert.equal(conn.connected, true);
  assert.equal(welcomes[0].welcome.version, '0.0.0', 'a welcome without version counts as 0.0.0');
  assert.deepEqual(welcomes[0].welcome.iceServers, []);
  assert.equal(conn.params.password, '', 'the owner password is not reused for reconnects');
});

test('requests go out with a request id; unmatched messages reach the page', async () => {
  const seen = [];
  conn.on('message', (m) => seen.push(m));
  await conn.connect({ origin, name: 'Аня' });
  const ws = await welcome();
  const reply = conn.request({ type: 'edit_message', messageId: 'm', text: 'x' });
  const sent = ws.sent.at(-1);
  assert.match(sent.requestId, /^[0-9a-f-]{36}$/);
  ws.receive({ type: 'message_edited', message: { id: 'm' } });
  ws.receive({ type: 'done', requestId: sent.requestId });
  await reply;
  ws.receive({ type: 'error', requestId: '', text: 'Слишком много действий. Подождите немного' });
  assert.deepEqual(seen.map((m) => m.type), ['message_edited', 'error']);
});

test('ping is measured half a second after the welcome and then every ten seconds', async () => {
  const pings = [];
  conn.on('ping', (p) => pings.push(p));
  await conn.connect({ origin, name: 'Аня' });
  const ws = await welcome();
  await clock.advance(500);
  const ping = ws.sent.at(-1);
  assert.equal(ping.type, 'ping');
  await clock.advance(42);
  ws.receive({ type: 'pong', requestId: ping.requestId });
  await settle();
  assert.deepEqual(pings, [42]);
  await clock.advance(10000);
  assert.equal(ws.sent.at(-1).type, 'ping');
  assert.notEqual(ws.sent.at(-1).requestId, ping.requestId);
  await clock.advance(8000);
  assert.deepEqual(pings, [42, null], 'an unanswered ping clears the figure');
});

test('a lost connection reconnects after 1, 2, 4 … 30 seconds; a welcome resets the count', async () => {
  assert.deepEqual([0, 1, 2, 3, 4, 5, 6, 9].map(reconnectDelay), [1, 2, 4, 8, 16, 30, 30, 30]);
  await conn.connect({ origin, name: 'Аня' });
  let ws = await welcome();
  const open = conn.request({ type: 'ping' }, { expect: 'pong' });
  ws.drop();
  await assert.rejects(open, { message: 'Подключение закрыто' });
  assert.equal(closes[0].kind, 'lost');
  assert.equal(closes[0].text, TEXTS.lost);
  const delays = [];
  for (let i = 0; i < 3; i++) {
    delays.push(clock.pending()[0]);
    await clock.advance(clock.pending()[0]);
    FakeSocket.last().drop(); // the server is still down
  }
  assert.deepEqual(delays, [1000, 2000, 4000]);
  assert.deepEqual(closes.map((c) => c.kind), ['lost', 'retrying', 'retrying', 'retrying']);
  await clock.advance(8000);
  ws = await welcome();
  assert.equal(conn.connected, true);
  assert.equal(FakeSocket.last().sent[0].name, 'Аня', 'reconnects use the remembered name');
  ws.drop();
  assert.equal(clock.pending()[0], 1000);
});

test('close outcomes: kick, server password, rejection, time-out, hand disconnect', async () => {
  // Kicked: the kick text, no reconnect.
  await conn.connect({ origin, name: 'Аня' });
  let ws = await welcome();
  ws.receive({ type: 'kicked', text: 'Вы подключились к этому серверу из другого окна' });
  ws.drop();
  assert.deepEqual(closes.at(-1), { kind: 'kicked', text: 'Вы подключились к этому серверу из другого окна' });
  assert.deepEqual(clock.pending(), []);

  // Server password asked, then refused.
  for (const [text, wrong] of [['У сервера есть пароль', false], ['Неверный пароль сервера', true]]) {
    await conn.connect({ origin, name: 'Аня' });
    ws = FakeSocket.last();
    ws.receive({ type: 'rejected', text, code: 'server_password' });
    ws.drop();
    assert.equal(closes.at(-1).kind, 'serverPassword');
    assert.equal(closes.at(-1).wrongPassword, wrong);
  }

  // A rejection by hand shows its text.
  await conn.connect({ origin, name: 'Аня' });
  ws = FakeSocket.last();
  ws.receive({ type: 'rejected', text: 'Это имя уже занято', code: '' });
  ws.drop();
  assert.deepEqual(closes.at(-1), { kind: 'failed', text: 'Это имя уже занято', rejected: true });

  // No welcome within 12 seconds.
  await conn.connect({ origin, name: 'Аня' });
  await clock.advance(12000);
  assert.deepEqual(closes.at(-1), { kind: 'failed', text: TEXTS.noAnswer, rejected: false });
  assert.deepEqual(clock.pending(), []);

  // Refused at once.
  await conn.connect({ origin, name: 'Аня' });
  FakeSocket.last().drop();
  assert.equal(closes.at(-1).text, TEXTS.cannotConnect);

  // By hand: no reconnect, and the old socket's late events are ignored.
  await conn.connect({ origin, name: 'Аня' });
  ws = await welcome();
  conn.disconnect();
  assert.deepEqual(closes.at(-1), { kind: 'manual', text: 'Вы отключились от сервера.' });
  const count = closes.length;
  ws.onclose?.({});
  ws.receive({ type: 'welcome' });
  assert.equal(closes.length, count);
  assert.equal(conn.connected, false);
  assert.deepEqual(clock.pending(), []);
});

test('connecting again replaces a live connection: its requests fail, and it leaves no close outcome', async () => {
  await conn.connect({ origin, name: 'Аня' });
  const first = await welcome();
  const open = conn.request({ type: 'ping' }, { expect: 'pong' });
  await conn.connect({ origin, name: 'Аня', serverPassword: 'x' });
  await assert.rejects(open, { message: 'Подключение закрыто' });
  assert.equal(conn.connected, false);
  assert.equal(first.closed, true);
  await settle();
  assert.deepEqual(closes, []);
  await welcome();
  assert.equal(FakeSocket.last().sent[0].serverPassword, 'x');
  assert.equal(conn.connected, true);
});

test('reconnectNow runs a pending reconnect at once; events of an older socket are ignored', async () => {
  await conn.connect({ origin, name: 'Аня' });
  const first = await welcome();
  first.drop();
  assert.equal(conn.reconnectNow(), true);
  await settle();
  assert.equal(FakeSocket.all.length, 2);
  first.receive({ type: 'welcome', selfId: 'old' });
  assert.equal(conn.connected, false);
  assert.equal(conn.reconnectNow(), false);
});
