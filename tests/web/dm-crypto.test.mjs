// Direct-message encryption checked against Node's own crypto: the same
// conversation key, additional data, safety code and file encryption must
// come out of an independent implementation of the scheme.
import assert from 'node:assert/strict';
import { createCipheriv, createDecipheriv, createHash, createPublicKey, diffieHellman, generateKeyPairSync, hkdfSync, sign } from 'node:crypto';
import { test } from 'node:test';

import {
  checkPeerKeys,
  decryptFile,
  decryptMessage,
  encryptFile,
  encryptMessage,
  fileDescriptor,
  localType,
  openMessage,
  opensAtOnce,
  parseDescriptor,
  parsePlaintext,
  PeerKeys,
  peerKeyFrom,
  plaintextOf,
  safetyCode,
  TEXTS,
} from '../../web/dm-crypto.js';
import { activateRecord, createRecord } from '../../web/identity.js';

const b64 = (bytes) => Buffer.from(bytes).toString('base64');
const sha256 = (data) => createHash('sha256').update(data).digest();
const uidOf = (spki) => sha256(spki).subarray(0, 16).toString('hex');

/** A person made with Node's crypto: signing and key-agreement pairs and the keys the server publishes. */
function nodePerson() {
  const signing = generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  const dh = generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  const spki = signing.publicKey.export({ format: 'der', type: 'spki' });
  const dhKey = dh.publicKey.export({ format: 'der', type: 'spki' });
  const dhSig = sign('sha256', Buffer.concat([Buffer.from('pelmar-dh-v1\n'), dhKey]), { key: signing.privateKey, dsaEncoding: 'ieee-p1363' });
  return { signing, dh, spki, dhKey, uid: uidOf(spki), keys: { publicKey: b64(spki), dhKey: b64(dhKey), dhSig: b64(dhSig) } };
}

const webPerson = async () => activateRecord(await createRecord('Тест', ''));
const published = (a) => ({ publicKey: b64(a.publicKey), dhKey: b64(a.dhKey), dhSig: b64(a.dhSig) });

/** The conversation key as Node derives it from a private key and the other side's SPKI. */
function nodeKey(privateKey, otherDhSpki, uidA, uidB) {
  const secret = diffieHellman({ privateKey, publicKey: createPublicKey({ key: Buffer.from(otherDhSpki), format: 'der', type: 'spki' }) });
  const salt = sha256('pelmar-dm-v1:' + [uidA, uidB].sort().join(':'));
  return Buffer.from(hkdfSync('sha256', secret, salt, 'pelmar-dm', 32));
}

function nodeSeal(key, iv, aad, plaintext) {
  const c = createCipheriv('aes-256-gcm', key, iv);
  c.setAAD(Buffer.from(aad));
  return Buffer.concat([c.update(plaintext), c.final(), c.getAuthTag()]);
}

function nodeOpen(key, iv, aad, sealed) {
  const d = createDecipheriv('aes-256-gcm', key, iv);
  if (aad !== null) d.setAAD(Buffer.from(aad));
  d.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([d.update(sealed.subarray(0, sealed.length - 16)), d.final()]);
}

test('the conversation key, nonce and additional data match an independent derivation both ways', async () => {
  const anna = await webPerson();
  const boris = nodePerson();
  const peer = await peerKeyFrom(anna, boris.uid.toUpperCase(), boris.keys);
  assert.equal(peer.ok, true);
  assert.deepEqual(Buffer.from(peer.spki), boris.spki);
  const key = nodeKey(boris.dh.privateKey, anna.dhKey, anna.uid, boris.uid);

  // Anna to Boris: Boris's side opens it with the sender>recipient additional data.
  const sent = await encryptMessage(peer.key, anna.uid, boris.uid, 'Привет, Боря 👋');
  assert.equal(sent.ok, true);
  const iv = Buffer.from(sent.iv, 'base64');
  assert.equal(iv.length, 12);
  const plain = nodeOpen(key, iv, `${anna.uid}>${boris.uid}`, Buffer.from(sent.body, 'base64'));
  assert.deepEqual(JSON.parse(plain.toString('utf8')), { t: 'Привет, Боря 👋' });
  assert.throws(() => nodeOpen(key, iv, `${boris.uid}>${anna.uid}`, Buffer.from(sent.body, 'base64')));

  // Boris to Anna, sealed by Node, read by the page; the same bytes stored
  // with "from" and "to" swapped do not open.
  const replyIv = Buffer.alloc(12, 7);
  const body = nodeSeal(key, replyIv, `${boris.uid}>${anna.uid}`, Buffer.from(JSON.stringify({ t: 'и тебе' })));
  const stored = { id: 'm1', from: boris.uid, to: anna.uid, iv: b64(replyIv), body: b64(body), at: '2026-12-16T01:00:00.000Z' };
  assert.deepEqual(await decryptMessage(peer.key, stored), { ok: true, text: 'и тебе', file: null });
  assert.deepEqual(await decryptMessage(peer.key, { ...stored, from: anna.uid, to: boris.uid }), { ok: false });
  const damaged = Buffer.from(body);
  damaged[3] ^= 1;
  assert.deepEqual(await decryptMessage(peer.key, { ...stored, body: b64(damaged) }), { ok: false });

  assert.deepEqual(await encryptMessage(peer.key, anna.uid, boris.uid, 'я'.repeat(4001)), { ok: false, error: TEXTS.tooLong });
  assert.equal((await encryptMessage(peer.key, anna.uid, boris.uid, '😀'.repeat(4000))).ok, true);
});

test('two people in the page derive one key and one safety code, whoever goes first', async () => {
  const [anna, boris] = [await webPerson(), await webPerson()];
  const fromBoris = await peerKeyFrom(boris, anna.uid, published(anna));
  const fromAnna = await peerKeyFrom(anna, boris.uid, published(boris));
  const sent = await encryptMessage(fromBoris.key, boris.uid, anna.uid, 'тест');
  assert.deepEqual(await decryptMessage(fromAnna.key, { from: boris.uid, to: anna.uid, ...sent }), { ok: true, text: 'тест', file: null });

  const codes = [await safetyCode(b64(anna.publicKey), b64(fromAnna.spki)), await safetyCode(b64(boris.publicKey), b64(fromBoris.spki))];
  assert.equal(codes[0], codes[1]);
  const [first, second] = [b64(anna.publicKey), b64(boris.publicKey)].sort();
  const d = sha256(`pelmar-safety:${first}:${second}`);
  const want = [0, 5, 10, 15, 20, 25].map((i) => String(d.readUInt32BE(i) % 100000).padStart(5, '0')).join(' ');
  assert.equal(codes[0], want);
  assert.match(want, /^\d{5}( \d{5}){5}$/);
});

test('published keys are refused unless they hash to the uid and the key-agreement key is signed by them', async () => {
  const boris = nodePerson();
  const other = nodePerson();
  const signed = (key, bytes) => b64(sign('sha256', bytes, { key, dsaEncoding: 'ieee-p1363' }));
  const rows = [
    ['genuine', boris.uid, boris.keys, null],
    ['another person\'s keys under this uid', boris.uid, other.keys, TEXTS.foreignKey],
    ['no signing key', boris.uid, { ...boris.keys, publicKey: '' }, TEXTS.foreignKey],
    ['signed without the label', boris.uid, { ...boris.keys, dhSig: signed(boris.signing.privateKey, boris.dhKey) }, TEXTS.unsigned],
    ['signed by another key', boris.uid, { ...boris.keys, dhSig: signed(other.signing.privateKey, Buffer.concat([Buffer.from('pelmar-dh-v1\n'), boris.dhKey])) }, TEXTS.unsigned],
    ['key-agreement key swapped', boris.uid, { ...boris.keys, dhKey: other.keys.dhKey }, TEXTS.unsigned],
    ['signature in DER form', boris.uid, { ...boris.keys, dhSig: b64(sign('sha256', Buffer.concat([Buffer.from('pelmar-dh-v1\n'), boris.dhKey]), boris.signing.privateKey)) }, TEXTS.unsigned],
  ];
  for (const [name, uid, keys, error] of rows) {
    const r = await checkPeerKeys(uid, keys);
    assert.deepEqual(r.ok ? null : r.error, error, name);
  }
});

test('a file: fresh key and nonce, readable by an independent AES-GCM, its descriptor round-trips inside the message', async () => {
  const bytes = new Uint8Array(70000).map((_, i) => (i * 31) & 0xff);
  const a = await encryptFile(bytes);
  const b = await encryptFile(bytes);
  assert.notEqual(a.key, b.key);
  assert.notEqual(a.iv, b.iv);
  assert.equal(Buffer.from(a.key, 'base64').length, 32);
  assert.equal(a.ciphertext.length, bytes.length + 16);
  assert.deepEqual(nodeOpen(Buffer.from(a.key, 'base64'), Buffer.from(a.iv, 'base64'), null, Buffer.from(a.ciphertext)), Buffer.from(bytes));

  const d = fileDescriptor({ id: '0123456789abcdef01234567', name: 'отчёт.pdf', mime: '', size: bytes.length }, a);
  assert.deepEqual(d, { id: '0123456789abcdef01234567', name: 'отчёт.pdf', mime: 'application/octet-stream', size: 70000, key: a.key, iv: a.iv, width: 0, height: 0 });
  const back = parsePlaintext(plaintextOf('вот', d));
  assert.deepEqual(back, { text: 'вот', file: d });
  assert.deepEqual(await decryptFile(a.ciphertext, back.file), { ok: true, bytes });
  assert.deepEqual(await decryptFile(a.ciphertext, { ...d, key: b.key }), { ok: false, error: TEXTS.fileDamaged });
  assert.deepEqual(await decryptFile(a.ciphertext, { ...d, iv: 'AAAA' }), { ok: false, error: TEXTS.fileDamaged });
});

test('the plaintext and descriptor are read defensively', () => {
  const rows = [
    ['{"t":"a"}', { text: 'a', file: null }],
    ['{"t":"a","f":null}', { text: 'a', file: null }],
    ['{"t":"a","f":{"name":"x"}}', { text: 'a', file: null }],
    ['{"t":"a","f":{"id":5}}', { text: 'a', file: null }],
    ['{"t":"a","f":["id"]}', { text: 'a', file: null }],
    ['{"f":{"id":"x","size":-3,"width":"9"}}', { text: '', file: { id: 'x', name: 'файл', mime: 'application/octet-stream', size: 0, key: '', iv: '', width: 0, height: 0 } }],
    ['[1]', null],
    ['not json', null],
  ];
  for (const [json, want] of rows) assert.deepEqual(parsePlaintext(json), want, json);
  assert.equal(parseDescriptor('x'), null);
});

test('pictures open at once below 8 MiB; only passive media keep their type in the page', () => {
  const pic = { mime: 'image/png', size: 8 * 1024 * 1024 - 1 };
  assert.equal(opensAtOnce(pic), true);
  assert.equal(opensAtOnce({ ...pic, size: 8 * 1024 * 1024 }), false);
  assert.equal(opensAtOnce({ mime: 'video/mp4', size: 10 }), false);
  assert.equal(opensAtOnce({ mime: 'image/svg+xml', size: 10 }), false);
  for (const [mime, want] of [
    ['image/jpeg', 'image/jpeg'],
    ['VIDEO/MP4', 'video/mp4'],
    ['audio/ogg', 'audio/ogg'],
    ['image/svg+xml', 'application/octet-stream'],
    ['text/html', 'application/octet-stream'],
    ['application/xhtml+xml', 'application/octet-stream'],
    ['', 'application/octet-stream'],
  ])
    assert.equal(localType(mime), want, mime);
});

test('peer keys: one lookup shared by concurrent callers, failures retried, everything forgotten on clear', async () => {
  const anna = await webPerson();
  const boris = nodePerson();
  const calls = [];
  let answer = (uid) => (uid === boris.uid ? boris.keys : Promise.reject(new Error('У этого человека ещё нет ключа для личных сообщений')));
  const keys = new PeerKeys({ fetchKeys: async (uid) => (calls.push(uid), answer(uid)), own: () => anna });

  const [a, b] = await Promise.all([keys.get(boris.uid), keys.get(boris.uid.toUpperCase())]);
  assert.equal(a, b);
  assert.deepEqual(calls, [boris.uid]);

  const missing = 'f'.repeat(32);
  assert.deepEqual(await keys.get(missing), { ok: false, error: 'У этого человека ещё нет ключа для личных сообщений' });
  answer = () => boris.keys; // a server that now hands out someone else's keys
  assert.deepEqual(await keys.get(missing), { ok: false, error: TEXTS.foreignKey });
  assert.deepEqual(calls, [boris.uid, missing, missing]);

  keys.clear();
  await keys.get(boris.uid);
  assert.deepEqual(calls, [boris.uid, missing, missing, boris.uid]);

  // A stored message opens through the cache; one whose peer has no usable key is marked failed.
  const peer = await keys.get(boris.uid);
  const sent = await encryptMessage(peer.key, anna.uid, boris.uid, 'сохранено', null);
  const dm = { id: 'x1', from: anna.uid, to: boris.uid, at: '2026-12-16T00:00:00Z', ...sent };
  assert.deepEqual(await openMessage(keys, anna.uid, dm), { id: 'x1', from: anna.uid, to: boris.uid, at: dm.at, text: 'сохранено', file: null, failed: false });
  assert.equal((await openMessage(keys, anna.uid, { ...dm, to: missing })).failed, true);
});
