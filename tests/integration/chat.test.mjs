// Text chat over the wire: messages, replies, edits, deletions, history
// pages, and a member who may not view the channel.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { identity, connect } from './client.mjs';
import { startServer, tempDir } from './harness.mjs';

// A server whose database was prepared before it started: 250 messages in
// "ideas", and a guest user for whom "general" is hidden.
let srv;
let dir;
const outsider = identity();

function sql(statements) {
  execFileSync('sqlite3', [path.join(dir, 'data/pelmar.db'), statements]);
}

before(async () => {
  dir = tempDir();
  const first = await startServer({ cwd: dir, ephemeral: false });
  assert.equal((await first.stop()).code, 0);
  sql(`
    WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 249)
      INSERT INTO messages (id, channel_id, author_uid, author, text, at)
      SELECT 'old' || (1000 + i), 'ideas', '${'0'.repeat(32)}', 'Архив', 'm' || i, 1700000000000 + i FROM n;
    INSERT INTO users (uid, public_key, first_seen, last_seen, role_id) VALUES ('${outsider.uid}', x'00', 0, 0, 'guest');
    INSERT INTO overrides (scope, role_id, allow, deny) VALUES ('general', 'guest', '[]', '["view"]');
  `);
  srv = await startServer({ cwd: dir, ephemeral: false, port: first.port });
});

after(async () => {
  await srv?.stop();
  fs.rmSync(dir, { recursive: true, force: true });
});

test('two clients chat in "general"; a member without "view" sees nothing of it', async () => {
  const anya = await connect(srv.wsURL, { name: 'Аня' });
  const borya = await connect(srv.wsURL, { name: 'Боря' });
  const guest = await connect(srv.wsURL, { id: outsider, name: 'Чужой' });
  try {
    // The guest's picture of the server has no "general".
    const state = await guest.next((m) => m.type === 'state' && m.members.length === 3);
    assert.ok(!state.channels.some((c) => c.id === 'general'));
    assert.ok(!('general' in state.me.scopes));
    assert.equal(state.me.role, 'guest');

    anya.send({ type: 'message', channelId: 'general', text: '  Привет, Боря!  ' });
    const got = await borya.next('message');
    assert.equal(got.message.text, 'Привет, Боря!');
    assert.equal(got.message.author, 'Аня');
    assert.equal(got.message.authorUid, anya.welcome.uid);
    assert.deepEqual((await anya.next('message')).message, got.message);
    const id = got.message.id;

    borya.send({ type: 'message', channelId: 'general', text: 'Привет!', replyTo: id });
    const reply = (await anya.next('message')).message;
    assert.equal(reply.replyTo, id);
    assert.deepEqual(reply.reply, { id, authorUid: anya.welcome.uid, author: 'Аня', text: 'Привет, Боря!' });
    await borya.next('message');

    assert.equal((await borya.request({ type: 'edit_message', messageId: id, text: 'x' })).text,
      'Изменить можно только своё сообщение');
    assert.equal((await anya.request({ type: 'edit_message', messageId: id, text: 'Привет всем!' })).type, 'done');
    for (const c of [anya, borya]) {
      const edited = (await c.next('message_edited')).message;
      assert.equal(edited.text, 'Привет всем!');
      assert.equal(edited.edited, true);
    }

    assert.equal((await borya.request({ type: 'delete_message', messageId: id })).text,
      'Удалить можно своё сообщение; чужие — модераторы');
    assert.equal((await anya.request({ type: 'delete_message', messageId: id })).type, 'done');
    for (const c of [anya, borya]) assert.deepEqual(await c.next('message_deleted'), { type: 'message_deleted', channelId: 'general', messageId: id });

    const history = await borya.request({ type: 'history', channelId: 'general' });
    assert.deepEqual(history.messages.map((m) => m.text), ['Привет!']);
    assert.deepEqual(history.messages[0].reply, { id, gone: true });

    // Refused exactly like a channel that does not exist.
    for (const channelId of ['general', 'no-such-channel']) {
      assert.equal((await guest.request({ type: 'history', channelId })).text, 'Канал не найден');
      assert.equal((await guest.request({ type: 'message', channelId, text: 'можно?' })).text, 'Канал не найден');
    }
    assert.equal((await guest.request({ type: 'delete_message', messageId: reply.id })).text, 'Сообщение не найдено');
    assert.equal((await guest.request({ type: 'ping' })).type, 'pong');
    assert.ok(!guest.unread.some((m) => m.type.startsWith('message')), JSON.stringify(guest.unread.map((m) => m.type)));
  } finally {
    for (const c of [anya, borya, guest]) c.close();
  }
});

test('history pages backwards: 100, 100, 50', async () => {
  const c = await connect(srv.wsURL, { name: 'Читатель' });
  try {
    const p1 = await c.request({ type: 'history', channelId: 'ideas' });
    assert.equal(p1.messages.length, 100);
    assert.equal(p1.more, true);
    assert.equal(p1.before, '');
    assert.equal(p1.messages[0].text, 'm150');
    assert.equal(p1.messages[99].text, 'm249');
    assert.equal(Date.parse(p1.messages[0].at), 1700000000150);

    const p2 = await c.request({ type: 'history', channelId: 'ideas', before: p1.messages[0].id });
    assert.equal(p2.before, p1.messages[0].id);
    assert.deepEqual([p2.messages.length, p2.more, p2.messages[0].text], [100, true, 'm50']);

    const p3 = await c.request({ type: 'history', channelId: 'ideas', before: p2.messages[0].id });
    assert.deepEqual([p3.messages.length, p3.more, p3.messages[0].text, p3.messages[49].text], [50, false, 'm0', 'm49']);
  } finally {
    c.close();
  }
});

test('unknown commands and those of missing subsystems', async () => {
  const c = await connect(srv.wsURL, { name: 'Пробующий' });
  try {
    assert.deepEqual(await c.request({ type: 'foo', requestId: 'r1' }), { type: 'error', text: 'Неизвестная команда', requestId: 'r1' });
    assert.equal((await c.request({ type: 'offer' })).text, 'Неполное предложение соединения');
    assert.equal((await c.request({ type: 'update_server' })).text, 'Обновить сервер может только владелец');
  } finally {
    c.close();
  }
});
