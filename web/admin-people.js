// Acting on people: the user menu (a member's right-click and the card's
// actions) with the items other parts add through app.hooks.userMenu, and
// the ban window.
import { askText, closeDialog, openDialog } from './dialogs.js';
import { h } from './dom.js';
import { openMenu } from './menu.js';
import { notify } from './notices.js';
import { BAN_MINUTES, banCommand, orderedRoles } from './admin-model.js';
import { buildDialog, checkbox, field, outranks, run, select, switchField } from './admin-ui.js';

const TEXTS = {
  ownLabel: 'Своя подпись',
  ownLabelNote: 'Её видите только вы. Пусто — убрать.',
  copyId: 'Копировать ID',
  register: 'Закрепить своё имя',
  unregister: 'Открепить своё имя',
  role: 'Роль…',
  roleSet: 'Роль назначена',
  alias: 'Подпись на сервере',
  aliasNote: 'Её видят все. Пусто — убрать.',
  kick: 'Отключить…',
  kickTitle: (name) => `Отключить ${name}?`,
  reason: 'Причина (необязательно)',
  ban: 'Заблокировать…',
  banTitle: (name) => `Блокировка: ${name}`,
  byKey: 'По ключу',
  byIp: 'По IP-адресу',
  duration: 'Срок',
  banned: 'Заблокирован',
  banButton: 'Заблокировать',
  cancel: 'Отмена',
  nothing: 'Выберите, что блокировать',
  durations: { 0: 'Навсегда', 60: '1 час', 1440: '1 день', 10080: '7 дней', 43200: '30 дней' },
};

/**
 * The menu of one person: what other parts add first, then the own label,
 * the id, the own name's registration, and what the viewer's rights allow.
 * @param {import('./app.js').App} app
 * @param {{id?: string, uid: string, name: string, alias?: string, role?: string, owner?: boolean, registered?: boolean}} person
 */
export function userMenuItems(app, person) {
  const s = app.server;
  const self = person.uid === app.uid;
  const above = !self && outranks(s, person);
  const items = [];
  for (const fn of app.hooks.userMenu || []) items.push(...(fn(person) || []));
  if (items.length) items.push(null);
  items.push({ label: TEXTS.ownLabel, icon: 'edit', action: () => editOwnLabel(app, person) });
  items.push({ label: TEXTS.copyId, icon: 'copy', action: () => app.copy(person.uid) });
  if (self && person.id) {
    const reg = !!person.registered;
    items.push({ label: reg ? TEXTS.unregister : TEXTS.register, icon: 'key', action: () => run(app, { type: reg ? 'unregister_name' : 'register_name' }) });
  }
  const staff = [];
  if (above && app.can('manage_roles')) staff.push({ label: TEXTS.role, icon: 'shield', action: () => openRoleMenu(app, person) });
  if (app.can('set_alias') && (self || above)) staff.push({ label: TEXTS.alias, icon: 'user', action: () => editAlias(app, person) });
  if (above && app.can('kick') && person.id) staff.push({ label: TEXTS.kick, icon: 'power', danger: true, action: () => kickPerson(app, person) });
  if (above && app.can('ban')) staff.push({ label: TEXTS.ban, icon: 'lock', danger: true, action: () => openBanWindow(app, person) });
  if (staff.length) items.push(null, ...staff);
  return items;
}

let lastPoint = { x: 0, y: 0 };

/** Opens the user menu at a point. */
export function openUserMenu(app, person, x, y) {
  lastPoint = { x, y };
  openMenu(x, y, userMenuItems(app, person));
}

function target(person) {
  return person.id ? { targetId: person.id } : { uid: person.uid };
}

async function editOwnLabel(app, person) {
  const value = await askText(TEXTS.ownLabel, { text: TEXTS.ownLabelNote, label: TEXTS.ownLabel, value: app.people[person.uid]?.alias || '', maxLength: 32 });
  if (value === null) return;
  const alias = [...value.trim()].slice(0, 32).join('');
  const entry = { ...(app.people[person.uid] || {}), alias };
  if (!alias) delete entry.alias;
  if (Object.keys(entry).length) app.people[person.uid] = entry;
  else delete app.people[person.uid];
  app.savePeople();
  app.refresh();
}

async function editAlias(app, person) {
  const value = await askText(TEXTS.alias, { text: TEXTS.aliasNote, label: TEXTS.alias, value: person.alias || '', maxLength: 32 });
  if (value === null) return;
  await run(app, { type: 'set_alias', ...target(person), alias: value.trim() });
}

/** The roles the viewer may give, as a second menu at the same point. */
function openRoleMenu(app, person, onDone) {
  const s = app.server;
  const roles = orderedRoles(s.roles).filter((r) => s.me.owner || r.position < s.me.rank);
  openMenu(
    lastPoint.x,
    lastPoint.y,
    roles.map((r) => ({
      label: (r.id === person.role ? '✓ ' : '') + r.name,
      action: async () => {
        if (await run(app, { type: 'set_role', ...target(person), roleId: r.id })) {
          notify(TEXTS.roleSet, { kind: 'success' });
          onDone?.();
        }
      },
    })),
  );
}

/** Asks for a reason and disconnects a connected person. */
export async function kickPerson(app, person) {
  const reason = await askText(TEXTS.kickTitle(app.shownName(person)), { label: TEXTS.reason, maxLength: 200, ok: 'Отключить' });
  if (reason === null) return;
  await run(app, { type: 'kick', ...target(person), reason: reason.trim() });
}

/**
 * The ban window: by key (default) and, for a connected person, by IP;
 * a duration and a reason.
 * @param {import('./app.js').App} app
 * @param {{id?: string, uid: string, name: string, alias?: string}} person  id set when connected
 * @param {() => void} [onDone]
 */
export function openBanWindow(app, person, onDone) {
  const { dialog, title, body } = buildDialog('ban-dialog', '', 'dialog-ban');
  title.textContent = TEXTS.banTitle(app.shownName(person) || person.uid);
  const byKey = checkbox(true, { name: 'byUid' });
  const byIp = checkbox(false, { name: 'byIp' });
  const minutes = select(BAN_MINUTES.map((m) => [m, TEXTS.durations[m]]), 0, { name: 'minutes' });
  const reason = h('input', { name: 'reason', maxLength: 200, autocomplete: 'off' });
  const submit = h('button', { class: 'button button-danger', type: 'submit', text: TEXTS.banButton });
  const form = h(
    'form',
    { class: 'admin-form' },
    switchField(TEXTS.byKey, byKey),
    person.id ? switchField(TEXTS.byIp, byIp) : null,
    field(TEXTS.duration, minutes),
    field(TEXTS.reason, reason),
    h('div', { class: 'dialog-actions' }, h('span', { class: 'toolbar-spacer' }), h('button', { class: 'button button-ghost', type: 'button', text: TEXTS.cancel, on: { click: () => closeDialog(dialog) } }), submit),
  );
  form.addEventListener('submit', async (ev) => {
    ev.preventDefault();
    if (!byKey.checked && !byIp.checked) {
      notify(TEXTS.nothing, { kind: 'warning' });
      return;
    }
    submit.disabled = true;
    const cmd = banCommand(person.id ? { targetId: person.id } : { uid: person.uid }, {
      byUid: byKey.checked,
      byIp: byIp.checked,
      minutes: Number(minutes.value),
      reason: reason.value,
    });
    const ok = await run(app, cmd);
    submit.disabled = false;
    if (!ok) return;
    notify(TEXTS.banned, { kind: 'success' });
    closeDialog(dialog);
    onDone?.();
  });
  body.replaceChildren(form);
  openDialog(dialog);
  reason.focus();
}
