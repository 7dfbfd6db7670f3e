// The left pane: server header, the tree of categories and rooms with the
// people in voice rooms, and the people not in voice.
import { $, h, icon, roleColored } from './dom.js';
import { lookAlikeMark, openMemberCard } from './member-card.js';
import { notInVoice, roomTree } from './model.js';
import { personAvatar, serverAvatar, showBanner } from './pictures.js';
import { patchChildren } from './tree-patch.js';

const KIND_ICON = { text: 'hash', voice: 'voice', posts: 'posts' };

const TEXTS = {
  online: (n) => `${n} в сети`,
  offline: 'Нет подключения',
  noRooms: 'Каналов пока нет',
  unread: 'Новые сообщения',
  mentions: (n) => `Упоминаний вас: ${n}`,
};

/** @param {import('./app.js').App} app */
export function mountRooms(app) {
  const tree = $('room-tree');
  const peopleList = $('people-list');

  function personRow(m, { inVoice = false } = {}) {
    const name = app.shownName(m);
    const badges = [];
    if (m.owner) badges.push(icon('crown', 'badge badge-owner'));
    else if (m.admin) badges.push(icon('shield', 'badge badge-staff'));
    const row = h(
      'li',
      { class: `person${(app.speakingLight ? app.speakingLight(m) : m.speaking) ? ' person-speaking' : ''}${m.id === app.welcome?.selfId ? ' person-self' : ''}`, dataset: { uid: m.uid }, title: m.name !== name ? `${name} (${m.name})` : name },
      personAvatar(app, name, m.uid, inVoice ? 'avatar-small' : ''),
      roleColored(h('span', { class: 'person-name', text: name }), m.roleColor),
      lookAlikeMark(app, m.uid),
      ...badges,
      ...(app.hooks.personFlags || []).flatMap((fn) => fn(m)),
    );
    row.addEventListener('click', (ev) => {
      ev.stopPropagation();
      // The row outlives redraws: the member as they are now.
      openMemberCard(app, app.memberByUid(m.uid) || m, ev.clientX, ev.clientY);
    });
    return row;
  }

  function channelRow(entry) {
    const ch = entry.channel;
    const selected = ch.id === app.selected;
    const unread = app.unread.has(ch.id);
    const mentions = app.mentionCounts.get(ch.id) || 0;
    const button = h(
      'button',
      {
        class: `room${selected ? ' room-selected' : ''}${unread ? ' room-unread' : ''}`,
        type: 'button',
        dataset: { channel: ch.id, kind: ch.kind },
        draggable: app.can('manage_channels'), // reordering, see admin-channels.js
        title: ch.topic || ch.name,
        attrs: { 'aria-current': selected ? 'true' : false },
        on: {
          click: () => {
            app.select(ch.id);
            if (ch.kind === 'voice') app.voiceRoomClicked?.(ch.id);
          },
        },
      },
      icon(KIND_ICON[ch.kind] || 'hash', 'room-icon'),
      h('span', { class: 'room-name', text: ch.name }),
      ch.locked ? icon('lock', 'icon-small room-lock') : null,
      mentions
        ? h('span', { class: 'room-mention', text: mentions > 99 ? '99+' : String(mentions), attrs: { 'aria-label': TEXTS.mentions(mentions) } })
        : unread
          ? h('span', { class: 'room-dot', attrs: { 'aria-label': TEXTS.unread } })
          : null,
    );
    const item = h('li', { class: 'room-item' }, button);
    if (entry.members.length) item.appendChild(h('ul', { class: 'room-members' }, entry.members.map((m) => personRow(m, { inVoice: true }))));
    for (const fn of app.hooks.roomExtra || []) item.append(...fn(ch));
    return item;
  }

  function update() {
    const online = app.connected;
    const s = app.server;
    // While the connection is down the last picture stays, without people.
    const known = online || s.channels.length > 0;
    $('server-header-name').textContent = known ? s.serverName || 'PELMAR' : TEXTS.offline;
    $('server-header-online').textContent = online ? TEXTS.online(s.members.length) : '';
    $('server-avatar').replaceChildren(serverAvatar(app, s.serverName || 'P', s.serverName));
    showBanner(app, $('server-header'));
    $('rooms').classList.toggle('rooms-offline', !online);

    const groups = known ? roomTree(s, { collapsed: app.collapsed, selected: app.selected }) : [];
    patchChildren(
      tree,
      groups.map((g) => {
        const list = h('ul', { class: 'room-list' }, g.channels.map(channelRow));
        if (!g.category) return h('div', { class: 'room-group' }, list);
        const head = h(
          'button',
          {
            class: `category${g.collapsed ? ' category-collapsed' : ''}`,
            type: 'button',
            dataset: { category: g.category.id },
            draggable: app.can('manage_channels'),
            attrs: { 'aria-expanded': String(!g.collapsed) },
            on: { click: () => app.toggleCollapsed(g.category.id) },
          },
          icon('chevron', 'icon-small category-chevron'),
          h('span', { text: g.category.name }),
        );
        return h('div', { class: 'room-group' }, head, list);
      }),
    );
    if (online && !groups.length) patchChildren(tree, [h('p', { class: 'empty-note', text: TEXTS.noRooms })]);

    const idle = online ? notInVoice(s) : [];
    $('people-section').hidden = !idle.length;
    patchChildren(peopleList, idle.map((m) => personRow(m)));
  }

  $('server-header').addEventListener('click', () => app.openServerInfo?.());
  return { update };
}
