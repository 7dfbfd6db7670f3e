// Channels and rooms over the wire: the layout commands, who may use them,
// room settings and passwords, knocking, and temporary rooms, on a server
// with a database on disk so that a restart can be checked.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { connect, identity } from './client.mjs';
import { startServer, tempDir } from './harness.mjs';

const ownerPassword = 'x';
const env = { PELMAR_OWNER_PASSWORD: ownerPassword };
let srv;
let dir;
// Users seeded with a role before the server starts.
const seeded = { admin: identity(), moderator: identity(), guest: identity() };

function sql(query) {
  return execFileSync('sqlite3', [path.join(dir, 'data/pelmar.db'), query]).toString().trim();
}

before(async () => {
  dir = tempDir();
  const first = await startServer({ cwd: dir, ephemeral: false, env });
  assert.equal((await first.stop()).code, 0);
  sql(Object.entries(seeded)
    .map(([role, id]) => `INSERT INTO users (uid, public_key, first_seen, last_seen, role_id) VALUES ('${id.uid}', x'00', 0, 0, '${role}');`)
    .join('\n'));
  srv = await startServer({ cwd: dir, ephemeral: false, env, port: first.port });
});

after(async () => {
  await srv?.stop();
  fs.rmSync(dir, { recursive: true, force: true });
});

const clients = [];
async function join(name, opts = {}) {
  const c = await connect(srv.wsURL, { name, ...opts });
  clients.push(c);
  return c;
}
const owner = (name = 'Хозяйка') => join(name, { hello: { password: ownerPassword } });
function closeAll() {
  for (const c of clients.splice(0)) c.close();
}

// The client's state once everything the server queued for it so far has
// arrived (a reply to a ping comes after it).
async function settled(c) {
  await c.request({ type: 'ping' });
  return c.lastState;
}

// A request that must succeed; returns the reply.
async function ok(c, cmd) {
  const r = await c.request(cmd);
  assert.notEqual(r.type, 'error', `${cmd.type}: ${r.text}`);
  return r;
}

// Categories as "name[channel channel]" in order, from a state.
function layoutOf(state) {
  return state.categories
    .map((k) => `${k.name}[${state.channels.filter((c) => c.categoryId === k.id).map((c) => c.name).join(' ')}]`)
    .join(' ');
}

test('an administrator builds a layout that every client sees; a restart keeps it, temporary rooms excepted', async () => {
  const admin = await owner();
  const watcher = await join('Зритель');
  try {
    await ok(admin, { type: 'create_category', name: 'Проекты' });
    const cat = admin.lastState.categories.at(-1).id;
    const step = async (cmd) => {
      // States of earlier steps may still be on their way: let them arrive first.
      await settled(watcher);
      watcher.unread.length = 0;
      const r = await ok(admin, cmd);
      assert.equal(r.type, 'done');
      return watcher.next('state');
    };
    let seen = await step({ type: 'create_channel', name: 'задачи', kind: 'text', categoryId: cat });
    assert.ok(layoutOf(seen).includes('Проекты[задачи]'));
    await step({ type: 'create_channel', name: 'штаб', kind: 'voice', categoryId: cat, room: { knock: true, limit: 5, password: 'секрет' } });
    await step({ type: 'create_channel', name: 'новости', kind: 'posts', categoryId: cat, topic: 'о главном' });
    await step({ type: 'move_category', categoryId: cat, index: 0 });
    await step({ type: 'move_channel', channelId: 'general', categoryId: cat, index: 1 });
    await step({ type: 'delete_channel', channelId: 'ideas' });
    await step({ type: 'rename_category', categoryId: 'voice', name: 'Голос' });
    await step({ type: 'set_moderated', channelId: watcher.lastState.channels.find((c) => c.name === 'штаб').id, on: true });
    seen = await step({ type: 'update_channel', channelId: 'general', name: 'общий', topic: ' для всех ' });

    // The watcher, who does not manage channels, does not see the emptied category.
    assert.equal(layoutOf(seen), 'Проекты[задачи общий штаб новости] Голос[Гостиная Тихая комната]');
    assert.equal(layoutOf(admin.lastState), 'Проекты[задачи общий штаб новости] Общение[] Голос[Гостиная Тихая комната]');
    const room = seen.channels.find((c) => c.name === 'штаб');
    assert.deepEqual(room, { id: room.id, categoryId: cat, name: 'штаб', kind: 'voice', topic: '', moderated: true, locked: true, knock: true, limit: 5 });
    assert.equal(seen.channels.find((c) => c.id === 'general').topic, 'для всех');

    // A temporary room lives only in memory.
    const temp = await ok(watcher, { type: 'create_temp', categoryId: 'voice', name: 'на минутку' });
    assert.equal(temp.type, 'temp_created');
    await ok(admin, { type: 'rename_category', categoryId: cat, name: 'Проекты' });  // writes the layout again
    assert.equal(sql(`SELECT count(*) FROM channels WHERE id = '${temp.channelId}'`), '0');
    assert.equal(sql('SELECT group_concat(position) FROM (SELECT position FROM channels ORDER BY position)'), '0,1,2,3,4,5');

    const before = admin.lastState;
    closeAll();
    const port = srv.port;
    assert.equal((await srv.stop()).code, 0);
    srv = await startServer({ cwd: dir, ephemeral: false, env, port });
    const again = await owner();
    const state = await again.next('state');
    assert.deepEqual(state.categories, before.categories);
    assert.deepEqual(state.channels, before.channels.filter((c) => !c.temp));
    assert.ok(before.channels.some((c) => c.id === temp.channelId));
  } finally {
    closeAll();
  }
});

test('layout commands need "manage_channels", checked before anything else', async () => {
  const admin = await join('Админ', { id: seeded.admin });
  const mod = await join('Модератор', { id: seeded.moderator });
  const member = await join('Участник');
  const owned = await owner('Владелица');
  try {
    // Arguments that fail validation: the allowed get the command's own error.
    const commands = [
      [{ type: 'create_channel', name: '', kind: 'text', categoryId: 'main' }, 'Проверьте название и тип канала; максимум 200 каналов'],
      [{ type: 'update_channel', channelId: 'nowhere', name: 'x' }, 'Проверьте название (до 32 символов) и тему (до 200)'],
      [{ type: 'delete_channel', channelId: 'nowhere' }, 'Канал не найден'],
      [{ type: 'move_channel', channelId: 'nowhere', categoryId: 'main', index: 0 }, 'Канал или категория не найдены'],
      [{ type: 'set_moderated', channelId: 'general', on: true }, 'Модерируемым может быть только голосовой канал'],
      [{ type: 'create_category', name: ' ' }, 'Введите название до 32 символов; максимум 50 категорий'],
      [{ type: 'rename_category', categoryId: 'nowhere', name: 'x' }, 'Проверьте название категории'],
      [{ type: 'delete_category', categoryId: 'nowhere' }, 'Категория не найдена'],
      [{ type: 'move_category', categoryId: 'nowhere', index: 0 }, 'Категория не найдена'],
    ];
    const who = [[owned, true], [admin, true], [mod, false], [member, false]];
    for (const [cmd, text] of commands) {
      for (const [c, allowed] of who) {
        const r = await c.request(cmd);
        assert.equal(r.text, allowed ? text : 'Недостаточно прав', `${cmd.type} by ${c.welcome.name}`);
      }
    }
  } finally {
    closeAll();
  }
});

test('room editors: managers of channels and the owner of a temporary room', async () => {
  const admin = await join('Админ', { id: seeded.admin });
  const mod = await join('Модератор', { id: seeded.moderator });
  const creator = await join('Создатель');
  const member = await join('Участник');
  try {
    const temp = (await ok(creator, { type: 'create_temp', categoryId: 'voice', room: { password: 'секрет' } })).channelId;
    assert.equal((await creator.request({ type: 'create_temp', categoryId: 'voice' })).text,
      'У вас уже есть временный канал: он исчезнет, когда опустеет');
    const lounge = 'lounge';
    const table = [
      // [client, command, error or null]
      [member, { type: 'save_channel', channelId: lounge, name: 'x' }, 'Недостаточно прав'],
      [mod, { type: 'save_channel', channelId: temp, name: 'x' }, 'Недостаточно прав'],
      [member, { type: 'set_room_password', channelId: temp, password: 'ещё один' }, 'Недостаточно прав'],
      [mod, { type: 'set_room_knock', channelId: lounge, on: true }, 'Недостаточно прав'],
      [admin, { type: 'set_room_knock', channelId: 'general', on: true }, 'Пароль и запросы бывают только у голосовых комнат'],
      [creator, { type: 'set_room_password', channelId: temp, password: 'ab' }, 'Пароль комнаты: от 3 до 64 символов'],
      [creator, { type: 'set_room_password', channelId: temp, password: 'ж'.repeat(40) }, 'bcrypt: password length exceeds 72 bytes'],
      [creator, { type: 'save_channel', channelId: temp, name: 'x', room: { moderated: true } },
        'Сделать комнату модерируемой может только тот, кто управляет каналами'],
      [admin, { type: 'save_channel', channelId: lounge, name: 'Гостиная', room: { limit: 101 } }, 'Людей в комнате: от 1 до 100, или без ограничения'],
      [admin, { type: 'save_channel', channelId: lounge, name: 'Гостиная', room: { bitrate: 40 } }, 'Такого качества звука нет'],
      [creator, { type: 'save_channel', channelId: temp, name: 'Своя', room: { limit: 3, bitrate: 48, knock: true } }, null],
      [creator, { type: 'set_room_password', channelId: temp, password: '' }, null],
      [admin, { type: 'save_channel', channelId: temp, name: 'Своя', room: { moderated: true } }, null],
      [admin, { type: 'set_room_password', channelId: lounge, password: '  пароль  ' }, null],
    ];
    for (const [c, cmd, want] of table) {
      const r = await c.request(cmd);
      assert.deepEqual([r.type, r.text], want ? ['error', want] : ['done', undefined], `${JSON.stringify(cmd)} by ${c.welcome.name}`);
    }
    const state = await settled(member);
    const t = state.channels.find((c) => c.id === temp);
    assert.deepEqual(t, { id: temp, categoryId: 'voice', name: 'Своя', kind: 'voice', topic: 'Временный канал - исчезнет, когда все выйдут',
      moderated: true, temp: true, owner: creator.welcome.uid, knock: true, limit: 3 });
    const l = state.channels.find((c) => c.id === lounge);
    assert.equal(l.locked, true);
    assert.ok(!('passHash' in l) && !('passVersion' in l));
    assert.match(sql(`SELECT password_hash FROM channels WHERE id = 'lounge'`), /^\$2b\$10\$/);
    await ok(admin, { type: 'set_room_password', channelId: lounge, password: '' });
  } finally {
    closeAll();
  }
});

test('knocking: requests reach those who may admit, once; answers, refusals, withdrawal', async () => {
  const admin = await join('Админ', { id: seeded.admin });
  const mod = await join('Модератор', { id: seeded.moderator });
  const member = await join('Участник');
  const guest = await join('Гость', { id: seeded.guest });
  try {
    assert.equal((await guest.request({ type: 'knock', channelId: 'lounge' })).text, 'Эта комната не принимает запросы на вход');
    assert.equal((await guest.request({ type: 'knock', channelId: 'general' })).text, 'Комната не найдена');
    assert.equal((await guest.request({ type: 'answer_knock', channelId: 'lounge', uid: member.welcome.uid, on: true })).text, 'Недостаточно прав');
    for (const id of ['lounge', 'focus']) await ok(admin, { type: 'set_room_knock', channelId: id, on: true });

    for (const c of [admin, mod, member, guest]) c.unread.length = 0;
    await ok(guest, { type: 'knock', channelId: 'lounge' });
    await ok(guest, { type: 'knock', channelId: 'lounge' });
    for (const c of [admin, mod]) {
      const jr = await c.next('join_request');
      assert.deepEqual(jr, { type: 'join_request', request: { channelId: 'lounge', uid: guest.welcome.uid, name: 'Гость', at: jr.request.at }, channelName: 'Гостиная' });
      await c.request({ type: 'ping' });
      assert.ok(!c.unread.some((m) => m.type === 'join_request'), 'one request per knock');
      assert.deepEqual(c.lastState.joinRequests.map((r) => r.uid), [guest.welcome.uid]);
    }
    assert.deepEqual((await settled(member)).joinRequests, []);
    assert.ok(!member.unread.some((m) => m.type === 'join_request'));
    assert.deepEqual((await settled(guest)).waitingRooms, ['lounge']);
    assert.deepEqual(guest.lastState.joinRequests, []);

    // A refusal, then the cool-down.
    await ok(mod, { type: 'answer_knock', channelId: 'lounge', uid: guest.welcome.uid, on: false });
    assert.deepEqual(await guest.next('knock_answer'), { type: 'knock_answer', channelId: 'lounge', channelName: 'Гостиная', allowed: false, by: 'Модератор' });
    assert.equal((await guest.request({ type: 'knock', channelId: 'lounge' })).text, 'Вам только что отказали. Попробуйте чуть позже');
    assert.equal((await mod.request({ type: 'answer_knock', channelId: 'lounge', uid: guest.welcome.uid, on: true })).text, 'Запрос уже не актуален');

    // Withdrawn.
    await ok(guest, { type: 'knock', channelId: 'focus' });
    assert.deepEqual((await settled(guest)).waitingRooms, ['focus']);
    await ok(guest, { type: 'cancel_knock', channelId: 'focus' });
    assert.deepEqual((await settled(guest)).waitingRooms, []);

    // Accepted: a pass shows in the state.
    await ok(guest, { type: 'knock', channelId: 'focus' });
    await ok(admin, { type: 'answer_knock', channelId: 'focus', uid: guest.welcome.uid, on: true });
    assert.equal((await guest.next('knock_answer')).allowed, true);
    const s = await guest.next((m) => m.type === 'state' && m.roomPasses.length > 0);
    assert.deepEqual([s.roomPasses, s.waitingRooms], [['focus'], []]);

    // Switching knocking off drops pending knocks.
    await ok(member, { type: 'knock', channelId: 'lounge' });
    assert.deepEqual((await settled(member)).waitingRooms, ['lounge']);
    await ok(admin, { type: 'set_room_knock', channelId: 'lounge', on: false });
    assert.deepEqual((await settled(member)).waitingRooms, []);
    assert.deepEqual((await settled(admin)).joinRequests, []);
    await ok(admin, { type: 'set_room_knock', channelId: 'focus', on: false });
  } finally {
    closeAll();
  }
});

test('a temporary room nobody entered is swept about 16 seconds after its creation', { timeout: 30000 }, async () => {
  const creator = await join('Временщик');
  const watcher = await join('Наблюдатель');
  try {
    const t0 = Date.now();
    const id = (await ok(creator, { type: 'create_temp', categoryId: 'voice', name: 'Ненадолго' })).channelId;
    assert.ok((await settled(watcher)).channels.some((c) => c.id === id));
    watcher.unread.length = 0;
    await watcher.next((m) => m.type === 'state' && !m.channels.some((c) => c.id === id), 25000);
    // Never before it is 15 seconds old.
    assert.ok(Date.now() - t0 >= 15000, `swept after ${Date.now() - t0} ms`);
    // Swept: the creator may open another.
    assert.equal((await creator.request({ type: 'create_temp', categoryId: 'voice' })).type, 'temp_created');
  } finally {
    closeAll();
  }
});
