import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  banCommand,
  categoryMove,
  channelMove,
  cycleCommand,
  moveRoleCommand,
  overrideOf,
  permToggleable,
  saveChannelCommands,
  scopePerms,
  searchUsers,
  settingsToSave,
  sortUsers,
  updatePhase,
  visibleTabs,
} from '../../web/admin-model.js';

test('each tab is shown only to those who may use it', () => {
  const cases = [
    [{ owner: true, perms: [] }, ['general', 'limits', 'users', 'roles', 'bans', 'directory', 'updates']],
    [{ owner: false, perms: ['manage_server'] }, ['general', 'limits', 'updates']],
    [{ owner: false, perms: ['kick'] }, ['users']],
    [{ owner: false, perms: ['ban'] }, ['users', 'bans']],
    [{ owner: false, perms: ['ban', 'manage_roles'] }, ['users', 'roles', 'bans']],
    [{ owner: false, perms: ['manage_roles'] }, ['users', 'roles']],
    [{ owner: false, perms: ['view', 'text', 'manage_channels', 'set_alias'] }, []],
  ];
  for (const [me, want] of cases) assert.deepEqual(visibleTabs(me), want, JSON.stringify(me));
});

test('a permission cell cycles inherit → allow → deny → inherit, sending the full lists each time', () => {
  let o = overrideOf([{ scope: 'lounge', roleId: 'member', allow: ['text'], deny: ['screen'] }], 'lounge', 'member');
  const sent = [];
  for (let i = 0; i < 3; i++) {
    const cmd = cycleCommand(o, 'view');
    sent.push([cmd.allow, cmd.deny]);
    o = { ...o, allow: cmd.allow, deny: cmd.deny };
  }
  assert.deepEqual(sent, [
    [['view', 'text'], ['screen']],
    [['text'], ['view', 'screen']],
    [['text'], ['screen']],
  ]);
  const first = cycleCommand(overrideOf([], 'main', 'guest'), 'speak');
  assert.deepEqual(first, { type: 'set_override', scope: 'main', roleId: 'guest', allow: ['speak'], deny: [] });
});

test('the table shows voice permissions for voice rooms only, "post" for posts channels only, every one for a category', () => {
  assert.deepEqual(scopePerms('text'), ['view', 'text', 'attach', 'manage_messages']);
  assert.deepEqual(scopePerms('posts'), ['view', 'text', 'attach', 'post', 'manage_messages']);
  assert.deepEqual(scopePerms('voice'), ['view', 'join', 'speak', 'text', 'attach', 'screen', 'manage_messages', 'mute_members', 'move_members', 'admit']);
  assert.equal(scopePerms('category').length, 12);
});

test('the role editor adds only permissions the editor holds, unless the editor is the owner', () => {
  const mod = { owner: false, perms: ['kick', 'view', 'text'] };
  const cases = [
    [mod, 'ban', [], false],
    [mod, 'ban', ['ban'], true], // the role had it: it may stay or go
    [mod, 'kick', [], true],
    [{ owner: true, perms: [] }, 'ban', [], true],
  ];
  for (const [me, perm, had, want] of cases) assert.equal(permToggleable(me, perm, had), want, `${perm} ${had}`);
});

test('roles move one step within what the viewer outranks', () => {
  const roles = [
    { id: 'member', position: 10 },
    { id: 'admin', position: 30 },
    { id: 'guest', position: 0 },
    { id: 'moderator', position: 20 },
  ];
  const admin = { owner: false, rank: 30 };
  assert.deepEqual(moveRoleCommand(admin, roles, 'member', -1), { type: 'move_role', roleId: 'member', index: 1 });
  assert.equal(moveRoleCommand(admin, roles, 'moderator', -1), null); // would pass admin
  assert.equal(moveRoleCommand(admin, roles, 'guest', 1), null); // already last
  assert.deepEqual(moveRoleCommand({ owner: true, rank: 0 }, roles, 'admin', 1), { type: 'move_role', roleId: 'admin', index: 1 });
});

test('users are found by alias, registered name, name and id, and sorted by rank, online, name', () => {
  const users = [
    { uid: 'aa01', name: 'Вера', role: 'member' },
    { uid: 'bb02', name: 'анна', role: 'member' },
    { uid: 'cc03', name: 'Олег', role: 'admin' },
    { uid: 'dd04', name: 'Зоя', role: 'guest', owner: true },
    { uid: 'ee05', name: 'Борис', alias: 'Шеф', registered: 'boris', role: 'gone' },
  ];
  const roles = [{ id: 'admin', position: 30 }, { id: 'member', position: 10 }, { id: 'guest', position: 0 }];
  const online = new Set(['aa01']);
  const names = (list) => list.map((u) => u.uid);
  assert.deepEqual(names(sortUsers(users, { roles, online })), ['dd04', 'cc03', 'aa01', 'bb02', 'ee05']);
  assert.deepEqual(names(sortUsers(users, { roles, online, by: 'online' })), ['aa01', 'dd04', 'cc03', 'bb02', 'ee05']);
  assert.deepEqual(names(sortUsers(users, { roles, online, by: 'name' })), ['bb02', 'aa01', 'dd04', 'cc03', 'ee05']);
  for (const [q, want] of [['шеф', ['ee05']], ['BORIS', ['ee05']], ['АННА', ['bb02']], ['cc0', ['cc03']], ['  ', names(users)], ['нет', []]]) {
    assert.deepEqual(names(searchUsers(users, q)), want, q);
  }
});

test('saved settings carry exactly the keys the server sent, and the password only when typed or cleared', () => {
  const old = { name: 'PELMAR', welcome: 'Привет', maxUsers: 64 }; // an older server: no switches
  const form = { name: 'Клуб', welcome: 'Привет', maxUsers: 10, linkPreviews: false, listed: true };
  assert.deepEqual(settingsToSave(old, form), { name: 'Клуб', welcome: 'Привет', maxUsers: 10 });
  assert.deepEqual(settingsToSave(old, {}, { password: '  секрет ', clearPassword: true }), { ...old, password: 'секрет' });
  assert.deepEqual(settingsToSave(old, {}, { password: '', clearPassword: true }), { ...old, clearPassword: true });
});

test('the channel window saves with one "save_channel" from 0.10.0, with the separate commands before', () => {
  const room = { id: 'r1', kind: 'voice', knock: false, moderated: false };
  const form = { name: ' Зал ', topic: ' тема ', password: '', clearPassword: true, limit: 5, bitrate: 48, knock: true, moderated: true };
  assert.deepEqual(saveChannelCommands('0.10.0', room, form, { manageChannels: true }), [
    { type: 'save_channel', channelId: 'r1', name: 'Зал', room: { topic: 'тема', limit: 5, bitrate: 48, knock: true, moderated: true, password: '' } },
  ]);
  // A temporary room's owner without "manage_channels" leaves moderation alone; no typed password, no password change.
  assert.deepEqual(saveChannelCommands('0.10.0', room, { ...form, clearPassword: false }, { manageChannels: false })[0].room, { topic: 'тема', limit: 5, bitrate: 48, knock: true });
  assert.deepEqual(saveChannelCommands('0.9.3', room, { ...form, password: 'abc' }, { manageChannels: true }), [
    { type: 'update_channel', channelId: 'r1', name: 'Зал', topic: 'тема' },
    { type: 'set_room_password', channelId: 'r1', password: 'abc' },
    { type: 'set_room_knock', channelId: 'r1', on: true },
    { type: 'set_moderated', channelId: 'r1', on: true },
  ]);
  assert.deepEqual(saveChannelCommands('0.10.0', { id: 't', kind: 'text' }, form, { manageChannels: true }), [
    { type: 'save_channel', channelId: 't', name: 'Зал', room: { topic: 'тема' } },
  ]);
});

test('dragging turns into the move commands the server expects', () => {
  const server = {
    channels: [
      { id: 'a', categoryId: 'c1' },
      { id: 'b', categoryId: 'c1' },
      { id: 'c', categoryId: 'c1' },
      { id: 'x', categoryId: 'c2' },
    ],
  };
  const cases = [
    ['c', { channelId: 'a' }, { type: 'move_channel', channelId: 'c', categoryId: 'c1', index: 0 }],
    ['a', { channelId: 'c' }, { type: 'move_channel', channelId: 'a', categoryId: 'c1', index: 1 }],
    ['x', { channelId: 'b' }, { type: 'move_channel', channelId: 'x', categoryId: 'c1', index: 1 }],
    ['a', { categoryId: 'c2' }, { type: 'move_channel', channelId: 'a', categoryId: 'c2', index: -1 }],
    ['b', { channelId: 'c' }, null], // dropped before the next one: it stays
    ['a', { channelId: 'a' }, null],
  ];
  for (const [id, target, want] of cases) assert.deepEqual(channelMove(server, id, target), want, `${id} → ${JSON.stringify(target)}`);
  const cats = [{ id: 'c1' }, { id: 'c2' }, { id: 'c3' }];
  assert.deepEqual(categoryMove(cats, 'c3', 'c1'), { type: 'move_category', categoryId: 'c3', index: 0 });
  assert.deepEqual(categoryMove(cats, 'c1', 'c3'), { type: 'move_category', categoryId: 'c1', index: 1 });
  assert.equal(categoryMove(cats, 'c1', 'c2'), null);
});

test('a ban names a connected person by session and anyone else by user id', () => {
  assert.deepEqual(banCommand({ targetId: 's1' }, { byUid: true, byIp: true, minutes: '1440', reason: ' спам ' }), {
    type: 'ban', byUid: true, byIp: true, minutes: 1440, reason: 'спам', targetId: 's1',
  });
  assert.deepEqual(banCommand({ uid: 'u1' }, { byUid: true, byIp: false, minutes: 0, reason: '' }), {
    type: 'ban', byUid: true, byIp: false, minutes: 0, reason: '', uid: 'u1',
  });
});

test('the update window follows the server\'s update messages', () => {
  const cases = [
    [{ state: 'downloading' }, 'downloading', /скачивает/],
    [{ state: 'restarting', version: '0.11.0' }, 'restarting', /0\.11\.0.*переподключится сама/],
    [{ state: 'failed', text: 'подпись не сошлась' }, 'failed', /подпись не сошлась/],
    [{ state: 'what' }, 'idle', /^$/],
  ];
  for (const [msg, phase, text] of cases) {
    const got = updatePhase(msg);
    assert.equal(got.phase, phase);
    assert.match(got.text, text);
  }
  assert.equal(updatePhase({ state: 'restarting', version: '0.11.0' }).version, '0.11.0');
});
