// Feeds and direct messages over the wire: who may post, comment, edit and
// delete in a feed and who sees it happen; encrypted direct messages stored
// and relayed byte for byte, the same history from either side, the
// conversation list, and keys that are only handed out when they prove
// themselves.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { connect, dhKeyFor, identity, signRaw } from './client.mjs';
import { startServer, tempDir } from './harness.mjs';

const ownerPassword = 'хозяин';
const noRight = 'Недостаточно прав';

// A server whose database the test can write to while it runs (file
// records stand in for uploads).
async function serverOnDisk() {
  const dir = tempDir();
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ tls: 'off', checkUpdates: false }));
  const srv = await startServer({ cwd: dir, ephemeral: false, tls: null, env: { PELMAR_OWNER_PASSWORD: ownerPassword } });
  srv.sql = (text) => {
    const r = spawnSync('sqlite3', ['-cmd', '.timeout 5000', path.join(dir, 'data', 'pelmar.db'), text], { encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    return r.stdout.trim();
  };
  srv.cleanup = async () => {
    await srv.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  };
  return srv;
}

const outcome = (r) => (r.type === 'error' ? r.text : r.type);

// Rows of [connection, command, expected reply type or error text].
async function runTable(rows) {
  for (const [who, cmd, want] of rows)
    assert.equal(outcome(await who.request(cmd)), want, `${who.welcome.name}: ${JSON.stringify(cmd)}`);
}

// Everything a connection has received and not yet taken, once what was
// sent before has arrived.
async function drained(c) {
  await c.request({ type: 'ping' });
  return c.unread.splice(0);
}

const feedEvents = new Set(['post', 'post_deleted', 'comment', 'comment_deleted']);

test('a feed: posts and comments reach its viewers, with the rights each step needs', async () => {
  const srv = await serverOnDisk();
  const open = [];
  const join = async (name, hello = {}) => {
    const c = await connect(srv.wsURL, { name, hello });
    open.push(c);
    return c;
  };
  try {
    const owner = await join('Хозяйка', { password: ownerPassword });
    const anya = await join('Аня');
    const outsider = await join('Чужой');
    await runTable([
      [owner, { type: 'set_role', targetId: outsider.welcome.selfId, roleId: 'guest' }, 'done'],
      [owner, { type: 'create_channel', name: 'новости', kind: 'posts', categoryId: 'main' }, 'done'],
    ]);
    await owner.request({ type: 'ping' });
    const feed = owner.lastState.channels.find((c) => c.name === 'новости').id;
    await runTable([[owner, { type: 'set_override', scope: feed, roleId: 'guest', allow: [], deny: ['view'] }, 'done']]);
    // Uploads stand in as file records: one of the owner's, one of Anya's.
    srv.sql(`INSERT INTO files (id, name, mime, kind, size, width, height, uploader, created) VALUES
      ('f-owner', 'кот.png', 'image/png', 'image', 2048, 640, 480, '${owner.welcome.uid}', 1),
      ('f-anya', 'a.txt', 'text/plain', 'file', 5, 0, 0, '${anya.welcome.uid}', 2)`);
    for (const c of [owner, anya, outsider]) await drained(c);

    // The owner posts with a picture; every viewer gets it, the sender too.
    owner.send({ type: 'create_post', channelId: feed, title: '  Новости  ', text: '**жирно**', fileId: 'f-owner' });
    const posted = (await anya.next('post')).post;
    assert.deepEqual((await owner.next('post')).post, posted);
    assert.equal(posted.title, 'Новости');
    assert.equal(posted.authorUid, owner.welcome.uid);
    assert.deepEqual(posted.file, { id: 'f-owner', name: 'кот.png', mime: 'image/png', kind: 'image', size: 2048, width: 640, height: 480 });
    assert.equal(posted.edited, false);
    assert.equal(posted.comments, 0);

    anya.send({ type: 'comment', postId: posted.id, text: 'Ура!' });
    const commented = await owner.next('comment');
    assert.equal(commented.channelId, feed);
    assert.equal(commented.comment.text, 'Ура!');
    assert.deepEqual((await anya.next('comment')).comment, commented.comment);

    await runTable([
      [anya, { type: 'create_post', channelId: feed, title: 'можно?' }, 'Писать посты в этой ленте вам нельзя; комментировать можно'],
      [anya, { type: 'message', channelId: feed, text: 'привет' }, 'В ленте пишут посты и комментарии к ним'],
      [owner, { type: 'create_post', channelId: feed, title: 'чужой файл', fileId: 'f-anya' }, 'Файл не найден. Загрузите его ещё раз'],
      [owner, { type: 'create_post', channelId: feed, title: 'x'.repeat(121) }, 'Заголовок — до 120 символов, текст — до 20 000'],
      [outsider, { type: 'posts', channelId: feed }, 'Лента не найдена'],
      [outsider, { type: 'comments', postId: posted.id }, 'Пост не найден'],
      [outsider, { type: 'comment', postId: posted.id, text: 'я тут' }, 'Пост не найден'],
      [outsider, { type: 'create_post', channelId: feed, title: 'я тут' }, 'Лента не найдена'],
      [anya, { type: 'update_post', postId: posted.id, title: 'моё' }, noRight],
      [anya, { type: 'delete_post', postId: posted.id }, noRight],
      [outsider, { type: 'delete_comment', commentId: commented.comment.id }, noRight],
      [owner, { type: 'update_post', postId: posted.id, title: 'Главное', text: 'обновлено' }, 'done'],
      [anya, { type: 'comments', postId: posted.id }, 'comments'],
      [anya, { type: 'posts', channelId: feed }, 'posts'],
      [owner, { type: 'delete_comment', commentId: commented.comment.id }, 'done'],
    ]);
    const edited = (await anya.next('post')).post;
    assert.deepEqual([edited.title, edited.text, edited.edited, edited.comments, edited.file.id], ['Главное', 'обновлено', true, 1, 'f-owner']);
    assert.deepEqual(await anya.next('comment_deleted'), { type: 'comment_deleted', commentId: commented.comment.id, postId: posted.id });

    // The picture's record is evicted: the post lists it as gone.
    srv.sql("DELETE FROM files WHERE id = 'f-owner'");
    const page = await anya.request({ type: 'posts', channelId: feed });
    assert.deepEqual(page.posts.map((p) => [p.id, p.file, p.comments]), [[posted.id, { id: 'f-owner', gone: true }, 0]]);
    assert.equal(page.more, false);

    await runTable([[owner, { type: 'delete_post', postId: posted.id }, 'done']]);
    assert.deepEqual(await anya.next('post_deleted'), { type: 'post_deleted', postId: posted.id, channelId: feed });
    assert.deepEqual((await anya.request({ type: 'posts', channelId: feed })).posts, []);

    // Nothing of the feed ever reached the member who may not view it.
    const seen = (await drained(outsider)).filter((m) => feedEvents.has(m.type));
    assert.deepEqual(seen, []);
  } finally {
    for (const c of open) c.close();
    await srv.cleanup();
  }
});

test('direct messages: relayed and stored byte for byte, one history from both sides, the list and the keys', async () => {
  const srv = await serverOnDisk();
  const open = [];
  const join = async (name, id = identity(), hello = dhKeyFor(id)) => {
    const c = await connect(srv.wsURL, { id, name, hello });
    open.push(c);
    return c;
  };
  try {
    const anyaId = identity();
    const anyaKeys = dhKeyFor(anyaId);
    const anya = await join('Аня', anyaId, anyaKeys);
    const borya = await join('Боря');
    // A key signed by someone else, and one signed without the label.
    const forgerId = identity();
    const forged = dhKeyFor(identity());
    const forger = await join('Подделка', forgerId, forged);
    const sloppyId = identity();
    const raw = crypto.randomBytes(65);
    const sloppy = await join('Небрежный', sloppyId, { dhKey: raw.toString('base64'), dhSig: signRaw(sloppyId, raw).toString('base64') });
    const unsigned = await join('Без подписи', identity(), { dhKey: dhKeyFor(identity()).dhKey });
    const silent = await join('Без ключа', identity(), {});

    // Bodies with every byte value; the server neither reads nor changes them.
    const iv = crypto.randomBytes(12);
    const body = Buffer.concat([Buffer.from([0, 0xff, 0x0a, 0x22]), crypto.randomBytes(24572)]);
    assert.equal((await anya.request({ type: 'dm_send', uid: borya.welcome.uid.toUpperCase(), iv: iv.toString('base64'), body: body.toString('base64') })).type, 'done');
    const got = (await borya.next('dm')).dm;
    assert.deepEqual((await anya.next('dm')).dm, got);
    assert.deepEqual([got.from, got.to], [anya.welcome.uid, borya.welcome.uid]);
    assert.ok(Buffer.from(got.iv, 'base64').equals(iv));
    assert.ok(Buffer.from(got.body, 'base64').equals(body));
    assert.equal(srv.sql(`SELECT hex(iv) || ':' || hex(body) FROM dms WHERE id = '${got.id}'`),
      `${iv.toString('hex')}:${body.toString('hex')}`.toUpperCase());
    const answer = { type: 'dm_send', uid: anya.welcome.uid, iv: crypto.randomBytes(12).toString('base64'), body: 'AQID' };
    assert.equal((await borya.request(answer)).type, 'done');
    await anya.next('dm');

    const fromAnya = await anya.request({ type: 'dm_history', uid: borya.welcome.uid });
    const fromBorya = await borya.request({ type: 'dm_history', uid: anya.welcome.uid.toUpperCase() });
    assert.equal(fromAnya.dms.length, 2);
    assert.deepEqual(fromAnya.dms, fromBorya.dms);
    assert.deepEqual(fromAnya.dms[0], got);
    assert.equal(fromBorya.uid, anya.welcome.uid);
    assert.equal(fromAnya.more, false);
    assert.deepEqual((await silent.request({ type: 'dm_history', uid: borya.welcome.uid })).dms, []);

    const lastAt = fromAnya.dms[1].at;
    assert.deepEqual((await anya.request({ type: 'dm_list' })).peers, [{ uid: borya.welcome.uid, name: 'Боря', avatar: '', lastAt }]);
    assert.deepEqual((await borya.request({ type: 'dm_list' })).peers, [{ uid: anya.welcome.uid, name: 'Аня', avatar: '', lastAt }]);
    assert.deepEqual((await silent.request({ type: 'dm_list' })).peers, []);

    const keys = await borya.request({ type: 'user_keys', uid: anya.welcome.uid.toUpperCase() });
    assert.deepEqual(keys.keys, { uid: anya.welcome.uid, name: 'Аня', publicKey: anyaId.publicKey.toString('base64'), ...anyaKeys });

    // Keys that do not prove themselves are neither stored nor handed out,
    // and nobody can be written to without one.
    const noKeys = 'У этого человека ещё нет ключа для личных сообщений';
    const noKeysHint = `${noKeys}: он должен зайти на сервер с PELMAR 0.4 или новее`;
    for (const c of [forger, sloppy, unsigned, silent])
      assert.equal(srv.sql(`SELECT coalesce(hex(dh_key), '') FROM users WHERE uid = '${c.welcome.uid}'`), '', c.welcome.name);
    const send = (uid, fields = {}) => ({ type: 'dm_send', uid, iv: iv.toString('base64'), body: 'AA==', ...fields });
    await runTable([
      [anya, { type: 'user_keys', uid: forger.welcome.uid }, noKeysHint],
      [anya, { type: 'user_keys', uid: sloppy.welcome.uid }, noKeysHint],
      [anya, { type: 'user_keys', uid: unsigned.welcome.uid }, noKeysHint],
      [anya, { type: 'user_keys', uid: silent.welcome.uid }, noKeysHint],
      [anya, send(forger.welcome.uid), noKeys],
      [anya, send(anya.welcome.uid), 'Некому отправить'],
      [anya, send(borya.welcome.uid.slice(1)), 'Некому отправить'],
      [anya, send(borya.welcome.uid, { iv: crypto.randomBytes(16).toString('base64') }), 'Сообщение слишком длинное'],
      [anya, send(borya.welcome.uid, { body: '' }), 'Сообщение слишком длинное'],
      [anya, send(borya.welcome.uid, { body: crypto.randomBytes(24577).toString('base64') }), 'Сообщение слишком длинное'],
    ]);
    // A key planted in the database behind the server's back is not served either.
    srv.sql(`UPDATE users SET dh_key = x'${crypto.randomBytes(65).toString('hex')}', dh_sig = x'${Buffer.from(anyaKeys.dhSig, 'base64').toString('hex')}' WHERE uid = '${silent.welcome.uid}'`);
    await runTable([[anya, { type: 'user_keys', uid: silent.welcome.uid }, noKeysHint]]);
    // Refused messages were not stored.
    assert.equal(srv.sql('SELECT count(*) FROM dms'), '2');
  } finally {
    for (const c of open) c.close();
    await srv.cleanup();
  }
});
