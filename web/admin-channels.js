// Channels for those who manage them: the channel window (create a channel,
// a category or a temporary room; edit a channel), the channel permissions
// window, the menus of rooms and categories, and reordering by dragging.
import { askText, closeDialog, confirmAction, openDialog } from './dialogs.js';
import { $, h, roleColored } from './dom.js';
import { openMenu } from './menu.js';
import { channelById } from './model.js';
import {
  belowRank,
  BITRATES,
  categoryMove,
  cellState,
  channelMove,
  cycleCommand,
  DEFAULT_BITRATE,
  newRoomSettings,
  orderedRoles,
  overrideOf,
  PERM_LABELS,
  saveChannelCommands,
  scopePerms,
} from './admin-model.js';
import { buildDialog, checkbox, field, run, select, switchField } from './admin-ui.js';

const TEXTS = {
  createTitle: 'Новый канал',
  tempTitle: 'Временный канал',
  editTitle: 'Настройки канала',
  kind: 'Что создать',
  kinds: { text: 'Текстовый канал', voice: 'Голосовой канал', posts: 'Лента постов', category: 'Категория' },
  category: 'Категория',
  name: 'Название',
  topic: 'Тема',
  password: 'Пароль комнаты',
  passwordKeep: 'Пусто — оставить как есть',
  passwordNone: 'Пусто — без пароля',
  passwordClear: 'Убрать пароль',
  limit: 'Людей в комнате (0 — без ограничения)',
  quality: 'Качество звука',
  kbps: (n) => `${n} кбит/с${n === DEFAULT_BITRATE ? ' (обычное)' : ''}`,
  knock: 'Можно постучаться',
  moderated: 'Модерируемая комната',
  create: 'Создать',
  save: 'Сохранить',
  cancel: 'Отмена',
  permsTitle: (name) => `Права доступа: ${name}`,
  role: 'Роль',
  inherit: 'как у роли',
  allow: 'разрешено',
  deny: 'запрещено',
  readOnly: 'Роль не ниже вашей — менять нельзя',
  legend: '· как у роли   ✓ разрешено   ✕ запрещено. Щелчок меняет по кругу.',
  grants: 'Роли в канале',
  noGrants: 'Никому не выданы',
  grantKinds: { mod: 'модератор канала', voice: 'голос' },
  removeGrant: 'Снять',
  editChannel: 'Настроить канал',
  permissions: 'Права доступа',
  deleteChannel: 'Удалить канал',
  deleteChannelTitle: (name) => `Удалить канал «${name}»?`,
  deleteChannelNote: 'Его сообщения и посты пропадут.',
  createHere: 'Создать канал',
  tempHere: 'Временный канал',
  renameCategory: 'Переименовать',
  deleteCategory: 'Удалить категорию',
  deleteCategoryTitle: (name) => `Удалить категорию «${name}»?`,
  deleteCategoryNote: 'Вместе со всеми её каналами.',
};

const CELL = { inherit: '·', allow: '✓', deny: '✕' };

/** @param {import('./app.js').App} app */
export function mountChannelAdmin(app) {
  // ---- the channel window ----
  const win = buildDialog('channel-dialog', '', 'dialog-channel');

  /**
   * @param {{mode: 'create'|'temp'|'edit', categoryId?: string, channelId?: string, kind?: string}} what
   */
  function openChannelWindow(what) {
    const s = app.server;
    const ch = what.mode === 'edit' ? channelById(s, what.channelId) : null;
    if (what.mode === 'edit' && !ch) return;
    win.title.textContent = what.mode === 'edit' ? TEXTS.editTitle : what.mode === 'temp' ? TEXTS.tempTitle : TEXTS.createTitle;
    const manage = app.can('manage_channels');
    const kind = select(
      Object.entries(TEXTS.kinds).filter(([k]) => what.mode === 'create' || k === 'voice'),
      ch?.kind || what.kind || (what.mode === 'temp' ? 'voice' : 'text'),
      { name: 'kind' },
    );
    const category = select(
      s.categories.map((c) => [c.id, c.name]),
      what.categoryId || s.categories[0]?.id || '',
      { name: 'categoryId' },
    );
    const name = h('input', { name: 'name', maxLength: 32, value: ch?.name || '', autocomplete: 'off', required: true });
    const topic = h('input', { name: 'topic', maxLength: 200, value: ch?.topic || '', autocomplete: 'off' });
    const password = h('input', { name: 'password', type: 'password', maxLength: 64, autocomplete: 'new-password', placeholder: ch?.locked ? TEXTS.passwordKeep : TEXTS.passwordNone });
    const clearPassword = checkbox(false, { name: 'clearPassword' });
    const limit = h('input', { name: 'limit', type: 'number', min: 0, max: 100, value: String(ch?.limit || 0) });
    const bitrate = select(BITRATES.map((b) => [b, TEXTS.kbps(b)]), ch?.bitrate || DEFAULT_BITRATE, { name: 'bitrate' });
    const knock = checkbox(!!ch?.knock, { name: 'knock' });
    const moderated = checkbox(!!ch?.moderated, { name: 'moderated' });

    const voiceBox = h(
      'div',
      { class: 'admin-voice-fields' },
      field(TEXTS.password, password),
      ch?.locked ? switchField(TEXTS.passwordClear, clearPassword) : null,
      h('div', { class: 'field-row' }, field(TEXTS.limit, limit, 'field-grow'), field(TEXTS.quality, bitrate, 'field-grow')),
      switchField(TEXTS.knock, knock),
      manage ? switchField(TEXTS.moderated, moderated) : null,
    );
    const categoryField = field(TEXTS.category, category);
    const topicField = field(TEXTS.topic, topic);
    const sync = () => {
      const k = kind.value;
      voiceBox.hidden = k !== 'voice';
      categoryField.hidden = k === 'category' || what.mode !== 'create';
      topicField.hidden = k === 'category';
    };
    kind.addEventListener('change', sync);
    const submit = h('button', { class: 'button button-primary', type: 'submit', text: what.mode === 'edit' ? TEXTS.save : TEXTS.create });
    const form = h(
      'form',
      { class: 'admin-form', id: 'channel-form' },
      what.mode === 'create' ? field(TEXTS.kind, kind) : null,
      categoryField,
      field(TEXTS.name, name),
      topicField,
      voiceBox,
      h('div', { class: 'dialog-actions' }, h('span', { class: 'toolbar-spacer' }), h('button', { class: 'button button-ghost', type: 'button', text: TEXTS.cancel, on: { click: () => closeDialog(win.dialog) } }), submit),
    );
    sync();
    form.addEventListener('submit', async (ev) => {
      ev.preventDefault();
      submit.disabled = true;
      const values = {
        name: name.value,
        topic: topic.value,
        password: password.value,
        clearPassword: clearPassword.checked,
        limit: Number(limit.value) || 0,
        bitrate: Number(bitrate.value),
        knock: knock.checked,
        moderated: manage && moderated.checked,
      };
      const ok = await submitChannel(what, ch, kind.value, category.value, values);
      submit.disabled = false;
      if (ok) closeDialog(win.dialog);
    });
    win.body.replaceChildren(form);
    openDialog(win.dialog);
    name.focus();
  }

  async function submitChannel(what, ch, kind, categoryId, values) {
    if (what.mode === 'edit') {
      const cmds = saveChannelCommands(app.welcome?.version || '', ch, values, { manageChannels: app.can('manage_channels') });
      for (const cmd of cmds) if (!(await run(app, cmd))) return false;
      return true;
    }
    if (kind === 'category') return !!(await run(app, { type: 'create_category', name: values.name.trim() }));
    const room = newRoomSettings(kind, values);
    if (what.mode === 'temp') {
      const r = await run(app, { type: 'create_temp', categoryId: what.categoryId, name: values.name.trim(), room }, { expect: 'temp_created' });
      if (!r) return false;
      // The creator goes straight in, with the password just set.
      if (app.joinVoice) app.joinVoice(r.channelId, { password: room.password || '' });
      else app.select(r.channelId);
      return true;
    }
    return !!(await run(app, { type: 'create_channel', name: values.name.trim(), kind, categoryId, topic: room.topic, room }));
  }

  // ---- the permissions window ----
  const perms = buildDialog('perms-dialog', '', 'dialog-perms');
  let permScope = '';

  function scopeInfo(scope) {
    const s = app.server;
    const ch = channelById(s, scope);
    if (ch) return { name: ch.name, kind: ch.kind };
    const cat = s.categories.find((c) => c.id === scope);
    return cat ? { name: cat.name, kind: 'category' } : null;
  }

  function drawPerms() {
    if (!perms.dialog.open || !permScope) return;
    const s = app.server;
    const info = scopeInfo(permScope);
    if (!info || !app.can('manage_roles')) {
      closeDialog(perms.dialog);
      return;
    }
    perms.title.textContent = TEXTS.permsTitle(info.name);
    const roles = orderedRoles(s.roles);
    const names = scopePerms(/** @type {any} */ (info.kind));
    const head = h('tr', null, h('th', { text: TEXTS.role }), names.map((p) => h('th', { class: 'perm-head', title: PERM_LABELS[p], attrs: { scope: 'col' } }, h('span', { text: PERM_LABELS[p] || p }))));
    const rows = roles.map((r) => {
      const o = overrideOf(s.overrides, permScope, r.id);
      const editable = belowRank(s.me, r);
      return h(
        'tr',
        { dataset: { role: r.id } },
        h('th', { attrs: { scope: 'row' } }, roleColored(h('span', { text: r.name }), r.color)),
        names.map((p) => {
          const state = cellState(o, p);
          return h(
            'td',
            null,
            h('button', {
              class: `perm-cell perm-${state}`,
              type: 'button',
              text: CELL[state],
              disabled: !editable,
              title: editable ? `${PERM_LABELS[p]}: ${TEXTS[state]}` : TEXTS.readOnly,
              dataset: { perm: p, state },
              on: { click: () => run(app, cycleCommand(o, p)) },
            }),
          );
        }),
      );
    });
    const grants = s.grants.filter((g) => g.scope === permScope);
    perms.body.replaceChildren(
      h('div', { class: 'perm-table-wrap' }, h('table', { class: 'perm-table', id: 'perm-table' }, h('thead', null, head), h('tbody', null, rows))),
      h('p', { class: 'perm-legend', text: TEXTS.legend }),
      h('h3', { class: 'panel-title', text: TEXTS.grants }),
      grants.length
        ? h(
            'ul',
            { class: 'admin-list', id: 'perm-grants' },
            grants.map((g) =>
              h(
                'li',
                { class: 'admin-row', dataset: { uid: g.uid } },
                h('div', { class: 'admin-row-main' }, h('div', { class: 'admin-row-title', text: g.name || g.uid.slice(0, 8) }), h('div', { class: 'admin-row-sub', text: TEXTS.grantKinds[g.kind] || g.kind })),
                h('button', { class: 'button button-small', type: 'button', text: TEXTS.removeGrant, on: { click: () => run(app, { type: 'set_grant', scope: permScope, uid: g.uid, kind: '' }) } }),
              ),
            ),
          )
        : h('p', { class: 'empty-note', text: TEXTS.noGrants }),
    );
  }

  function openPermissions(scope) {
    permScope = scope;
    openDialog(perms.dialog);
    drawPerms();
  }

  // ---- menus ----
  /** A menu item that asks before it sends a deletion. */
  function deleteItem(label, title, note, command) {
    return {
      label,
      icon: 'trash',
      danger: true,
      action: async () => {
        if (await confirmAction(title, { text: note, ok: label, danger: true })) run(app, command);
      },
    };
  }

  function channelMenu(ch, x, y) {
    const manage = app.can('manage_channels');
    const ownTemp = ch.temp && ch.owner === app.uid;
    const items = [];
    if (manage || ownTemp) items.push({ label: TEXTS.editChannel, icon: 'edit', action: () => openChannelWindow({ mode: 'edit', channelId: ch.id }) });
    if (app.can('manage_roles')) items.push({ label: TEXTS.permissions, icon: 'shield', action: () => openPermissions(ch.id) });
    if (manage) items.push(deleteItem(TEXTS.deleteChannel, TEXTS.deleteChannelTitle(ch.name), TEXTS.deleteChannelNote, { type: 'delete_channel', channelId: ch.id }));
    if (items.length) openMenu(x, y, items);
  }

  function categoryMenu(cat, x, y) {
    const manage = app.can('manage_channels');
    const items = [];
    if (manage) items.push({ label: TEXTS.createHere, icon: 'plus', action: () => openChannelWindow({ mode: 'create', categoryId: cat.id }) });
    if (app.can('create_temp', cat.id)) items.push({ label: TEXTS.tempHere, icon: 'voice', action: () => openChannelWindow({ mode: 'temp', categoryId: cat.id }) });
    if (manage)
      items.push({
        label: TEXTS.renameCategory,
        icon: 'edit',
        action: async () => {
          const name = await askText(TEXTS.renameCategory, { label: TEXTS.name, value: cat.name, maxLength: 32 });
          if (name !== null) run(app, { type: 'rename_category', categoryId: cat.id, name: name.trim() });
        },
      });
    if (app.can('manage_roles')) items.push({ label: TEXTS.permissions, icon: 'shield', action: () => openPermissions(cat.id) });
    if (manage) items.push(deleteItem(TEXTS.deleteCategory, TEXTS.deleteCategoryTitle(cat.name), TEXTS.deleteCategoryNote, { type: 'delete_category', categoryId: cat.id }));
    if (items.length) openMenu(x, y, items);
  }

  // ---- dragging channels and categories ----
  const CHANNEL_TYPE = 'application/x-pelmar-channel';
  const CATEGORY_TYPE = 'application/x-pelmar-category';
  let dragging = null; // {kind: 'channel'|'category', id}
  const tree = $('room-tree');
  const clearMarks = () => tree.querySelectorAll('.drop-before').forEach((el) => el.classList.remove('drop-before'));
  tree.addEventListener('dragstart', (ev) => {
    const t = ev.target instanceof Element ? ev.target : null;
    if (!t || !app.can('manage_channels') || !ev.dataTransfer) return;
    const room = t.closest('.room[data-channel]');
    const cat = t.closest('.category[data-category]');
    if (room) dragging = { kind: 'channel', id: room.getAttribute('data-channel') };
    else if (cat) dragging = { kind: 'category', id: cat.getAttribute('data-category') };
    else return;
    ev.dataTransfer.setData(dragging.kind === 'channel' ? CHANNEL_TYPE : CATEGORY_TYPE, dragging.id);
    ev.dataTransfer.effectAllowed = 'move';
  });
  function dropTarget(ev) {
    const t = ev.target instanceof Element ? ev.target : null;
    if (!t || !dragging) return null;
    const room = t.closest('.room[data-channel]');
    const cat = t.closest('.category[data-category]');
    if (dragging.kind === 'channel') {
      if (room) return { el: room, move: channelMove(app.server, dragging.id, { channelId: room.getAttribute('data-channel') }) };
      if (cat) return { el: cat, move: channelMove(app.server, dragging.id, { categoryId: cat.getAttribute('data-category') }) };
      return null;
    }
    const group = t.closest('.room-group');
    const head = group?.querySelector('.category[data-category]');
    if (!head) return null;
    return { el: head, move: categoryMove(app.server.categories, dragging.id, head.getAttribute('data-category')) };
  }
  tree.addEventListener('dragover', (ev) => {
    const target = dropTarget(ev);
    if (!target) return;
    ev.preventDefault();
    clearMarks();
    if (target.move) target.el.classList.add('drop-before');
  });
  tree.addEventListener('dragleave', clearMarks);
  tree.addEventListener('drop', (ev) => {
    const target = dropTarget(ev);
    clearMarks();
    dragging = null;
    if (!target) return;
    ev.preventDefault();
    if (target.move) run(app, target.move);
  });
  tree.addEventListener('dragend', () => {
    clearMarks();
    dragging = null;
  });

  function update() {
    drawPerms();
  }

  return { update, openChannelWindow, openPermissions, channelMenu, categoryMenu };
}
