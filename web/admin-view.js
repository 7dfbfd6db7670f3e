// The administration window: server settings, the public list, users,
// bans, roles and updates, each tab shown only to those who may use it.
import { closeDialog, confirmAction, openDialog } from './dialogs.js';
import { avatar, h, icon, iconButton, roleColored } from './dom.js';
import { openMenu } from './menu.js';
import { notify } from './notices.js';
import { sendFile } from './upload.js';
import {
  banExpiry,
  belowRank,
  CHANNEL_PERMS,
  moveRoleCommand,
  NEW_ROLE_PERMS,
  orderedRoles,
  PERM_LABELS,
  permToggleable,
  searchUsers,
  SERVER_PERMS,
  settingsToSave,
  sortUsers,
  visibleTabs,
} from './admin-model.js';
import { kickPerson, openBanWindow } from './admin-people.js';
import { buildDialog, checkbox, field, outranks, run, select, switchField } from './admin-ui.js';

const TABS = {
  general: 'Общее',
  limits: 'Доступ и лимиты',
  users: 'Пользователи',
  roles: 'Роли',
  bans: 'Блокировки',
  directory: 'Общий список',
  updates: 'Обновления',
};

const TEXTS = {
  title: 'Администрирование',
  save: 'Сохранить',
  saved: 'Сохранено',
  configFile: 'Сохраняется в config.json сервера.',
  noConfigFile: 'Сервер запущен без config.json: изменения действуют до перезапуска.',
  name: 'Название сервера',
  welcome: 'Приветствие',
  description: 'Описание (Markdown)',
  picture: 'Картинка сервера',
  banner: 'Баннер',
  choose: 'Выбрать…',
  remove: 'Убрать',
  pictureSaved: 'Картинка сервера обновлена',
  bannerSaved: 'Баннер обновлён',
  pictureTooBig: 'Картинку не удалось ужать до 480 КБ',
  password: 'Пароль сервера',
  passwordKeep: 'Пусто — оставить как есть',
  passwordClear: 'Убрать пароль',
  passwordSet: 'Пароль установлен',
  passwordNone: 'Пароля нет',
  maxUsers: 'Мест на сервере',
  maxRoomUsers: 'Мест в комнате',
  maxUploadMB: 'Файл не больше, МБ',
  linkPreviews: 'Превью ссылок',
  listed: 'Показывать сервер в общем списке',
  publicAddress: 'Адрес для общего списка',
  listedLocked: 'Пока у сервера есть пароль, в общий список он не попадает.',
  search: 'Поиск по имени, подписи и ID',
  sortRank: 'По рангу',
  sortOnline: 'Сначала в сети',
  sortName: 'По имени',
  online: 'в сети',
  seen: (d) => `был(а) ${d}`,
  registered: 'Имя закреплено',
  ownerMark: 'Владелец',
  copyId: 'Копировать ID',
  ban: 'Заблокировать…',
  kick: 'Отключить…',
  noUsers: 'Никого не найдено',
  noBans: 'Блокировок нет',
  unban: 'Снять',
  bannedKey: 'ключ',
  bannedIp: (ip) => `IP ${ip}`,
  bannedBy: (by) => `заблокировал(а) ${by}`,
  newRole: 'Новая роль',
  permCount: (n) => `${n} прав`,
  defaultMark: 'по умолчанию',
  makeDefault: 'Для новых участников',
  up: 'Выше',
  down: 'Ниже',
  edit: 'Изменить',
  deleteRole: 'Удалить роль',
  deleteRoleTitle: (name) => `Удалить роль «${name}»?`,
  deleteRoleNote: 'Люди с этой ролью получат роль по умолчанию.',
  roleName: 'Название',
  roleColor: 'Цвет',
  noColor: 'Без цвета',
  onServer: 'На сервере',
  inChannels: 'В каналах',
  lacking: 'Этого права нет у вас самих',
  back: 'Назад',
  current: 'Версия сервера',
  latest: 'Последняя версия',
  checkedAt: 'Последняя проверка',
  service: 'Служба',
  serviceYes: 'сервер запущен службой',
  serviceNo: 'сервер запущен не службой',
  error: 'Ошибка',
  notes: 'Что нового',
  checkNow: 'Проверить сейчас',
  checkUpdates: 'Проверять обновления',
  autoUpdate: 'Устанавливать обновления сами',
  openUpdate: 'Обновить сервер…',
  never: 'ещё не было',
  unknown: '—',
};

const CHECK_TIMEOUT_MS = 40000;

/** @param {import('./app.js').App} app */
export function mountAdmin(app) {
  const { dialog, body } = buildDialog('admin-dialog', TEXTS.title, 'dialog-settings dialog-admin');
  const tabsNav = h('nav', { class: 'settings-tabs', attrs: { role: 'tablist' }, id: 'admin-tabs' });
  const panels = h('div', { class: 'settings-panels' });
  body.replaceChildren(h('div', { class: 'settings-body' }, tabsNav, panels));
  let tab = '';
  /** The last "server_settings" answer: settings, configFile, owner, service, hasPassword. */
  let loaded = null;
  let users = [];
  let bans = [];
  let status = null;
  let editing = null; // the role being edited: {role, had}
  const ui = { query: '', sort: 'rank' };

  // The settings form: one set of controls across the three settings tabs.
  const f = {
    name: h('input', { maxLength: 48, name: 'name' }),
    welcome: h('textarea', { maxLength: 500, rows: 3, name: 'welcome' }),
    description: h('textarea', { maxLength: 4000, rows: 6, name: 'description' }),
    password: h('input', { type: 'password', maxLength: 64, autocomplete: 'new-password', placeholder: TEXTS.passwordKeep, name: 'password' }),
    clearPassword: checkbox(false, { name: 'clearPassword' }),
    maxUsers: h('input', { type: 'number', min: 1, max: 1000, name: 'maxUsers' }),
    maxRoomUsers: h('input', { type: 'number', min: 1, max: 100, name: 'maxRoomUsers' }),
    maxUploadMB: h('input', { type: 'number', min: 1, name: 'maxUploadMB' }),
    linkPreviews: checkbox(false, { name: 'linkPreviews' }),
    listed: checkbox(false, { name: 'listed' }),
    publicAddress: h('input', { maxLength: 253, name: 'publicAddress', placeholder: 'chat.example.com:7700' }),
    checkUpdates: checkbox(false, { name: 'checkUpdates' }),
    autoUpdate: checkbox(false, { name: 'autoUpdate' }),
  };
  const NUMBERS = ['maxUsers', 'maxRoomUsers', 'maxUploadMB'];
  const SWITCHES = ['linkPreviews', 'listed', 'checkUpdates', 'autoUpdate'];

  function fillForm() {
    const s = loaded?.settings || {};
    for (const [k, el] of Object.entries(f)) {
      if (SWITCHES.includes(k)) /** @type {HTMLInputElement} */ (el).checked = !!s[k];
      else if (k !== 'password' && k !== 'clearPassword') /** @type {HTMLInputElement} */ (el).value = s[k] ?? '';
    }
    f.password.value = '';
    f.clearPassword.checked = false;
  }

  function formValues() {
    const out = {};
    for (const [k, el] of Object.entries(f)) {
      if (k === 'password' || k === 'clearPassword') continue;
      const input = /** @type {HTMLInputElement} */ (el);
      out[k] = SWITCHES.includes(k) ? input.checked : NUMBERS.includes(k) ? Number(input.value) : input.value;
    }
    return out;
  }

  /** keepForm: after a save the form already holds what was saved, and may have been typed into since. */
  async function loadSettings({ keepForm = false } = {}) {
    const r = await run(app, { type: 'server_settings' }, { expect: 'server_settings' });
    if (!r) return;
    loaded = r;
    if (!keepForm) {
      fillForm();
    } else {
      f.password.value = '';
      f.clearPassword.checked = false;
    }
    render();
  }

  async function saveSettings(button) {
    if (!loaded) return;
    button.disabled = true;
    const settings = settingsToSave(loaded.settings, formValues(), { password: f.password.value, clearPassword: f.clearPassword.checked });
    const ok = await run(app, { type: 'save_server_settings', settings });
    button.disabled = false;
    if (!ok) return;
    notify(TEXTS.saved, { kind: 'success' });
    await loadSettings({ keepForm: true });
  }

  const has = (key) => !!loaded && key in loaded.settings;
  const saveButton = () => {
    const b = h('button', { class: 'button button-primary', type: 'button', text: TEXTS.save });
    b.addEventListener('click', () => saveSettings(b));
    return b;
  };
  const configNote = () => h('p', { class: 'panel-note admin-config-note', text: loaded?.configFile === false ? TEXTS.noConfigFile : TEXTS.configFile });
  const actions = (...buttons) => h('div', { class: 'dialog-actions' }, configNote(), h('span', { class: 'toolbar-spacer' }), ...buttons);

  // ---- server pictures ----
  async function sendPicture(kind, file) {
    let body = file;
    if (kind === 'avatar') {
      body = await squarePicture(file);
      if (!body) {
        notify(TEXTS.pictureTooBig, { kind: 'error' });
        return;
      }
    }
    const r = await sendFile(app.uploadTarget(), { path: '/api/server-image', query: { kind }, body, type: body.type || 'application/octet-stream' });
    if (!r.ok) notify(r.error, { kind: 'error' });
    else notify(kind === 'avatar' ? TEXTS.pictureSaved : TEXTS.bannerSaved, { kind: 'success' });
  }
  async function removePicture(kind) {
    const r = await sendFile(app.uploadTarget(), { method: 'DELETE', path: '/api/server-image', query: { kind } });
    if (!r.ok) notify(r.error, { kind: 'error' });
  }
  function pictureRow(kind, label) {
    const input = h('input', { type: 'file', accept: 'image/*', hidden: true, dataset: { kind } });
    input.addEventListener('change', () => {
      const file = input.files?.[0];
      input.value = '';
      if (file) sendPicture(kind, file);
    });
    const version = kind === 'avatar' ? app.server.serverAvatar : app.server.serverBanner;
    const preview = version
      ? h('img', { class: `admin-picture admin-picture-${kind}`, src: `${app.origin}/server/${kind}?v=${encodeURIComponent(version)}`, alt: '' })
      : h('span', { class: `admin-picture admin-picture-${kind} admin-picture-empty` });
    return h(
      'div',
      { class: 'admin-picture-row' },
      preview,
      h('span', { class: 'admin-picture-label', text: label }),
      h('span', { class: 'toolbar-spacer' }),
      h('button', { class: 'button button-small', type: 'button', text: TEXTS.choose, on: { click: () => input.click() } }),
      version ? h('button', { class: 'button button-small button-ghost', type: 'button', text: TEXTS.remove, on: { click: () => removePicture(kind) } }) : null,
      input,
    );
  }

  // ---- panels ----
  function generalPanel() {
    return [
      has('name') ? field(TEXTS.name, f.name) : null,
      has('welcome') ? field(TEXTS.welcome, f.welcome) : null,
      has('description') ? field(TEXTS.description, f.description) : null,
      pictureRow('avatar', TEXTS.picture),
      pictureRow('banner', TEXTS.banner),
      actions(saveButton()),
    ];
  }

  function limitsPanel() {
    return [
      field(TEXTS.password, f.password),
      h('p', { class: 'panel-note', text: loaded?.hasPassword ? TEXTS.passwordSet : TEXTS.passwordNone }),
      loaded?.hasPassword ? switchField(TEXTS.passwordClear, f.clearPassword) : null,
      h(
        'div',
        { class: 'field-row' },
        NUMBERS.filter(has).map((k) => field(TEXTS[k], f[k], 'field-grow')),
      ),
      has('linkPreviews') ? switchField(TEXTS.linkPreviews, f.linkPreviews) : null,
      actions(saveButton()),
    ];
  }

  function directoryPanel() {
    const locked = !!loaded?.hasPassword;
    f.listed.disabled = locked;
    /** @type {HTMLInputElement} */ (f.publicAddress).disabled = locked;
    return [
      has('listed') ? switchField(TEXTS.listed, f.listed) : null,
      has('publicAddress') ? field(TEXTS.publicAddress, f.publicAddress) : null,
      locked ? h('p', { class: 'panel-note', text: TEXTS.listedLocked }) : null,
      actions(saveButton()),
    ];
  }

  const onlineSessions = () => {
    const map = new Map();
    for (const m of app.server.members) if (!map.has(m.uid)) map.set(m.uid, m);
    return map;
  };

  async function loadUsers() {
    // The server lists known users only to holders of "ban" or
    // "manage_roles"; someone who may only kick sees who is connected.
    if (!app.can('ban') && !app.can('manage_roles')) {
      users = [...onlineSessions().values()].map((m) => ({ uid: m.uid, name: m.name, alias: m.alias, registered: m.registered ? m.name : '', role: m.role, owner: m.owner }));
      render();
      return;
    }
    const r = await run(app, { type: 'users' }, { expect: 'users' });
    if (!r) return;
    users = Array.isArray(r.users) ? r.users : [];
    render();
  }

  function usersPanel() {
    const s = app.server;
    const online = onlineSessions();
    const search = h('input', { type: 'search', value: ui.query, placeholder: TEXTS.search, attrs: { 'aria-label': TEXTS.search }, id: 'admin-user-search' });
    search.addEventListener('input', () => {
      ui.query = search.value;
      drawList();
    });
    const sort = select([['rank', TEXTS.sortRank], ['online', TEXTS.sortOnline], ['name', TEXTS.sortName]], ui.sort, { id: 'admin-user-sort' });
    sort.addEventListener('change', () => {
      ui.sort = /** @type {any} */ (sort.value);
      drawList();
    });
    const listEl = h('ul', { class: 'admin-list', id: 'admin-users' });
    const mayRoles = app.can('manage_roles');
    const roles = orderedRoles(s.roles);
    function row(u) {
      const live = online.get(u.uid);
      const person = { ...u, id: live?.id, role: u.role, owner: !!u.owner };
      const shownName = app.shownName(u) || u.name || u.uid;
      const above = outranks(s, person) && u.uid !== app.uid;
      let roleControl;
      if (mayRoles && above) {
        roleControl = select(
          roles.filter((r) => s.me.owner || r.position < s.me.rank).map((r) => [r.id, r.name]),
          u.role,
          { class: 'admin-role-select', attrs: { 'aria-label': 'Роль' } },
        );
        roleControl.addEventListener('change', async () => {
          if (await run(app, { type: 'set_role', uid: u.uid, roleId: roleControl.value })) {
            notify('Роль назначена', { kind: 'success' });
            loadUsers();
          } else roleControl.value = u.role;
        });
      } else {
        const role = s.roles.find((r) => r.id === u.role);
        roleControl = roleColored(h('span', { class: 'admin-role-name', text: u.owner ? TEXTS.ownerMark : role?.name || '' }), u.owner ? '#f0a35b' : role?.color);
      }
      const more = iconButton('more', 'Ещё', (ev) => {
        const items = [{ label: TEXTS.copyId, icon: 'copy', action: () => app.copy(u.uid) }];
        if (above && live && app.can('kick')) items.push({ label: TEXTS.kick, icon: 'power', danger: true, action: () => kickPerson(app, person) });
        if (above && app.can('ban')) items.push({ label: TEXTS.ban, icon: 'lock', danger: true, action: () => openBanWindow(app, person, () => loadBans()) });
        openMenu(ev.clientX, ev.clientY, items);
      });
      return h(
        'li',
        { class: 'admin-row', dataset: { uid: u.uid } },
        avatar(shownName, u.uid, 'avatar-small'),
        h(
          'div',
          { class: 'admin-row-main' },
          h('div', { class: 'admin-row-title' }, h('span', { class: 'admin-user-name', text: shownName }), u.registered ? h('span', { class: 'admin-mark', title: TEXTS.registered }, icon('key', 'icon-small')) : null, u.owner ? icon('crown', 'icon-small badge-owner') : null),
          h(
            'div',
            { class: 'admin-row-sub' },
            h('span', { class: live ? 'admin-online' : '', text: live ? TEXTS.online : TEXTS.seen(u.lastSeen ? new Date(u.lastSeen * 1000).toLocaleDateString('ru-RU') : TEXTS.unknown) }),
            u.name && u.name !== shownName ? h('span', { text: u.name }) : null,
            h('code', { text: u.uid.slice(0, 8) }),
          ),
        ),
        roleControl,
        more,
      );
    }
    function drawList() {
      const shown = sortUsers(searchUsers(users, ui.query), { roles: s.roles, online: new Set(online.keys()), by: ui.sort });
      listEl.replaceChildren(...(shown.length ? shown.map(row) : [h('li', { class: 'empty-note', text: TEXTS.noUsers })]));
    }
    drawList();
    return [h('div', { class: 'field-row admin-toolbar' }, h('label', { class: 'search-field field-grow' }, icon('search', 'icon-small'), search), sort), listEl];
  }

  async function loadBans() {
    if (!app.can('ban')) return;
    const r = await run(app, { type: 'bans' }, { expect: 'bans' });
    if (!r) return;
    bans = Array.isArray(r.bans) ? r.bans : [];
    render();
  }

  function bansPanel() {
    if (!bans.length) return [h('p', { class: 'empty-note', text: TEXTS.noBans })];
    return [
      h(
        'ul',
        { class: 'admin-list', id: 'admin-bans' },
        bans.map((b) =>
          h(
            'li',
            { class: 'admin-row', dataset: { ban: b.id } },
            h(
              'div',
              { class: 'admin-row-main' },
              h('div', { class: 'admin-row-title' }, h('span', { text: b.name || b.ip || b.uid }), h('span', { class: 'chip chip-accent', text: [b.uid ? TEXTS.bannedKey : '', b.ip ? TEXTS.bannedIp(b.ip) : ''].filter(Boolean).join(' + ') })),
              h('div', { class: 'admin-row-sub' }, b.reason ? h('span', { text: b.reason }) : null, h('span', { text: banExpiry(b) }), b.by ? h('span', { text: TEXTS.bannedBy(b.by) }) : null),
            ),
            h('button', {
              class: 'button button-small',
              type: 'button',
              text: TEXTS.unban,
              on: {
                click: async () => {
                  if (await run(app, { type: 'unban', banId: b.id })) loadBans();
                },
              },
            }),
          ),
        ),
      ),
    ];
  }

  function rolesPanel() {
    if (editing) return roleEditor();
    const s = app.server;
    const me = { ...s.me, perms: s.me.perms };
    const roles = orderedRoles(s.roles);
    const rows = roles.map((r) => {
      const mine = belowRank(me, r);
      const up = moveRoleCommand(me, s.roles, r.id, -1);
      const down = moveRoleCommand(me, s.roles, r.id, 1);
      return h(
        'li',
        { class: 'admin-row', dataset: { role: r.id } },
        roleColored(h('span', { class: `admin-color${r.color ? '' : ' admin-color-none'}` }), r.color),
        h(
          'div',
          { class: 'admin-row-main' },
          h('div', { class: 'admin-row-title' }, roleColored(h('span', { text: r.name }), r.color), r.id === s.defaultRole ? h('span', { class: 'chip chip-accent', text: TEXTS.defaultMark }) : null),
          h('div', { class: 'admin-row-sub' }, h('span', { text: TEXTS.permCount(r.perms.length) })),
        ),
        mine && up ? iconButton('chevron', TEXTS.up, () => run(app, up), 'admin-up') : h('span', { class: 'admin-spacer' }),
        mine && down ? iconButton('chevron', TEXTS.down, () => run(app, down), 'admin-down') : h('span', { class: 'admin-spacer' }),
        mine ? iconButton('edit', TEXTS.edit, () => editRole(r)) : h('span', { class: 'admin-spacer' }),
      );
    });
    return [
      h('ul', { class: 'admin-list', id: 'admin-roles' }, rows),
      h('div', { class: 'dialog-actions' }, h('span', { class: 'toolbar-spacer' }), h('button', { class: 'button', type: 'button', on: { click: () => editRole(null) } }, icon('plus', 'icon-small'), TEXTS.newRole)),
    ];
  }

  function editRole(role) {
    const r = role || { id: '', name: TEXTS.newRole, color: '', perms: [...NEW_ROLE_PERMS] };
    editing = { role: { ...r, perms: [...r.perms] }, had: role ? [...role.perms] : [] };
    render();
  }

  function roleEditor() {
    const s = app.server;
    const { role, had } = editing;
    const name = h('input', { value: role.name, maxLength: 32, id: 'role-name' });
    const noColor = checkbox(!role.color, { id: 'role-no-color' });
    const color = h('input', { type: 'color', value: /^#[0-9a-f]{6}$/i.test(role.color) ? role.color : '#7c6dff', id: 'role-color' });
    color.disabled = noColor.checked;
    // Edits live in `editing`, so a redraw on the next state keeps them.
    name.addEventListener('input', () => (role.name = name.value));
    color.addEventListener('input', () => (role.color = color.value));
    noColor.addEventListener('change', () => {
      color.disabled = noColor.checked;
      role.color = noColor.checked ? '' : color.value;
    });
    const boxes = new Map();
    const group = (title, perms) =>
      h(
        'fieldset',
        { class: 'admin-perms' },
        h('legend', { text: title }),
        perms.map((p) => {
          const box = checkbox(role.perms.includes(p), { dataset: { perm: p } });
          box.addEventListener('change', () => (role.perms = box.checked ? [...role.perms, p] : role.perms.filter((x) => x !== p)));
          const allowed = permToggleable(s.me, p, had);
          box.disabled = !allowed;
          boxes.set(p, box);
          return h('label', { class: `admin-perm${allowed ? '' : ' admin-perm-locked'}`, title: allowed ? '' : TEXTS.lacking }, box, h('span', { text: PERM_LABELS[p] || p }));
        }),
      );
    const save = h('button', { class: 'button button-primary', type: 'button', text: TEXTS.save, id: 'role-save' });
    save.addEventListener('click', async () => {
      const perms = [...SERVER_PERMS, ...CHANNEL_PERMS].filter((p) => boxes.get(p)?.checked);
      save.disabled = true;
      const ok = await run(app, { type: 'save_role', role: { id: role.id, name: name.value.trim(), color: role.color, perms } });
      save.disabled = false;
      if (!ok) return;
      notify(TEXTS.saved, { kind: 'success' });
      editing = null;
      render();
    });
    const existing = !!role.id;
    return [
      h('div', { class: 'field-row' }, field(TEXTS.roleName, name, 'field-grow'), field(TEXTS.roleColor, color), switchField(TEXTS.noColor, noColor)),
      group(TEXTS.onServer, SERVER_PERMS),
      group(TEXTS.inChannels, CHANNEL_PERMS),
      h(
        'div',
        { class: 'dialog-actions' },
        existing && role.id !== s.defaultRole
          ? h('button', {
              class: 'button button-ghost',
              type: 'button',
              text: TEXTS.makeDefault,
              on: { click: () => run(app, { type: 'set_default_role', roleId: role.id }) },
            })
          : null,
        existing
          ? h('button', {
              class: 'button button-danger',
              type: 'button',
              text: TEXTS.deleteRole,
              on: {
                click: async () => {
                  if (!(await confirmAction(TEXTS.deleteRoleTitle(role.name), { text: TEXTS.deleteRoleNote, ok: TEXTS.deleteRole, danger: true }))) return;
                  if (await run(app, { type: 'delete_role', roleId: role.id })) {
                    editing = null;
                    render();
                  }
                },
              },
            })
          : null,
        h('span', { class: 'toolbar-spacer' }),
        h('button', { class: 'button button-ghost', type: 'button', text: TEXTS.back, on: { click: () => ((editing = null), render()) } }),
        save,
      ),
    ];
  }

  async function loadStatus({ check = false, button = null } = {}) {
    if (button) button.disabled = true;
    const r = await run(app, { type: 'server_update_status', kind: check ? 'check' : '' }, { expect: 'server_update_status', timeoutMs: CHECK_TIMEOUT_MS });
    if (button) button.disabled = false;
    if (!r) return;
    status = r;
    render();
  }

  function updatesPanel() {
    if (!status) return [h('p', { class: 'panel-note', text: '…' })];
    const st = status;
    const when = st.checkedAt ? new Date(st.checkedAt).toLocaleString('ru-RU') : TEXTS.never;
    const rows = [
      [TEXTS.current, st.current],
      [TEXTS.latest, st.latest || TEXTS.unknown],
      [TEXTS.checkedAt, when],
      [TEXTS.service, st.service ? TEXTS.serviceYes : TEXTS.serviceNo],
    ];
    if (st.error) rows.push([TEXTS.error, st.error]);
    const check = h('button', { class: 'button', type: 'button', id: 'update-check' }, icon('refresh', 'icon-small'), TEXTS.checkNow);
    check.addEventListener('click', () => loadStatus({ check: true, button: check }));
    const owner = app.server.me.owner;
    const out = [
      h('dl', { class: 'admin-facts' }, rows.map(([k, v]) => [h('dt', { text: k }), h('dd', { text: String(v ?? '') })])),
      st.available && st.notes ? h('div', { class: 'admin-notes' }, h('div', { class: 'field-label', text: `${TEXTS.notes} · ${st.available}` }), h('p', { text: st.notes })) : null,
    ];
    if (owner && loaded) {
      out.push(has('checkUpdates') ? switchField(TEXTS.checkUpdates, f.checkUpdates) : null, has('autoUpdate') ? switchField(TEXTS.autoUpdate, f.autoUpdate) : null);
    }
    out.push(
      h(
        'div',
        { class: 'dialog-actions' },
        check,
        h('span', { class: 'toolbar-spacer' }),
        owner && st.available ? h('button', { class: 'button', type: 'button', text: TEXTS.openUpdate, on: { click: () => app.openServerUpdate?.() } }) : null,
        owner && loaded ? saveButton() : null,
      ),
    );
    return out;
  }

  const PANELS = { general: generalPanel, limits: limitsPanel, directory: directoryPanel, users: usersPanel, bans: bansPanel, roles: rolesPanel, updates: updatesPanel };

  function render() {
    if (!dialog.open) return;
    const tabs = visibleTabs(app.server.me);
    if (!tabs.length) {
      closeDialog(dialog);
      return;
    }
    if (!tabs.includes(tab)) tab = tabs[0];
    tabsNav.replaceChildren(
      ...tabs.map((t) => {
        const b = h('button', { class: `tab tab-side${t === tab ? ' tab-active' : ''}`, type: 'button', text: TABS[t], dataset: { tab: t }, attrs: { role: 'tab', 'aria-selected': String(t === tab) } });
        b.addEventListener('click', () => selectTab(t));
        return b;
      }),
    );
    // A panel being typed into keeps its controls; it is redrawn whole otherwise.
    const active = document.activeElement;
    if (panels.contains(active) && active instanceof HTMLInputElement && active.type !== 'checkbox' && panels.firstElementChild?.getAttribute('data-panel') === tab) return;
    panels.replaceChildren(h('section', { class: 'tab-panel', dataset: { panel: tab } }, PANELS[tab]()));
  }

  function selectTab(t) {
    tab = t;
    editing = null;
    // Loaded once per opening: a later answer would overwrite what was typed.
    if (!loaded && (['general', 'limits', 'directory'].includes(t) || (t === 'updates' && app.server.me.owner))) loadSettings();
    if (t === 'users') loadUsers();
    if (t === 'bans') loadBans();
    if (t === 'updates') loadStatus();
    render();
  }

  /** Opens the window, at a tab when given and allowed. */
  function open(which) {
    const tabs = visibleTabs(app.server.me);
    if (!tabs.length) return;
    openDialog(dialog);
    selectTab(which && tabs.includes(which) ? which : tabs.includes(tab) ? tab : tabs[0]);
  }

  dialog.addEventListener('close', () => {
    editing = null;
    loaded = null;
  });

  return { open, update: render };
}

/**
 * The server's picture: the middle square of the chosen picture at 512 by
 * 512, as JPEG of at most 480 KiB (lower quality until it fits); null when
 * it cannot be made that small or the picture does not decode.
 * @param {Blob} file
 */
export async function squarePicture(file, size = 512, maxBytes = 480 * 1024) {
  let bitmap;
  try {
    bitmap = await createImageBitmap(file);
  } catch {
    return null;
  }
  const side = Math.min(bitmap.width, bitmap.height);
  const canvas = document.createElement('canvas');
  canvas.width = size;
  canvas.height = size;
  const ctx = canvas.getContext('2d');
  ctx.fillStyle = '#ffffff';
  ctx.fillRect(0, 0, size, size);
  ctx.drawImage(bitmap, (bitmap.width - side) / 2, (bitmap.height - side) / 2, side, side, 0, 0, size, size);
  bitmap.close?.();
  for (const quality of [0.9, 0.8, 0.7, 0.55, 0.4]) {
    const blob = await new Promise((resolve) => canvas.toBlob(resolve, 'image/jpeg', quality));
    if (blob && blob.size <= maxBytes) return blob;
  }
  return null;
}
