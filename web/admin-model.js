// What the administration screens decide without the page: who sees which
// tab and control, the users list's search and order, the permission
// table's cells and the override lists a click sends, the role editor's
// rule, the settings a save carries, the channel window's commands and the
// moves that dragging makes. No DOM: node --test covers it.
import { compareVersions } from './util.js';

export const SERVER_PERMS = ['manage_server', 'manage_roles', 'manage_channels', 'kick', 'ban', 'set_alias'];
export const CHANNEL_PERMS = ['view', 'join', 'speak', 'text', 'attach', 'screen', 'post', 'manage_messages', 'mute_members', 'move_members', 'create_temp', 'admit'];
export const ALL_PERMS = [...SERVER_PERMS, ...CHANNEL_PERMS];

export const PERM_LABELS = {
  manage_server: 'Настройки сервера',
  manage_roles: 'Управление ролями',
  manage_channels: 'Управление каналами',
  kick: 'Отключать',
  ban: 'Блокировать',
  set_alias: 'Подписи участников',
  view: 'Видеть канал',
  join: 'Входить в голос',
  speak: 'Говорить',
  text: 'Писать',
  attach: 'Прикреплять файлы',
  screen: 'Показывать экран',
  post: 'Публиковать посты',
  manage_messages: 'Управлять сообщениями',
  mute_members: 'Заглушать участников',
  move_members: 'Перемещать участников',
  create_temp: 'Временные каналы',
  admit: 'Впускать по запросу',
};

/** Channel permissions that mean something only in a voice room. */
export const VOICE_ONLY = ['join', 'speak', 'screen', 'mute_members', 'move_members', 'admit'];

/** A new role's permissions. */
export const NEW_ROLE_PERMS = ['view', 'join', 'speak', 'text'];

/** Room qualities in kbit/s; 48 is the default. */
export const BITRATES = [24, 32, 48, 64, 96, 128];
export const DEFAULT_BITRATE = 48;

/** Ban durations in minutes; 0 is for ever. */
export const BAN_MINUTES = [0, 60, 1440, 10080, 43200];

/** The first server version that takes "save_channel". */
export const SAVE_CHANNEL_VERSION = '0.10.0';

const list = (v) => (Array.isArray(v) ? v : []);

// ---- who may see what ----

// The tabs themselves are in model.js: the tool bar needs them before this module.
export { visibleTabs } from './model.js';

/** Whether a role sits below the viewer's rank (only such roles can be changed). */
export function belowRank(me, role) {
  return !!role && (me.owner || role.position < me.rank);
}

/**
 * The permissions of the table for one scope: a category shows every
 * channel permission; a channel only those that mean something there.
 * @param {'category'|'text'|'voice'|'posts'} kind
 */
export function scopePerms(kind) {
  if (kind === 'category') return CHANNEL_PERMS;
  return CHANNEL_PERMS.filter((p) => {
    if (p === 'create_temp') return false; // checked on categories only
    if (p === 'post') return kind === 'posts';
    if (VOICE_ONLY.includes(p)) return kind === 'voice';
    return true;
  });
}

// ---- permission cells ----

/** @typedef {{scope: string, roleId: string, allow: string[], deny: string[]}} Override */

/** A role's override in a scope, or an empty one. */
export function overrideOf(overrides, scope, roleId) {
  const o = list(overrides).find((x) => x.scope === scope && x.roleId === roleId);
  return { scope, roleId, allow: list(o?.allow), deny: list(o?.deny) };
}

/** 'allow', 'deny' or 'inherit'. */
export function cellState(override, perm) {
  if (override.allow.includes(perm)) return 'allow';
  if (override.deny.includes(perm)) return 'deny';
  return 'inherit';
}

const NEXT = { inherit: 'allow', allow: 'deny', deny: 'inherit' };

/**
 * The "set_override" that one click on a cell sends: the role's full allow
 * and deny lists for that scope, with that permission moved one step along
 * inherit → allow → deny → inherit; lists in the permissions' fixed order.
 * @param {Override} override
 * @param {string} perm
 */
export function cycleCommand(override, perm) {
  const next = NEXT[cellState(override, perm)];
  const allow = new Set(override.allow.filter((p) => p !== perm));
  const deny = new Set(override.deny.filter((p) => p !== perm));
  if (next === 'allow') allow.add(perm);
  if (next === 'deny') deny.add(perm);
  const ordered = (set) => CHANNEL_PERMS.filter((p) => set.has(p));
  return { type: 'set_override', scope: override.scope, roleId: override.roleId, allow: ordered(allow), deny: ordered(deny) };
}

// ---- roles ----

/**
 * Whether the role editor may switch a permission: the owner may give
 * anything; others may keep or take away what the role already had, and
 * add only what they hold themselves.
 * @param {{owner: boolean, perms: string[]}} me
 * @param {string} perm
 * @param {string[]} had  the role's permissions when the editor opened
 */
export function permToggleable(me, perm, had) {
  return me.owner || list(me.perms).includes(perm) || list(had).includes(perm);
}

/** The roles in order, top (most powerful) first. */
export function orderedRoles(roles) {
  return [...list(roles)].sort((a, b) => b.position - a.position);
}

/**
 * The "move_role" of one step up (-1) or down (+1), or null where the role
 * cannot go (the top of what the viewer may touch, or the bottom).
 */
export function moveRoleCommand(me, roles, roleId, step) {
  const ordered = orderedRoles(roles);
  const i = ordered.findIndex((r) => r.id === roleId);
  const j = i + step;
  if (i < 0 || j < 0 || j >= ordered.length) return null;
  if (!belowRank(me, ordered[i]) || !belowRank(me, ordered[j])) return null;
  return { type: 'move_role', roleId, index: j };
}

// ---- users ----

/**
 * Users matching a search over alias, registered name, name and user id.
 * @param {Array<{uid: string, name?: string, alias?: string, registered?: string}>} users
 */
export function searchUsers(users, query) {
  const q = String(query || '').trim().toLowerCase();
  if (!q) return list(users);
  return list(users).filter((u) => [u.alias, u.registered, u.name, u.uid].some((t) => String(t || '').toLowerCase().includes(q)));
}

/**
 * Sorts users: 'rank' (owner first, then by role position, then online,
 * then name), 'online' (online first, then rank, then name) or 'name'.
 * @param {Array<any>} users
 * @param {{roles: Array<{id: string, position: number}>, online: Set<string>, by?: 'rank'|'online'|'name'}} ctx
 */
export function sortUsers(users, { roles, online, by = 'rank' }) {
  const pos = new Map(list(roles).map((r) => [r.id, r.position]));
  const rank = (u) => (u.owner ? Infinity : pos.get(u.role) ?? -Infinity);
  const byRank = (a, b) => (rank(a) === rank(b) ? 0 : rank(b) > rank(a) ? 1 : -1);
  const byOnline = (a, b) => Number(online.has(b.uid)) - Number(online.has(a.uid));
  const byName = (a, b) => shown(a).localeCompare(shown(b), 'ru', { sensitivity: 'base' });
  const order = by === 'name' ? [byName] : by === 'online' ? [byOnline, byRank, byName] : [byRank, byOnline, byName];
  return [...list(users)].sort((a, b) => {
    for (const f of order) {
      const d = f(a, b);
      if (d) return d;
    }
    return 0;
  });
}

const shown = (u) => u.alias || u.registered || u.name || u.uid;

// ---- server settings ----

/**
 * The "settings" of "save_server_settings": every key the server sent,
 * with the form's value where the form has one; keys the server did not
 * send stay out, so an older server keeps them. A password goes only when
 * typed; clearing goes only when asked and no password was typed.
 * @param {Record<string, any>} loaded  the server's "settings"
 * @param {Record<string, any>} form
 * @param {{password?: string, clearPassword?: boolean}} [secret]
 */
export function settingsToSave(loaded, form, { password = '', clearPassword = false } = {}) {
  const out = {};
  for (const key of Object.keys(loaded || {})) out[key] = key in form ? form[key] : loaded[key];
  const pw = String(password || '').trim();
  if (pw) out.password = pw;
  else if (clearPassword) out.clearPassword = true;
  return out;
}

// ---- bans ----

/** When a ban ends, as the bans list words it. */
export function banExpiry(ban, format = (ms) => new Date(ms).toLocaleString('ru-RU')) {
  return ban.expires ? `до ${format(ban.expires * 1000)}` : 'навсегда';
}

/**
 * The "ban" of the ban window.
 * @param {{targetId?: string, uid?: string}} target  a connected person's session id, or a user id
 * @param {{byUid: boolean, byIp: boolean, minutes: number, reason: string}} form
 */
export function banCommand(target, { byUid, byIp, minutes, reason }) {
  const cmd = { type: 'ban', byUid: !!byUid, byIp: !!byIp, minutes: Number(minutes) || 0, reason: String(reason || '').trim() };
  if (target.targetId) cmd.targetId = target.targetId;
  else cmd.uid = target.uid;
  return cmd;
}

// ---- channels ----

/**
 * The commands that save the channel window for a server of a version:
 * one "save_channel" with the room settings from 0.10.0 on, the separate
 * commands before. Voice settings go only for voice rooms; the password
 * only when typed or cleared; "moderated" only for managers of channels.
 * @param {string} version
 * @param {{id: string, kind: string, moderated?: boolean, knock?: boolean}} channel
 * @param {{name: string, topic: string, password?: string, clearPassword?: boolean, limit?: number, bitrate?: number, knock?: boolean, moderated?: boolean}} form
 * @param {{manageChannels: boolean}} rights
 */
export function saveChannelCommands(version, channel, form, { manageChannels }) {
  const name = String(form.name || '').trim();
  const topic = String(form.topic || '').trim();
  const voice = channel.kind === 'voice';
  const password = String(form.password || '').trim();
  const passwordChange = password ? password : form.clearPassword ? '' : null;
  if (compareVersions(version, SAVE_CHANNEL_VERSION) >= 0) {
    const room = { topic };
    if (voice) {
      room.limit = Number(form.limit) || 0;
      room.bitrate = Number(form.bitrate) || DEFAULT_BITRATE;
      room.knock = !!form.knock;
      if (manageChannels) room.moderated = !!form.moderated;
      if (passwordChange !== null) room.password = passwordChange;
    }
    return [{ type: 'save_channel', channelId: channel.id, name, room }];
  }
  const out = [{ type: 'update_channel', channelId: channel.id, name, topic }];
  if (voice) {
    if (passwordChange !== null) out.push({ type: 'set_room_password', channelId: channel.id, password: passwordChange });
    if (!!form.knock !== !!channel.knock) out.push({ type: 'set_room_knock', channelId: channel.id, on: !!form.knock });
    if (manageChannels && !!form.moderated !== !!channel.moderated) out.push({ type: 'set_moderated', channelId: channel.id, on: !!form.moderated });
  }
  return out;
}

/**
 * The room settings of a new channel or temporary room.
 * @param {string} kind
 * @param {{topic?: string, password?: string, limit?: number, bitrate?: number, knock?: boolean, moderated?: boolean}} form
 */
export function newRoomSettings(kind, form) {
  const room = { topic: String(form.topic || '').trim() };
  if (kind !== 'voice') return room;
  room.limit = Number(form.limit) || 0;
  room.bitrate = Number(form.bitrate) || DEFAULT_BITRATE;
  room.knock = !!form.knock;
  if (form.moderated) room.moderated = true;
  const pw = String(form.password || '').trim();
  if (pw) room.password = pw;
  return room;
}

// ---- dragging ----

/**
 * The "move_channel" for a channel dropped before another channel, or on a
 * category (then it goes last there); null when nothing moves.
 * @param {{channels: Array<{id: string, categoryId: string}>}} server
 * @param {string} channelId
 * @param {{channelId?: string, categoryId?: string}} target
 */
export function channelMove(server, channelId, target) {
  const moving = server.channels.find((c) => c.id === channelId);
  if (!moving) return null;
  if (target.channelId) {
    if (target.channelId === channelId) return null;
    const before = server.channels.find((c) => c.id === target.channelId);
    if (!before) return null;
    const siblings = server.channels.filter((c) => c.categoryId === before.categoryId && c.id !== channelId);
    const index = siblings.findIndex((c) => c.id === before.id);
    const now = server.channels.filter((c) => c.categoryId === before.categoryId).findIndex((c) => c.id === channelId);
    if (moving.categoryId === before.categoryId && now === index) return null;
    return { type: 'move_channel', channelId, categoryId: before.categoryId, index };
  }
  if (!target.categoryId) return null;
  return { type: 'move_channel', channelId, categoryId: target.categoryId, index: -1 };
}

/** The "move_category" for a category dropped before another; null when nothing moves. */
export function categoryMove(categories, categoryId, beforeId) {
  const ids = list(categories).map((c) => c.id);
  if (!ids.includes(categoryId) || !ids.includes(beforeId) || categoryId === beforeId) return null;
  const rest = ids.filter((id) => id !== categoryId);
  const index = rest.indexOf(beforeId);
  if (ids.indexOf(categoryId) === index) return null;
  return { type: 'move_category', categoryId, index };
}

// ---- server update ----

/**
 * What the server update window shows for a "server_update" message:
 * { phase, text }.
 */
export function updatePhase(msg) {
  switch (msg?.state) {
    case 'downloading':
      return { phase: 'downloading', text: 'Сервер скачивает обновление…' };
    case 'restarting':
      return { phase: 'restarting', text: `Сервер перезапускается с версией ${msg.version || ''}. Страница переподключится сама.`, version: String(msg.version || '') };
    case 'failed':
      return { phase: 'failed', text: `Обновление не удалось: ${msg.text || ''}` };
    default:
      return { phase: 'idle', text: '' };
  }
}
