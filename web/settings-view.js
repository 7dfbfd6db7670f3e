// The settings window: identities (create, import and export key files,
// rename, remove), the look, and the versions. The voice tabs come with the
// voice client.
import { ask, closeDialog, confirmAction, openDialog } from './dialogs.js';
import { $, h, icon, iconButton } from './dom.js';
import { identityCaption, keyFileName, keyFileText, TEXTS as ID_TEXTS } from './identity.js';
import { notify, notifyError } from './notices.js';
import { KEYS, TEXT_SCALES, UI_SCALES } from './settings.js';

const TEXTS = {
  active: 'активна',
  use: 'Использовать',
  export: 'Сохранить файл ключа',
  rename: 'Изменить',
  remove: 'Удалить',
  createTitle: 'Новая личность',
  label: 'Название (видите только вы)',
  nick: 'Имя по умолчанию',
  editTitle: 'Личность',
  removeTitle: (label) => `Удалить личность «${label}»?`,
  removeNote: 'Без файла ключа войти под ней больше не получится.',
  switchTitle: (label) => `Войти как «${label}»?`,
  switchNote: 'Подключение к серверу откроется заново под этой личностью.',
  versions: (client, server) => `Версия клиента ${client}` + (server ? ` · версия сервера ${server}` : ''),
  percent: (x) => `${Math.round(x * 100)}%`,
  keepSecret: 'Храните файл ключа в секрете: любой, у кого он есть, может действовать от вашего имени.',
};

/** @param {import('./app.js').App} app */
export function mountSettings(app) {
  const dialog = /** @type {HTMLDialogElement} */ ($('settings-dialog'));
  let tab = 'profile';

  function selectTab(name) {
    tab = name;
    for (const b of $('settings-tabs').querySelectorAll('[data-tab]')) {
      const on = b.getAttribute('data-tab') === name;
      b.classList.toggle('tab-active', on);
      b.setAttribute('aria-selected', String(on));
    }
    for (const p of dialog.querySelectorAll('[data-panel]')) /** @type {HTMLElement} */ (p).hidden = p.getAttribute('data-panel') !== name;
    showVoice(name === 'voice');
    update();
  }

  // The voice tab (devices, microphone test) loads with its first use.
  let voiceTab = null;
  function showVoice(on) {
    if (on) voiceTab ??= import('./voice-settings.js').then((m) => m.mountVoiceSettings(app));
    voiceTab?.then((v) => (on && dialog.open ? v.show() : v.hide()));
  }
  dialog.addEventListener('close', () => showVoice(false));
  for (const b of $('settings-tabs').querySelectorAll('[data-tab]')) b.addEventListener('click', () => selectTab(b.getAttribute('data-tab')));
  $('settings-close').addEventListener('click', () => closeDialog(dialog));
  // The hotkeys section comes with the input layer it captures through.
  let hotkeys = null;
  const hotkeysView = async () => {
    const [view, controls] = await Promise.all([import('./hotkeys-view.js'), app.mountControls()]);
    hotkeys ??= view.mountHotkeySettings(app, controls.input);
    return hotkeys;
  };
  dialog.addEventListener('close', () => hotkeys?.close());

  // ---- identities ----
  async function switchTo(record) {
    if (app.connected) {
      if (!(await confirmAction(TEXTS.switchTitle(record.label), { text: TEXTS.switchNote, ok: 'Войти' }))) return;
    }
    try {
      await app.identities.activate(record.id);
      cameIntoUse(record);
    } catch (e) {
      notifyError(e.message);
    }
    update();
  }

  /** After a switch: the servers window follows, and a live connection reopens as the new person. */
  function cameIntoUse(record) {
    app.servers.refreshIdentities();
    if (record.nick) app.servers.prefill({ nick: record.nick });
    if (app.connected && app.conn.params) app.conn.connect({ ...app.conn.params, name: record.nick || app.conn.params.name });
  }

  function exportKey(record) {
    const blob = new Blob([keyFileText(record)], { type: 'application/json' });
    const url = URL.createObjectURL(blob);
    const a = h('a', { href: url, download: keyFileName(record) });
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 1000);
    notify(TEXTS.keepSecret, { kind: 'warning' });
  }

  async function edit(record) {
    const r = await ask({
      title: TEXTS.editTitle,
      fields: [
        { label: TEXTS.label, value: record.label, maxLength: 40 },
        { label: TEXTS.nick, value: record.nick, maxLength: 32 },
      ],
      ok: 'Сохранить',
    });
    if (!r) return;
    app.identities.update(record.id, { label: r[0], nick: r[1] });
    app.servers.refreshIdentities();
    update();
  }

  async function remove(record) {
    if (!(await confirmAction(TEXTS.removeTitle(record.label), { text: TEXTS.removeNote, ok: TEXTS.remove, danger: true }))) return;
    // Favourites that used it forget it.
    const favorites = app.prefs.get(KEYS.favorites);
    if (Array.isArray(favorites)) app.prefs.set(KEYS.favorites, favorites.map((f) => (f && f.identityId === record.id ? { ...f, identityId: '' } : f)));
    await app.identities.remove(record.id);
    app.servers.refreshIdentities();
    update();
  }

  $('identity-create').addEventListener('click', async () => {
    const r = await ask({
      title: TEXTS.createTitle,
      fields: [
        { label: TEXTS.label, value: ID_TEXTS.defaultLabel, maxLength: 40 },
        { label: TEXTS.nick, value: app.identities.active?.record.nick || '', maxLength: 32 },
      ],
      ok: 'Создать',
    });
    if (!r) return;
    try {
      cameIntoUse(await app.identities.create(r[0], r[1]));
    } catch (e) {
      notifyError(e.message);
    }
    update();
  });

  // Made here rather than in the page, so that the file input never exists
  // without the handler that reads it (this window loads on first use).
  const fileInput = /** @type {HTMLInputElement} */ (h('input', { type: 'file', id: 'identity-file', accept: '.json,application/json', hidden: true }));
  $('identity-import').after(fileInput);
  $('identity-import').addEventListener('click', () => fileInput.click());
  fileInput.addEventListener('change', async () => {
    const file = fileInput.files?.[0];
    fileInput.value = '';
    if (!file) return;
    try {
      const { record, existed } = await app.identities.importFile(await file.text(), file.name);
      // Two identities may share a label; the name and the key tell them apart.
      const caption = identityCaption(record);
      if (existed) notify(`${ID_TEXTS.exists(record.label)} — ${caption}`, { kind: 'warning' });
      else notify(`${ID_TEXTS.added(record.label)} — ${caption}`, { kind: 'success' });
    } catch (e) {
      notifyError(e.message || ID_TEXTS.unreadable);
    }
    app.servers.refreshIdentities();
    update();
  });

  function renderIdentities() {
    const ids = app.identities;
    $('identity-list').replaceChildren(
      ...ids.list.map((r) => {
        const active = r.id === ids.activeId;
        return h(
          'li',
          { class: `identity${active ? ' identity-active' : ''}`, dataset: { uid: r.uid || '' } },
          h('span', { class: 'identity-icon' }, icon('key')),
          h(
            'div',
            { class: 'identity-text' },
            h('div', { class: 'identity-label' }, h('span', { text: r.label }), active ? h('span', { class: 'chip chip-accent', text: TEXTS.active }) : null),
            h('div', { class: 'identity-sub', text: identityCaption(r) }),
          ),
          active ? null : h('button', { class: 'button button-small', type: 'button', text: TEXTS.use, on: { click: () => switchTo(r) } }),
          iconButton('export', TEXTS.export, () => exportKey(r), 'icon-button-small identity-export'),
          iconButton('edit', TEXTS.rename, () => edit(r), 'icon-button-small'),
          ids.list.length > 1 ? iconButton('trash', TEXTS.remove, () => remove(r), 'icon-button-small icon-button-danger') : null,
        );
      }),
    );
  }

  // ---- look ----
  function segmented(id, key) {
    const box = $(id);
    for (const b of box.querySelectorAll('button')) {
      b.addEventListener('click', () => {
        app.saveSettings({ [key]: b.dataset.value });
        app.shellView.applyLook();
        update();
      });
    }
    return () => {
      for (const b of box.querySelectorAll('button')) {
        const on = b.dataset.value === app.settings[key];
        b.classList.toggle('segmented-on', on);
        b.setAttribute('aria-checked', String(on));
        b.setAttribute('role', 'radio');
      }
    };
  }
  const updateTheme = segmented('theme-choice', 'theme');
  const updateLayout = segmented('layout-choice', 'layout');

  function scaleSelect(id, values, key) {
    const sel = /** @type {HTMLSelectElement} */ ($(id));
    sel.replaceChildren(...values.map((v) => h('option', { value: String(v), text: TEXTS.percent(v) })));
    sel.addEventListener('change', () => {
      app.saveSettings({ [key]: Number(sel.value) });
      app.shellView.applyLook();
    });
    return () => {
      sel.value = String(app.settings[key]);
    };
  }
  const updateUiScale = scaleSelect('ui-scale', UI_SCALES, 'uiScale');
  const updateTextScale = scaleSelect('text-scale', TEXT_SCALES, 'textScale');
  const previews = /** @type {HTMLInputElement} */ ($('link-previews'));
  previews.addEventListener('change', () => app.saveSettings({ linkPreviews: previews.checked }));

  function update() {
    if (!dialog.open) return;
    if (tab === 'profile') renderIdentities();
    if (tab === 'hotkeys') hotkeysView().then((v) => v.update(), (e) => notifyError(e.message));
    updateTheme();
    updateLayout();
    updateUiScale();
    updateTextScale();
    previews.checked = app.settings.linkPreviews;
    $('about-versions').textContent = TEXTS.versions(app.version, app.connected ? app.welcome?.version : '');
  }

  function open(name = tab) {
    openDialog(dialog);
    selectTab(name);
  }

  return { open, update };
}
