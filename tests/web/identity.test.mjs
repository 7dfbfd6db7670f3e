import assert from 'node:assert/strict';
import { createHash, createPublicKey, verify } from 'node:crypto';
import { test } from 'node:test';

import {
  activateRecord,
  createRecord,
  DH_LABEL,
  Identities,
  identityCaption,
  keyFileName,
  keyFileText,
  signHello,
  TEXTS,
} from '../../web/identity.js';
import { createPrefs, KEYS } from '../../web/settings.js';
import { MemoryStorage } from './fakes.mjs';

const spkiKey = (bytes) => createPublicKey({ key: Buffer.from(bytes), format: 'der', type: 'spki' });
const verifyRaw = (spki, message, sig) => verify('sha256', Buffer.from(message), { key: spkiKey(spki), dsaEncoding: 'ieee-p1363' }, Buffer.from(sig));

test('the uid and both signed payloads match what the server checks', async () => {
  const active = await activateRecord(await createRecord('Тест', 'Аня'));
  const want = createHash('sha256').update(active.publicKey).digest().subarray(0, 16).toString('hex');
  assert.equal(active.uid, want);
  assert.equal(active.record.uid, want);
  assert.match(active.uid, /^[0-9a-f]{32}$/);

  const nonce = crypto.getRandomValues(new Uint8Array(32));
  const sig = await signHello(active, nonce);
  assert.equal(sig.length, 64);
  assert.ok(verifyRaw(active.publicKey, Buffer.concat([Buffer.from('pelmar-hello-v1\n'), nonce]), sig));

  assert.equal(spkiKey(active.dhKey).asymmetricKeyDetails.namedCurve, 'prime256v1');
  assert.ok(verifyRaw(active.publicKey, Buffer.concat([Buffer.from(DH_LABEL), active.dhKey]), active.dhSig));
});

test('a key file exported from one browser imports in another as the same uid, once', async () => {
  const a = new Identities(createPrefs(new MemoryStorage()));
  await a.load();
  a.update(a.activeId, { label: 'Рабочая / ноут', nick: 'Аня' });
  const record = a.get(a.activeId);
  const text = keyFileText(record);
  const file = JSON.parse(text);
  assert.deepEqual(Object.keys(file), ['format', 'version', 'label', 'nick', 'created', 'privateJwk', 'publicJwk', 'privateDhJwk', 'publicDhJwk']);
  assert.equal(file.format, 'pelmar-identity');
  assert.equal(file.version, 2);
  assert.ok(text.includes('\n  "version": 2,'));
  assert.equal(keyFileName(record), `pelmar-Рабочая-ноут-${record.uid.slice(0, 8)}.json`);

  const b = new Identities(createPrefs(new MemoryStorage()));
  await b.load();
  const first = await b.importFile(text, 'x.json');
  assert.equal(first.existed, false);
  assert.equal(first.record.uid, record.uid);
  assert.equal(first.record.label, 'Рабочая / ноут');
  assert.equal(first.record.nick, 'Аня');
  assert.deepEqual(first.record.publicDhJwk, record.publicDhJwk);
  const again = await b.importFile(text, 'x.json');
  assert.equal(again.existed, true);
  assert.equal(TEXTS.exists(again.record.label), 'Эта личность уже есть: «Рабочая / ноут»');
  assert.equal(b.list.length, 2);
  const active = await b.activate(first.record.id);
  assert.equal(active.uid, record.uid);
});

test('an old key file without DH keys gets a fresh pair; its label falls back to the file name', async () => {
  const r = await createRecord('x', '');
  const old = JSON.stringify({ privateJwk: r.privateJwk, publicJwk: r.publicJwk });
  const ids = new Identities(createPrefs(new MemoryStorage()));
  await ids.load();
  const { record } = await ids.importFile(old, 'pelmar-Старая-12345678.json');
  assert.equal(record.label, 'pelmar-Старая-12345678');
  assert.equal(record.uid, r.uid);
  assert.equal(record.privateDhJwk.crv, 'P-256');
  assert.notDeepEqual(record.publicDhJwk, r.publicDhJwk);
});

test('bad key files are refused with their texts', async () => {
  const a = await createRecord('a', '');
  const b = await createRecord('b', '');
  const ids = new Identities(createPrefs(new MemoryStorage()));
  await ids.load();
  const cases = [
    ['not json', TEXTS.unreadable],
    ['[]', TEXTS.notKeyFile],
    ['{"format":"other"}', TEXTS.notKeyFile],
    ['{"format":"pelmar-identity"}', TEXTS.noKey],
    [JSON.stringify({ privateJwk: a.privateJwk }), TEXTS.noKey],
    [JSON.stringify({ privateJwk: a.privateJwk, publicJwk: b.publicJwk }), TEXTS.mismatch],
    [JSON.stringify({ privateJwk: { kty: 'EC' }, publicJwk: a.publicJwk }), TEXTS.mismatch],
  ];
  for (const [text, message] of cases) await assert.rejects(ids.importFile(text), { message }, text);
  assert.equal(ids.list.length, 1);
});

test('first start migrates the old single key, labelled "Основная" with the stored nickname', async () => {
  const r = await createRecord('x', '');
  const storage = new MemoryStorage({
    [KEYS.oldIdentity]: JSON.stringify({ privateJwk: r.privateJwk, publicJwk: r.publicJwk }),
    [KEYS.nickname]: JSON.stringify('Борис'),
  });
  const ids = new Identities(createPrefs(storage));
  const active = await ids.load();
  assert.equal(active.uid, r.uid);
  assert.equal(active.record.label, 'Основная');
  assert.equal(active.record.nick, 'Борис');
  assert.equal(storage.getItem(KEYS.oldIdentity), null);
  const saved = JSON.parse(storage.getItem(KEYS.identities));
  assert.equal(saved.active, active.record.id);
  assert.equal(saved.list[0].privateDhJwk.crv, 'P-256');

  // The next start reads the list back and keeps the keys.
  const again = await new Identities(createPrefs(storage)).load();
  assert.equal(again.uid, r.uid);
});

test('a broken active record is replaced by a new identity; removing keeps one', async () => {
  const storage = new MemoryStorage({
    [KEYS.identities]: JSON.stringify({ active: 'i-bad', list: [{ id: 'i-bad', label: 'Сломанная', nick: 'Аня', privateJwk: {}, publicJwk: {} }] }),
  });
  const ids = new Identities(createPrefs(storage));
  const active = await ids.load();
  assert.equal(active.record.label, 'Новая личность');
  assert.equal(ids.list.length, 2);
  await ids.remove('i-bad');
  assert.deepEqual(ids.list.map((r) => r.id), [active.record.id]);
  await ids.remove(active.record.id);
  assert.equal(ids.list.length, 1);
  assert.equal(JSON.parse(storage.getItem(KEYS.identities)).list.length, 1);
});

test('identities are told apart by their name and key fingerprint', () => {
  const uid = '3f9d338e1a2b4c5d6e7f8091a2b3c4d5';
  assert.equal(identityCaption({ nick: 'Вера', uid }), 'Вера · ключ 3f9d 338e 1a2b 4c5d');
  assert.equal(identityCaption({ nick: '', uid }), 'ключ 3f9d 338e 1a2b 4c5d');
  assert.equal(identityCaption({ nick: 'Вера' }), 'Вера');
});
