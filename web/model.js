// The server picture from the latest "state", and what the views derive from
// it: the room tree, permissions, shown names. No DOM.

/** @typedef {import('./protocol.js').StateMessage} StateMessage */
/** @typedef {import('./protocol.js').Member} Member */
/** @typedef {import('./protocol.js').Channel} Channel */

const list = (v) => (Array.isArray(v) ? v : []);
const text = (v) => (typeof v === 'string' ? v : '');

/** The picture before any state arrived. */
export function emptyServer() {
  return fromState({});
}

/**
 * Takes over a "state" message whole; absent fields get empty values.
 * @param {Partial<StateMessage>} msg
 */
export function fromState(msg) {
  const me = msg.me && typeof msg.me === 'object' ? msg.me : {};
  return {
    serverName: text(msg.serverName),
    welcome: text(msg.welcome),
    description: text(msg.description),
    serverAvatar: text(msg.serverAvatar),
    serverBanner: text(msg.serverBanner),
    maxUploadMB: typeof msg.maxUploadMB === 'number' && msg.maxUploadMB > 0 ? msg.maxUploadMB : 25,
    version: text(msg.version),
    categories: list(msg.categories),
    channels: list(msg.channels),
    members: list(msg.members),
    roles: list(msg.roles),
    defaultRole: text(msg.defaultRole),
    overrides: list(msg.overrides),
    grants: list(msg.grants),
    joinRequests: list(msg.joinRequests),
    waitingRooms: list(msg.waitingRooms),
    roomPasses: list(msg.roomPasses),
    me: {
      owner: !!me.owner,
      role: text(me.role),
      rank: typeof me.rank === 'number' ? me.rank : 0,
      perms: list(me.perms),
      scopes: me.scopes && typeof me.scopes === 'object' ? me.scopes : {},
    },
    serverUpdate: msg.serverUpdate && typeof msg.serverUpdate === 'object' ? msg.serverUpdate : null,
  };
}

/**
 * Whether the viewer holds a permission: server-wide without a scope, else in
 * that channel or category as the server computed it.
 * @param {ReturnType<typeof fromState>} server
 * @param {string} perm
 * @param {string} [scope]
 */
export function can(server, perm, scope) {
  if (scope) return list(server.me.scopes[scope]).includes(perm);
  return server.me.perms.includes(perm);
}

/**
 * The administration tabs a viewer may use, in the window's order.
 * @param {{owner: boolean, perms: string[]}} me
 */
export function visibleTabs(me) {
  const has = (p) => me.owner || list(me.perms).includes(p);
  const tabs = [];
  if (has('manage_server')) tabs.push('general', 'limits');
  if (has('ban') || has('manage_roles') || has('kick')) tabs.push('users');
  if (has('manage_roles')) tabs.push('roles');
  if (has('ban')) tabs.push('bans');
  if (me.owner) tabs.push('directory');
  if (has('manage_server')) tabs.push('updates');
  return tabs;
}

/**
 * The name shown for a person: the viewer's own label, else the server's
 * alias, else the name.
 * @param {{uid?: string, alias?: string, name?: string}} person
 * @param {Record<string, {alias?: string}>} [people]
 */
export function shownName(person, people = {}) {
  return (person.uid && people[person.uid]?.alias) || person.alias || person.name || '';
}

/**
 * @typedef {object} TreeChannel
 * @property {Channel} channel
 * @property {Member[]} members   people in a voice room
 *
 * @typedef {object} TreeGroup
 * @property {import('./protocol.js').Category|null} category  null for channels outside any category
 * @property {boolean} collapsed
 * @property {TreeChannel[]} channels
 */

/**
 * The room list: categories in layout order with their channels, voice rooms
 * with the people in them. A collapsed category still shows the selected
 * room and the room the viewer talks in.
 * @param {ReturnType<typeof fromState>} server
 * @param {{collapsed?: Set<string>, selected?: string, voiceChannel?: string}} [view]
 * @returns {TreeGroup[]}
 */
export function roomTree(server, { collapsed = new Set(), selected = '', voiceChannel = '' } = {}) {
  const inRoom = new Map();
  for (const m of server.members) {
    if (!m.voiceChannel) continue;
    if (!inRoom.has(m.voiceChannel)) inRoom.set(m.voiceChannel, []);
    inRoom.get(m.voiceChannel).push(m);
  }
  const known = new Set(server.categories.map((c) => c.id));
  const entry = (channel) => ({ channel, members: channel.kind === 'voice' ? inRoom.get(channel.id) || [] : [] });
  /** @type {TreeGroup[]} */
  const groups = [];
  const loose = server.channels.filter((c) => !known.has(c.categoryId));
  if (loose.length) groups.push({ category: null, collapsed: false, channels: loose.map(entry) });
  for (const category of server.categories) {
    const isCollapsed = collapsed.has(category.id);
    const channels = server.channels
      .filter((c) => c.categoryId === category.id)
      .filter((c) => !isCollapsed || c.id === selected || c.id === voiceChannel)
      .map(entry);
    groups.push({ category, collapsed: isCollapsed, channels });
  }
  return groups;
}

/** People not in any voice room the viewer can see. */
export function notInVoice(server) {
  return server.members.filter((m) => !m.voiceChannel);
}

/** The first text channel, else the first channel, else ''. */
export function defaultChannel(server) {
  return (server.channels.find((c) => c.kind === 'text') || server.channels[0])?.id || '';
}

/** @returns {Channel|undefined} */
export function channelById(server, id) {
  return server.channels.find((c) => c.id === id);
}

/**
 * The page title: the server's name, with the number of unread messages in
 * front when there are any.
 */
export function tabTitle(serverName, unread) {
  const base = serverName ? `${serverName} — PELMAR` : 'PELMAR';
  return unread > 0 ? `(${unread > 999 ? '999+' : unread}) ${base}` : base;
}
