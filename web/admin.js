// The administration screens' entry: the tool bar's buttons, the menus of
// people, rooms, categories and the server header, the server update
// window, and the operations other parts call (app.openAdmin,
// app.openUserMenu). The windows themselves and their style sheet load on
// first need, and at once for staff: most people never open them.
import { openDialog } from './dialogs.js';
import { $, h, icon, iconButton, loadStyle } from './dom.js';
import { lazyPart } from './lazy.js';
import { channelById, visibleTabs } from './model.js';
import { notify, notifyError } from './notices.js';
import { openMenu } from './menu.js';

const TEXTS = {
  admin: 'Администрирование',
  createChannel: 'Создать канал',
  createCategory: 'Создать категорию',
  updateChip: (v) => `Сервер ${v}`,
  updateChipTitle: 'Доступно обновление сервера',
  updateTitle: 'Обновление сервера',
  available: (v, current) => `Доступна версия ${v}${current ? ` (сейчас ${current})` : ''}.`,
  notes: 'Что нового',
  install: 'Обновить сервер',
  manual:
    'Этот сервер не может обновиться сам: он запущен не службой. Обновите его на машине сервера командой «pelmar-server update» и запустите снова.',
  pending: (v) => `Сервер обновляется до ${v} и перезапускается. Страница переподключится сама.`,
};

/** @param {import('./app.js').App} app */
export function mountAdministration(app) {
  const styled = () => loadStyle('admin.css');
  // ---- the windows, loaded once ----
  let adminWin = null;
  let channels = null;
  let adminReady = null;
  let channelsReady = null;
  let peopleReady = null;
  const failed = (reset) => (e) => {
    reset();
    notifyError(e.message);
    return null;
  };
  const loadAdmin = () =>
    (adminReady ??= Promise.all([import('./admin-view.js'), styled()]).then(([m]) => {
      adminWin = m.mountAdmin(app);
      app.refresh();
      return adminWin;
    }, failed(() => (adminReady = null))));
  const loadChannels = () =>
    (channelsReady ??= Promise.all([import('./admin-channels.js'), styled()]).then(([m]) => {
      channels = m.mountChannelAdmin(app);
      app.refresh();
      return channels;
    }, failed(() => (channelsReady = null))));
  const loadPeople = () => (peopleReady ??= Promise.all([import('./admin-people.js'), styled()]).then(([m]) => m, failed(() => (peopleReady = null))));

  app.openAdmin = async (tab) => (await loadAdmin())?.open(tab);
  app.openUserMenu = async (person, x, y) => (await loadPeople())?.openUserMenu(app, person, x, y);
  app.openChannelWindow = async (what) => (await loadChannels())?.openChannelWindow(what);
  app.openPermissions = async (scope) => (await loadChannels())?.openPermissions(scope);

  // ---- tool bar ----
  const adminButton = iconButton('shield', TEXTS.admin, () => app.openAdmin(), 'toolbar-admin');
  adminButton.id = 'admin-button';
  const createButton = iconButton('plus', TEXTS.createChannel, () => app.openChannelWindow({ mode: 'create' }));
  createButton.id = 'create-channel-button';
  const chipText = h('span');
  const updateChip = h('button', { class: 'update-chip', id: 'server-update-chip', type: 'button', title: TEXTS.updateChipTitle }, icon('refresh', 'icon-small'), chipText);
  updateChip.addEventListener('click', () => (app.server.me.owner ? openUpdate() : app.openAdmin('updates')));
  // Hidden until the first update has seen the viewer's rights.
  for (const b of [adminButton, createButton, updateChip]) b.hidden = true;
  $('settings-button').before(adminButton, createButton, updateChip);

  // ---- menus on the room list ----
  $('rooms').addEventListener('contextmenu', (ev) => {
    const t = ev.target instanceof Element ? ev.target : null;
    if (!t || !app.connected) return;
    const s = app.server;
    const x = ev.clientX;
    const y = ev.clientY;
    const person = t.closest('.person[data-uid]');
    const room = t.closest('.room[data-channel]');
    const cat = t.closest('.category[data-category]');
    const roles = app.can('manage_roles');
    const arrange = app.can('manage_channels');
    if (person) {
      const m = s.members.find((p) => p.uid === person.getAttribute('data-uid'));
      if (!m) return;
      app.openUserMenu(m, x, y);
    } else if (room) {
      const ch = channelById(s, room.getAttribute('data-channel'));
      if (!ch || !(arrange || roles || (ch.temp && ch.owner === app.uid))) return;
      loadChannels().then((c) => c?.channelMenu(ch, x, y));
    } else if (cat) {
      const c = s.categories.find((p) => p.id === cat.getAttribute('data-category'));
      if (!c || !(arrange || roles || app.can('create_temp', c.id))) return;
      loadChannels().then((w) => w?.categoryMenu(c, x, y));
    } else if (t.closest('#server-header')) {
      const items = [];
      if (visibleTabs(s.me).length) items.push({ label: TEXTS.admin, icon: 'shield', action: () => app.openAdmin() });
      if (arrange) {
        items.push({ label: TEXTS.createChannel, icon: 'plus', action: () => app.openChannelWindow({ mode: 'create' }) });
        items.push({ label: TEXTS.createCategory, icon: 'plus', action: () => app.openChannelWindow({ mode: 'create', kind: 'category' }) });
      }
      if (!items.length) return;
      openMenu(x, y, items);
    } else return;
    ev.preventDefault();
  });

  // ---- the server update window, built when first needed ----
  let phase = { phase: 'idle', text: '' };
  const updater = lazyPart(async () => {
    const [model, ui] = await Promise.all([import('./admin-model.js'), import('./admin-ui.js'), styled()]);
    const win = ui.buildDialog('server-update-dialog', TEXTS.updateTitle, 'dialog-update');
    function draw() {
      const u = app.server.serverUpdate;
      const body = [];
      if (u) {
        body.push(h('p', { class: 'update-version', text: TEXTS.available(u.version || '', app.welcome?.version || '') }));
        if (u.notes) body.push(h('div', { class: 'field-label', text: TEXTS.notes }), h('p', { class: 'update-notes', text: u.notes }));
      }
      if (phase.text) body.push(h('p', { class: `update-phase update-phase-${phase.phase}`, text: phase.text }));
      const busy = phase.phase === 'downloading' || phase.phase === 'restarting';
      if (u?.canUpdate === '1') {
        const install = h('button', { class: 'button button-primary', type: 'button', text: TEXTS.install, disabled: busy, id: 'server-update-install' });
        install.addEventListener('click', async () => {
          install.disabled = true;
          if (!(await ui.run(app, { type: 'update_server' }))) install.disabled = false;
        });
        body.push(h('div', { class: 'dialog-actions' }, h('span', { class: 'toolbar-spacer' }), install));
      } else if (u && !busy) {
        body.push(h('p', { class: 'panel-note', text: TEXTS.manual }));
      }
      win.body.replaceChildren(...body);
    }
    return { dialog: win.dialog, draw, updatePhase: model.updatePhase };
  }, (e) => notifyError(e.message));

  function openUpdate() {
    return updater.use((w) => {
      if (phase.phase === 'failed') phase = { phase: 'idle', text: '' };
      w.draw();
      openDialog(w.dialog);
    });
  }
  app.openServerUpdate = openUpdate;

  // Messages are handled in their order, the first one once the window is there.
  (app.hooks.server_update ||= []).push((msg) =>
    updater.use((w) => {
      phase = w.updatePhase(msg);
      if (phase.phase === 'restarting') {
        // The connection drops with the restart and comes back by itself.
        app.pendingServerVersion = phase.version;
        notify(TEXTS.pending(phase.version), { kind: 'info' });
      }
      if (phase.phase === 'failed') notify(phase.text, { kind: 'error' });
      w.draw();
    }),
  );

  // The update chip shows once its style is there.
  let chipStyled = false;

  function update() {
    const s = app.server;
    const online = app.connected;
    adminButton.hidden = !online || !visibleTabs(s.me).length;
    createButton.hidden = !online || !app.can('manage_channels');
    const u = online ? s.serverUpdate : null;
    if (u && !chipStyled)
      styled().then(() => {
        chipStyled = true;
        app.refresh();
      });
    else if (!adminButton.hidden || !createButton.hidden) styled();
    updateChip.hidden = !u || !chipStyled;
    chipText.textContent = u ? TEXTS.updateChip(u.version || '') : '';
    // Dragging needs its handlers before the first drag; the administration
    // window itself loads when it is first opened.
    if (online && app.can('manage_channels')) loadChannels();
    adminWin?.update();
    channels?.update();
    if (updater.current?.dialog.open) updater.current.draw();
  }

  return { update };
}
