// Role administration, moderation and server settings over the wire: each
// command family as a table of who asks what and what comes back, then the
// effects everyone sees (state, dropped sessions, refused handshakes, the
// configuration file across a restart).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';

import { connect, identity, tryHello } from './client.mjs';
import { buildVersion, startServer, tempDir } from './harness.mjs';

const ownerPassword = 'пароль-владельца';
const busy = 'Слишком много действий. Подождите немного';
const noRight = 'Недостаточно прав';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A request whose answer is not the action budget running dry.
async function ask(c, cmd) {
  for (;;) {
    const r = await c.request(cmd);
    if (r.type !== 'error' || r.text !== busy) return r;
    await sleep(150);
  }
}

const outcome = (r) => (r.type === 'error' ? r.text : r.type);

// Rows of [connection, command, expected reply type or error text].
async function runTable(rows) {
  for (const [who, cmd, want] of rows)
    assert.equal(outcome(await ask(who, cmd)), want, `${who.welcome.name}: ${JSON.stringify(cmd)}`);
}

// The latest state once everything sent before has arrived.
async function stateOf(c) {
  await ask(c, { type: 'ping' });
  return c.lastState;
}

function people(srv) {
  const open = [];
  const join = async (name, { id = identity(), owner = false, hello = {} } = {}) => {
    const c = await connect(srv.wsURL, { id, name, hello: owner ? { password: ownerPassword, ...hello } : hello });
    open.push(c);
    return c;
  };
  return { join, closeAll: () => open.forEach((c) => c.close()) };
}

const builtinPerms = {
  admin: ['manage_server', 'manage_roles', 'manage_channels', 'kick', 'ban', 'set_alias', 'view', 'join', 'speak',
    'text', 'attach', 'screen', 'post', 'manage_messages', 'mute_members', 'move_members', 'create_temp', 'admit'],
  moderator: ['view', 'join', 'speak', 'text', 'attach', 'screen', 'create_temp', 'kick', 'set_alias',
    'manage_messages', 'mute_members', 'move_members', 'admit'],
};

// Local "dd.mm.yyyy hh:mm", as the server words an expiry.
function localMinute(unixSeconds) {
  const d = new Date(unixSeconds * 1000);
  const p = (n) => String(n).padStart(2, '0');
  return `${p(d.getDate())}.${p(d.getMonth() + 1)}.${d.getFullYear()} ${p(d.getHours())}:${p(d.getMinutes())}`;
}

test('role commands: rank bounds, validation, channel roles and the default role', async () => {
  const srv = await startServer({ env: { PELMAR_OWNER_PASSWORD: ownerPassword } });
  const { join, closeAll } = people(srv);
  try {
    const owner = await join('Владелец', { owner: true });
    const admin = await join('Админ');
    const admin2 = await join('Второй админ');
    const mod = await join('Модератор');
    const user = await join('Участник');
    const chanMod = await join('Ведущий');
    const chanMod2 = await join('Соведущий');
    const never = identity();
    const refused = 'Можно назначать роли ниже своей и только тем, кто ниже вас';
    const sid = (c) => c.welcome.selfId;

    await runTable([
      [owner, { type: 'set_role', targetId: sid(admin), roleId: 'admin' }, 'done'],
      [owner, { type: 'set_role', uid: admin2.welcome.uid.toUpperCase(), roleId: 'admin' }, 'done'],
      [owner, { type: 'set_role', targetId: sid(mod), roleId: 'moderator' }, 'done'],
    ]);
    assert.equal((await stateOf(admin)).me.role, 'admin');

    // Moving "guest" to the top as a holder of "admin" stops right below it.
    await runTable([[admin, { type: 'move_role', roleId: 'guest', index: 0 }, 'done']]);
    assert.deepEqual((await stateOf(user)).roles.map((r) => [r.id, r.position]),
      [['admin', 40], ['guest', 30], ['moderator', 20], ['member', 10]]);

    // Ranks: an administrator cannot touch "admin" but can touch
    // "moderator"; the owner can touch every role.
    await runTable([
      [admin, { type: 'save_role', role: { id: 'admin', name: 'Админы' } }, 'Можно менять только роли ниже своей'],
      [admin, { type: 'move_role', roleId: 'admin', index: 3 }, 'Можно двигать только роли ниже своей'],
      [admin, { type: 'delete_role', roleId: 'admin' }, 'Можно удалить только роль ниже своей'],
      [admin, { type: 'set_override', scope: 'general', roleId: 'admin', allow: ['view'] }, 'Можно настраивать только роли ниже своей'],
      [admin, { type: 'set_default_role', roleId: 'admin' }, 'Для новых участников можно выбрать только роль ниже своей'],
      [admin, { type: 'save_role', role: { id: 'moderator', name: '  Модераторы  ', color: '#3b9eff', perms: builtinPerms.moderator } }, 'done'],
      [admin, { type: 'move_role', roleId: 'moderator', index: 1 }, 'done'],
      [admin, { type: 'set_override', scope: 'general', roleId: 'moderator', allow: ['speak', 'ban', 'speak'], deny: ['speak', 'view'] }, 'done'],
      [admin, { type: 'set_override', scope: 'nowhere', roleId: 'moderator', allow: ['speak'] }, 'Канал или категория не найдены'],
      [admin, { type: 'set_default_role', roleId: 'moderator' }, 'done'],
      [admin, { type: 'set_default_role', roleId: 'member' }, 'done'],
      [owner, { type: 'save_role', role: { id: 'admin', name: 'Администраторы', color: '#e5484d', perms: builtinPerms.admin } }, 'done'],
      [owner, { type: 'set_override', scope: 'main', roleId: 'admin', allow: ['view'], deny: ['manage_server'] }, 'done'],
      [owner, { type: 'set_override', scope: 'main', roleId: 'admin', allow: [], deny: [] }, 'done'],
      [owner, { type: 'move_role', roleId: 'admin', index: 9 }, 'done'],
      [owner, { type: 'move_role', roleId: 'admin', index: 0 }, 'done'],
      [mod, { type: 'move_role', roleId: 'guest', index: 3 }, noRight],
      [user, { type: 'save_role', role: { name: 'Своя' } }, noRight],
      [user, { type: 'set_override', scope: 'general', roleId: 'guest' }, noRight],
      [user, { type: 'set_default_role', roleId: 'guest' }, noRight],
      [user, { type: 'delete_role', roleId: 'guest' }, noRight],
    ]);
    let state = await stateOf(user);
    assert.deepEqual(state.roles.map((r) => [r.id, r.name, r.position]), [
      ['admin', 'Администраторы', 40], ['moderator', 'Модераторы', 30], ['guest', 'Гость', 20], ['member', 'Участник', 10],
    ]);
    assert.deepEqual(state.overrides, [{ scope: 'general', roleId: 'moderator', allow: ['speak'], deny: ['view'] }]);
    assert.equal(state.defaultRole, 'member');

    // set_role: never oneself, the owner, an equal, or a role at one's own rank.
    await runTable([
      [admin, { type: 'set_role', targetId: sid(admin), roleId: 'guest' }, refused],
      [admin, { type: 'set_role', uid: owner.welcome.uid, roleId: 'guest' }, refused],
      [admin, { type: 'set_role', targetId: sid(admin2), roleId: 'guest' }, refused],
      [admin, { type: 'set_role', targetId: sid(user), roleId: 'admin' }, refused],
      [admin, { type: 'set_role', uid: never.uid, roleId: 'guest' }, 'Пользователь ещё не заходил на сервер'],
      [admin, { type: 'set_role', uid: 'nobody', roleId: 'guest' }, 'Пользователь или роль не найдены'],
      [admin, { type: 'set_role', targetId: sid(user), roleId: 'nope' }, 'Пользователь или роль не найдены'],
      [mod, { type: 'set_role', targetId: sid(user), roleId: 'guest' }, noRight],
      [admin, { type: 'set_role', targetId: sid(user), roleId: 'guest' }, 'done'],
    ]);
    assert.equal((await stateOf(user)).me.role, 'guest');

    // save_role: rights only the editor holds, unless the role had them;
    // names and colours.
    await runTable([
      [owner, { type: 'save_role', role: { id: 'moderator', name: 'Модераторы', perms: [...builtinPerms.moderator, 'manage_roles'] } }, 'done'],
      [owner, { type: 'save_role', role: { id: '', name: 'Стража', perms: ['ban', 'kick'], position: 99 } }, 'done'],
    ]);
    const guard = (await stateOf(mod)).roles.find((r) => r.name === 'Стража');
    assert.equal(guard.position, 6);  // one above min(5, the lowest position) that is free
    assert.match(guard.id, /^r[0-9a-f]{10}$/);
    const colourOnly = { type: 'save_role', role: { id: guard.id, name: 'Стража', perms: ['ban', 'kick', 'view'] } };
    await runTable([
      [mod, { type: 'save_role', role: { name: 'Новая', perms: ['ban'] } }, 'Нельзя выдать право, которого нет у вас самих'],
      [mod, { type: 'save_role', role: { id: guard.id, name: 'Стражи', perms: ['ban', 'kick', 'view', 'nonsense'] } }, 'done'],
      [mod, { type: 'save_role', role: { id: guard.id, name: 'Стражи', perms: ['ban', 'manage_server'] } }, 'Нельзя выдать право, которого нет у вас самих'],
      [mod, { type: 'save_role', role: { id: 'moderator', name: 'Мы' } }, 'Можно менять только роли ниже своей'],
      [mod, { type: 'save_role', role: { id: 'nope', name: 'Мы' } }, 'Роль не найдена'],
      [mod, { type: 'save_role' }, 'Нет роли'],
      [mod, { type: 'save_role', role: { name: '   ' } }, 'Название роли — от 1 до 32 символов'],
      [mod, { type: 'save_role', role: { name: 'я'.repeat(33) } }, 'Название роли — от 1 до 32 символов'],
      [mod, { type: 'save_role', role: { name: 'Цвет', color: '#ab' } }, 'Цвет — в формате #rrggbb'],
      [mod, { type: 'save_role', role: { name: 'Цвет', color: 'ab#cdef' } }, 'Цвет — в формате #rrggbb'],
      [mod, { ...colourOnly, role: { ...colourOnly.role, color: ' #zzzzzz ' } }, 'done'],
      [mod, { type: 'save_role', role: { name: ` ${'я'.repeat(32)} `, color: '' } }, 'done'],
    ]);
    state = await stateOf(mod);
    const saved = state.roles.find((r) => r.id === guard.id);
    assert.deepEqual([saved.name, saved.color, saved.position, saved.perms], ['Стража', '#zzzzzz', 6, ['ban', 'kick', 'view']]);
    assert.ok(state.roles.some((r) => r.name === 'я'.repeat(32) && r.position === 7));

    // Channel roles: "mod" by rank and manage_roles, "voice" by mute_members alone.
    await runTable([
      [owner, { type: 'set_grant', scope: 'lounge', targetId: sid(chanMod), kind: 'mod' }, 'done'],
      [owner, { type: 'set_grant', scope: 'lounge', targetId: sid(chanMod2), kind: 'mod' }, 'done'],
      [chanMod, { type: 'set_grant', scope: 'lounge', targetId: sid(admin), kind: 'voice' }, 'done'],
      [chanMod, { type: 'set_grant', scope: 'lounge', targetId: sid(chanMod2), kind: '' }, 'Модератора канала может снять только тот, кто управляет ролями'],
      [chanMod, { type: 'set_grant', scope: 'focus', targetId: sid(user), kind: 'voice' }, noRight],
      [chanMod, { type: 'set_grant', scope: 'lounge', targetId: sid(user), kind: 'mod' }, noRight],
      [chanMod, { type: 'set_grant', scope: 'lounge', targetId: sid(user), kind: 'boss' }, 'Неизвестная роль в канале'],
      [admin, { type: 'set_grant', scope: 'lounge', targetId: sid(admin2), kind: 'mod' }, noRight],
      [admin, { type: 'set_grant', scope: 'voice', targetId: sid(admin), kind: 'mod' }, 'done'],
      [admin, { type: 'set_grant', scope: 'nowhere', targetId: sid(user), kind: 'voice' }, 'Пользователь или канал не найдены'],
      [admin, { type: 'set_grant', scope: 'lounge', uid: 'x', kind: 'voice' }, 'Пользователь или канал не найдены'],
      [admin, { type: 'set_grant', scope: 'lounge', targetId: sid(chanMod2), kind: '' }, 'done'],
    ]);
    const grants = (await stateOf(user)).grants.map((g) => [g.scope, g.name, g.kind]).sort();
    assert.deepEqual(grants, [['lounge', 'Админ', 'voice'], ['lounge', 'Ведущий', 'mod'], ['voice', 'Админ', 'mod']]);

    // The default role cannot be deleted; once another is the default, its
    // holders move to that one.
    await runTable([
      [admin, { type: 'set_role', targetId: sid(user), roleId: 'member' }, 'done'],
      [admin, { type: 'delete_role', roleId: 'member' }, 'Сначала назначьте другую роль для новых участников'],
      [admin, { type: 'set_default_role', roleId: 'guest' }, 'done'],
      [admin, { type: 'delete_role', roleId: 'member' }, 'done'],
    ]);
    state = await stateOf(user);
    assert.equal(state.me.role, 'guest');
    assert.equal(state.defaultRole, 'guest');
    assert.ok(!state.roles.some((r) => r.id === 'member'));
    assert.equal(state.members.find((m) => m.uid === chanMod.welcome.uid).role, 'guest');
  } finally {
    closeAll();
    await srv.stop();
  }
});

test('moderation: kicks, bans, aliases and lists, as a table of ranks; bans take effect at once', async () => {
  const srv = await startServer({ env: { PELMAR_OWNER_PASSWORD: ownerPassword } });
  const { join, closeAll } = people(srv);
  try {
    const owner = await join('Владелец', { owner: true });
    const otherOwner = await join('Тоже владелец', { owner: true });  // owner by password only
    const admin = await join('Админ');
    const admin2 = await join('Второй админ');
    const mod = await join('Модератор');
    const kicked = await join('Шумный');
    const banned = await join('Нарушитель');
    const plain = await join('Тихий');
    const offline = identity();
    (await join('Ушедший', { id: offline })).close();
    const sid = (c) => c.welcome.selfId;
    const same = 'Недостаточно прав: роль этого человека не ниже вашей';
    for (const [c, role] of [[admin, 'admin'], [admin2, 'admin'], [mod, 'moderator']])
      assert.equal(outcome(await ask(owner, { type: 'set_role', targetId: sid(c), roleId: role })), 'done');

    await runTable([
      [mod, { type: 'kick', targetId: sid(mod) }, 'Нельзя применить это к себе'],
      [admin, { type: 'kick', targetId: sid(admin2) }, same],
      [admin, { type: 'ban', uid: owner.welcome.uid, byUid: true }, same],
      [owner, { type: 'kick', targetId: sid(otherOwner) }, same],
      [otherOwner, { type: 'ban', uid: owner.welcome.uid, byUid: true }, same],
      [plain, { type: 'kick', targetId: sid(kicked) }, noRight],
      [mod, { type: 'ban', targetId: sid(kicked), byUid: true }, noRight],
      [mod, { type: 'kick', uid: 'nobody' }, 'Пользователь не найден'],
      [mod, { type: 'kick', uid: '127.0.0.1' }, 'Пользователь не найден'],
      [mod, { type: 'kick', targetId: sid(kicked), reason: 'я'.repeat(201) }, 'Причина — не длиннее 200 символов'],
      [mod, { type: 'kick', uid: offline.uid }, 'Пользователь уже не на сервере'],
      [admin, { type: 'ban', targetId: sid(kicked) }, 'Выберите, что блокировать: пользователя, IP-адрес или оба'],
      [admin, { type: 'ban', uid: offline.uid, byIp: true }, 'IP-адрес известен только у тех, кто сейчас на сервере'],
      [mod, { type: 'set_alias', targetId: sid(mod), alias: 'Дежурный' }, 'done'],
      [mod, { type: 'set_alias', targetId: sid(plain), alias: 'я'.repeat(33) }, 'Подпись — до 32 символов'],
      [mod, { type: 'set_alias', targetId: sid(plain), alias: 'Шеф\u200d' }, 'Подпись — до 32 символов'],
      [mod, { type: 'set_alias', targetId: sid(plain), alias: '  Новичок  ' }, 'done'],
      [mod, { type: 'set_alias', targetId: sid(admin), alias: 'Шеф' }, noRight],
      [mod, { type: 'set_alias', uid: 'nobody', alias: 'Шеф' }, 'Пользователь не найден'],
      [plain, { type: 'set_alias', targetId: sid(plain), alias: 'Я' }, noRight],
      [mod, { type: 'users' }, noRight],
      [mod, { type: 'bans' }, noRight],
      [mod, { type: 'unban', banId: 'x' }, noRight],
      [admin, { type: 'unban', banId: 'no-such-ban' }, 'done'],
      [mod, { type: 'server_settings' }, noRight],
      [mod, { type: 'save_server_settings', settings: {} }, noRight],
    ]);
    let state = await stateOf(plain);
    assert.equal(state.members.find((m) => m.uid === plain.welcome.uid).alias, 'Новичок');
    assert.equal(state.members.find((m) => m.uid === mod.welcome.uid).alias, 'Дежурный');
    await runTable([[mod, { type: 'set_alias', targetId: sid(plain), alias: '' }, 'done']]);
    assert.equal((await stateOf(plain)).members.find((m) => m.uid === plain.welcome.uid).alias, '');

    // A kick with a reason of 200 characters.
    await runTable([[mod, { type: 'kick', targetId: sid(kicked), reason: 'я'.repeat(200) }, 'done']]);
    assert.equal((await kicked.next('kicked')).text, `Модератор отключил вас от сервера: ${'я'.repeat(200)}`);
    assert.deepEqual(await kicked.closed, { code: 1008, reason: 'kicked' });

    // A timed ban drops the user at once, with the text shown again on reconnecting.
    await runTable([[admin, { type: 'ban', targetId: sid(banned), byUid: true, minutes: 90, reason: 'флуд' }, 'done']]);
    const dropped = await banned.next('kicked');
    assert.deepEqual(await banned.closed, { code: 1008, reason: 'kicked' });
    let list = (await ask(admin, { type: 'bans' })).bans;
    assert.equal(list.length, 1);
    const b = list[0];
    assert.deepEqual([b.uid, b.ip, b.name, b.by, b.reason, b.expires - b.created],
      [banned.welcome.uid, '', 'Нарушитель', 'Админ', 'флуд', 5400]);
    assert.equal(dropped.text, `Вы заблокированы на этом сервере: флуд. До ${localMinute(b.expires)}`);
    let again = await tryHello(srv.wsURL, { id: banned.id, name: 'Нарушитель' });
    assert.deepEqual([again.reply.type, again.reply.text], ['rejected', dropped.text]);

    // A permanent ban of someone offline meets them at their next connection.
    await runTable([[admin, { type: 'ban', uid: offline.uid, byUid: true, minutes: -3 }, 'done']]);
    again = await tryHello(srv.wsURL, { id: offline, name: 'Ушедший' });
    assert.deepEqual([again.reply.type, again.reply.text], ['rejected', 'Вы заблокированы на этом сервере']);

    // The users list marks the owner and shows the default role for users without one.
    const users = (await ask(admin, { type: 'users' })).users;
    const byUid = Object.fromEntries(users.map((u) => [u.uid, u]));
    assert.equal(users.length, 9);
    assert.deepEqual([byUid[owner.welcome.uid].owner, byUid[otherOwner.welcome.uid].owner], [true, false]);
    assert.deepEqual([byUid[admin.welcome.uid].role, byUid[plain.welcome.uid].role], ['admin', 'member']);
    assert.ok(!('online' in byUid[plain.welcome.uid]));

    // A ban of an address alone drops everyone outranked on it; equals and
    // higher ranks stay. Everyone here comes from 127.0.0.1.
    await runTable([[admin, { type: 'ban', uid: '127.0.0.1', byIp: true, reason: 'сеть' }, 'done']]);
    for (const c of [mod, plain]) assert.equal((await c.next('kicked')).text, 'Вы заблокированы на этом сервере: сеть');
    for (const c of [owner, otherOwner, admin, admin2]) assert.ok(c.isOpen);
    again = await tryHello(srv.wsURL, { name: 'Новенький' });
    assert.equal(again.reply.text, 'Вы заблокированы на этом сервере: сеть');

    list = (await ask(admin, { type: 'bans' })).bans;
    assert.deepEqual(list.map((x) => [x.uid, x.ip]).sort(), [['', '127.0.0.1'], [banned.welcome.uid, ''], [offline.uid, '']].sort());
    for (const x of list) assert.equal(outcome(await ask(admin, { type: 'unban', banId: x.id })), 'done');
    assert.deepEqual((await ask(admin, { type: 'bans' })).bans, []);
    (await join('Нарушитель', { id: banned.id })).close();
  } finally {
    closeAll();
    await srv.stop();
  }
});

test('server settings: bounds, owner-only switches and passwords; saved to config.json across a restart', async () => {
  const dir = tempDir();
  const configPath = path.join(dir, 'config.json');
  const unknown = { custom: { keep: [1, { deep: true }] }, zeta: 'z' };
  fs.writeFileSync(configPath, JSON.stringify({ version: buildVersion, storageMB: 100, ...unknown }, null, 2));
  const env = { PELMAR_OWNER_PASSWORD: ownerPassword };
  let srv = await startServer({ cwd: dir, ephemeral: false, env });
  let { join, closeAll } = people(srv);
  try {
    const ownerId = identity();
    const owner = await join('Владелец', { id: ownerId, owner: true });
    const admin = await join('Админ');
    const plain = await join('Тихий');
    assert.equal(outcome(await ask(owner, { type: 'set_role', targetId: admin.welcome.selfId, roleId: 'admin' })), 'done');

    const read = await ask(admin, { type: 'server_settings' });
    assert.deepEqual({ ...read, requestId: undefined }, {
      type: 'server_settings',
      settings: {
        name: 'PELMAR', welcome: 'Добро пожаловать! Заходите в голосовой канал двойным щелчком.', description: '',
        maxUsers: 64, maxRoomUsers: 25, maxUploadMB: 25,
        linkPreviews: true, listed: false, publicAddress: '', checkUpdates: true, autoUpdate: false,
      },
      configFile: true, owner: false, service: false, hasPassword: false, requestId: undefined,
    });
    const base = read.settings;
    const save = (changes) => ({ type: 'save_server_settings', settings: { ...base, ...changes } });
    const values = 'Проверьте значения: название до 48 символов, приветствие до 500, слотов 1–1000, в комнате 1–100, файл до 100 МБ';
    const ownerOnly = 'Общий список и обновления сервера меняет только владелец';
    const shortPassword = 'Пароль сервера: от 3 до 64 символов';
    await runTable([
      [plain, { type: 'server_settings' }, noRight],
      [plain, save({}), noRight],
      [admin, { type: 'save_server_settings' }, 'Нет настроек'],
      [admin, save({ description: 'я'.repeat(4001) }), 'Описание — до 4000 символов'],
      [admin, save({ name: '   ' }), values],
      [admin, save({ name: 'я'.repeat(49) }), values],
      [admin, save({ welcome: 'я'.repeat(501) }), values],
      [admin, save({ maxUsers: 0 }), values],
      [admin, save({ maxUsers: 1001 }), values],
      [admin, save({ maxRoomUsers: 101 }), values],
      [admin, save({ maxUploadMB: 0 }), values],
      [admin, save({ maxUploadMB: 101 }), values],
      [admin, save({ password: 'ab' }), shortPassword],
      [admin, save({ password: 'я'.repeat(65) }), shortPassword],
      [admin, save({ listed: true }), ownerOnly],
      [admin, save({ publicAddress: 'chat.example.org' }), ownerOnly],
      [admin, save({ publicAddress: 'chat.example.org/path' }), 'Адрес для общего списка: домен или IP, при необходимости с :порт'],
      [admin, save({ checkUpdates: false }), ownerOnly],
      [admin, save({ autoUpdate: true }), ownerOnly],
      [admin, save({ maxUploadMB: 100, description: 'я'.repeat(4000), welcome: 'я'.repeat(500), name: 'я'.repeat(48) }), 'done'],
      [owner, save({ listed: true, publicAddress: ' https://chat.example.org:7700/ ', checkUpdates: false, autoUpdate: true, linkPreviews: false }), 'done'],
    ]);
    // A non-owner may send the owner's switches back unchanged.
    const club = {
      ...base, listed: true, publicAddress: 'chat.example.org:7700', checkUpdates: false, autoUpdate: true,
      linkPreviews: true, name: 'Клуб', welcome: 'Привет', description: 'Про нас', maxUsers: 10, maxRoomUsers: 5, maxUploadMB: 50,
    };
    const saveClub = (changes) => ({ type: 'save_server_settings', settings: { ...club, ...changes } });
    await runTable([[admin, saveClub({ name: '  Клуб  ', welcome: ' Привет ', password: ' секрет ' }), 'done']]);
    const state = await stateOf(plain);
    assert.deepEqual([state.serverName, state.welcome, state.description, state.maxUploadMB], ['Клуб', 'Привет', 'Про нас', 50]);

    // The password is asked of newcomers; a changed one is asked again of
    // those who had given the old one.
    const guest = identity();
    let hello = await tryHello(srv.wsURL, { id: guest, name: 'Гость' });
    assert.deepEqual([hello.reply.text, hello.reply.code], ['У сервера есть пароль', 'server_password']);
    (await join('Гость', { id: guest, hello: { serverPassword: 'секрет' } })).close();
    (await join('Гость', { id: guest })).close();
    await runTable([
      [admin, saveClub({ password: 'другой' }), 'done'],
      [admin, saveClub({ password: '' }), 'done'],
    ]);
    hello = await tryHello(srv.wsURL, { id: guest, name: 'Гость' });
    assert.equal(hello.reply.text, 'У сервера есть пароль');
    assert.equal((await ask(admin, { type: 'server_settings' })).hasPassword, true);
    await runTable([[admin, saveClub({ clearPassword: true }), 'done']]);
    assert.equal((await ask(admin, { type: 'server_settings' })).hasPassword, false);
    await runTable([[admin, saveClub({ password: 'последний' }), 'done']]);

    // The file holds the new values and still every key the server does not know.
    const file = JSON.parse(fs.readFileSync(configPath, 'utf8'));
    assert.deepEqual([file.name, file.maxUsers, file.maxUploadMB, file.serverPassword, file.listed, file.publicAddress, file.ownerId],
      ['Клуб', 10, 50, 'последний', true, 'chat.example.org:7700', ownerId.uid]);
    assert.deepEqual({ custom: file.custom, zeta: file.zeta }, unknown);
    assert.equal(file.storageMB, 100);

    closeAll();
    await srv.stop();
    srv = await startServer({ cwd: dir, ephemeral: false, env });
    ({ join, closeAll } = people(srv));
    const back = await join('Владелец', { id: ownerId });
    const after = await ask(back, { type: 'server_settings' });
    assert.deepEqual([after.settings, after.owner, after.hasPassword], [club, true, true]);
  } finally {
    closeAll();
    await srv.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
