// The administration screens' entry: the tool bar's buttons, the server
// update window, and the operations other parts call (app.openAdmin,
// app.openUserMenu, app.openChannelWindow, app.openPermissions).
import { openDialog } from './dialogs.js';
import { $, h, icon, iconButton } from './dom.js';
import { notify } from './notices.js';
import { updatePhase } from './admin-model.js';
import { mountChannelAdmin } from './admin-channels.js';
import { openUserMenu } from './admin-people.js';
import { buildDialog, run } from './admin-ui.js';
import { mountAdmin } from './admin-view.js';

const TEXTS = {
  admin: 'Администрирование',
  createChannel: 'Создать канал',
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
  const admin = mountAdmin(app);
  const channels = mountChannelAdmin(app);
  app.admin = admin;
  app.openAdmin = (tab) => admin.open(tab);
  app.openUserMenu = (person, x, y) => openUserMenu(app, person, x, y);
  app.openChannelWindow = channels.openChannelWindow;
  app.openPermissions = channels.openPermissions;

  // ---- tool bar ----
  const adminButton = iconButton('shield', TEXTS.admin, () => admin.open(), 'toolbar-admin');
  adminButton.id = 'admin-button';
  const createButton = iconButton('plus', TEXTS.createChannel, () => channels.openChannelWindow({ mode: 'create' }));
  createButton.id = 'create-channel-button';
  const chipText = h('span');
  const updateChip = h('button', { class: 'update-chip', id: 'server-update-chip', type: 'button', title: TEXTS.updateChipTitle }, icon('refresh', 'icon-small'), chipText);
  updateChip.addEventListener('click', () => (app.server.me.owner ? openUpdate() : admin.open('updates')));
  $('settings-button').before(adminButton, createButton, updateChip);

  // ---- the server update window ----
  const win = buildDialog('server-update-dialog', TEXTS.updateTitle, 'dialog-update');
  let phase = { phase: 'idle', text: '' };

  function drawUpdate() {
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
        if (!(await run(app, { type: 'update_server' }))) install.disabled = false;
      });
      body.push(h('div', { class: 'dialog-actions' }, h('span', { class: 'toolbar-spacer' }), install));
    } else if (u && !busy) {
      body.push(h('p', { class: 'panel-note', text: TEXTS.manual }));
    }
    win.body.replaceChildren(...body);
  }

  function openUpdate() {
    if (phase.phase === 'failed') phase = { phase: 'idle', text: '' };
    drawUpdate();
    openDialog(win.dialog);
  }
  app.openServerUpdate = openUpdate;

  (app.hooks.server_update ||= []).push((msg) => {
    phase = updatePhase(msg);
    if (phase.phase === 'restarting') {
      // The connection drops with the restart and comes back by itself.
      app.pendingServerVersion = phase.version;
      notify(TEXTS.pending(phase.version), { kind: 'info' });
    }
    if (phase.phase === 'failed') notify(phase.text, { kind: 'error' });
    drawUpdate();
  });

  function update() {
    const s = app.server;
    const online = app.connected;
    adminButton.hidden = !online || !admin.tabs.length;
    createButton.hidden = !online || !app.can('manage_channels');
    const u = online ? s.serverUpdate : null;
    updateChip.hidden = !u;
    chipText.textContent = u ? TEXTS.updateChip(u.version || '') : '';
    admin.update();
    channels.update();
    if (win.dialog.open) drawUpdate();
  }

  return { update };
}
