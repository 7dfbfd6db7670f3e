// The servers window: favourites with their live status, the public list,
// connecting by address, the identity and name to connect with.
import { ADDRESS_HINT, FAVORITE_ADDRESS_HINT, fieldsOfOrigin, joinHostPort, parseAddress, portDigits, splitHostPort } from './address.js';
import { ask, closeDialog, openDialog } from './dialogs.js';
import { $, h } from './dom.js';
import { favoritesFrom, LABEL_MAX, searchDirectory, statusLine, withEdited, withFavorite } from './favorites.js';
import { identityCaption } from './identity.js';
import { notify, notifyError } from './notices.js';
import { directoryRow, favoriteRow } from './server-list.js';
import { KEYS } from './settings.js';
import { NAME_HINT } from './util.js';

const TEXTS = {
  added: 'Сервер добавлен в избранное',
  directoryDown: 'Общий список сейчас недоступен. Попробуйте позже — избранное работает как обычно.',
  directoryEmpty: 'Ничего не нашлось.',
  loading: 'Загрузка…',
  connecting: 'Подключение…',
  connect: 'Подключиться',
  editTitle: 'Сервер в избранном',
  label: 'Своё название',
  address: 'Адрес',
};

const TABS = ['favorites', 'directory', 'address'];
const INFO_TIMEOUT_MS = 4000;
const DIRECTORY_TIMEOUT_MS = 8000;
const DIRECTORY_REUSE_MS = 60000;

async function fetchJSON(url, timeoutMs, init = {}) {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), timeoutMs);
  try {
    const res = await fetch(url, { cache: 'no-store', signal: ctl.signal, ...init });
    if (!res.ok) throw new Error(String(res.status));
    return await res.json();
  } finally {
    clearTimeout(timer);
  }
}

/** @param {import('./app.js').App} app */
export function mountServers(app) {
  const dialog = /** @type {HTMLDialogElement} */ ($('servers-dialog'));
  const host = /** @type {HTMLInputElement} */ ($('address-host'));
  const port = /** @type {HTMLInputElement} */ ($('address-port'));
  const nick = /** @type {HTMLInputElement} */ ($('connect-nick'));
  const identitySelect = /** @type {HTMLSelectElement} */ ($('connect-identity'));
  const where = { shell: app.shell, pageProtocol: location.protocol };
  let tab = TABS.includes(app.prefs.get(KEYS.serverList)) ? app.prefs.get(KEYS.serverList) : 'address';
  let chosenOrigin = '';
  let directory = { at: 0, servers: null, failed: false, loading: false };

  const favorites = () => favoritesFrom(app.prefs.get(KEYS.favorites));
  const saveFavorites = (list) => app.prefs.set(KEYS.favorites, list);

  // ---- address fields ----
  function setAddress(origin) {
    const f = fieldsOfOrigin(origin, where);
    host.value = f.host;
    port.value = f.port;
  }
  const address = () => joinHostPort(host.value, port.value);
  host.addEventListener('input', () => {
    const split = splitHostPort(host.value);
    if (split) {
      host.value = split.host;
      port.value = split.port;
      port.focus();
    }
  });
  port.addEventListener('input', () => {
    const digits = portDigits(port.value);
    if (digits !== port.value) port.value = digits;
  });
  if (app.shell) {
    const stored = app.prefs.get(KEYS.server);
    if (typeof stored === 'string' && parseAddress(stored, where)) setAddress(stored);
    else {
      host.value = 'localhost';
      port.value = '7700';
    }
  } else {
    setAddress(location.origin);
  }

  // ---- identity ----
  function fillIdentities() {
    const ids = app.identities;
    identitySelect.replaceChildren(...ids.list.map((r) => h('option', { value: r.id, text: `${r.label} · ${identityCaption(r)}`, selected: r.id === ids.activeId })));
  }
  identitySelect.addEventListener('change', async () => {
    try {
      const active = await app.identities.activate(identitySelect.value);
      if (active.record.nick) nick.value = active.record.nick;
      app.refresh();
    } catch (e) {
      notifyError(e.message);
    }
  });

  // ---- connecting ----
  function showError(text) {
    const el = $('servers-error');
    el.textContent = text || '';
    el.hidden = !text;
  }

  async function connect() {
    showError('');
    const r = await app.connect({ address: address(), nick: nick.value, password: /** @type {HTMLInputElement} */ ($('owner-password')).value });
    if (r === 'bad-address') {
      showError(ADDRESS_HINT);
      if (tab !== 'address') selectTab('address');
      host.focus();
    } else if (r) {
      showError(r);
      (r === NAME_HINT ? nick : host).focus();
    } else {
      /** @type {HTMLInputElement} */ ($('owner-password')).value = '';
    }
    update();
  }
  $('connect-button').addEventListener('click', connect);
  for (const el of [host, port, nick, $('owner-password')]) el.addEventListener('keydown', (ev) => ev.key === 'Enter' && connect());
  $('servers-close').addEventListener('click', () => closeDialog(dialog));

  // ---- favourites ----
  function addFavorite() {
    showError('');
    const target = parseAddress(address(), where);
    if (!target) return showError(FAVORITE_ADDRESS_HINT);
    const r = withFavorite(favorites(), { origin: target.origin, nick: nick.value, identityId: app.identities.activeId });
    if ('error' in r) return showError(r.error);
    saveFavorites(r.list);
    notify(TEXTS.added, { kind: 'success' });
    selectTab('favorites');
  }
  $('favorite-add').addEventListener('click', addFavorite);

  function chooseFavorite(f) {
    chosenOrigin = f.origin;
    setAddress(f.origin);
    if (f.identityId && app.identities.get(f.identityId) && f.identityId !== app.identities.activeId) {
      app.identities.activate(f.identityId).then(() => {
        fillIdentities();
        if (f.nick) nick.value = f.nick;
      }, (e) => notifyError(e.message));
    }
    if (f.nick) nick.value = f.nick;
    renderFavorites();
  }

  async function editFavorite(f) {
    const r = await ask({
      title: TEXTS.editTitle,
      fields: [
        { label: TEXTS.label, value: f.label, maxLength: LABEL_MAX },
        { label: TEXTS.address, value: f.origin, maxLength: 300 },
      ],
      ok: 'Сохранить',
    });
    if (!r) return;
    const target = parseAddress(r[1], where);
    if (!target) return showError(FAVORITE_ADDRESS_HINT);
    const edited = withEdited(favorites(), f.origin, { label: r[0], newOrigin: target.origin });
    if ('error' in edited) return showError(edited.error);
    saveFavorites(edited.list);
    renderFavorites();
    refreshStatuses();
  }

  function removeFavorite(f) {
    saveFavorites(favorites().filter((x) => x.origin !== f.origin));
    renderFavorites();
  }

  function renderFavorites() {
    const list = favorites();
    $('favorites-empty').hidden = list.length > 0;
    $('favorites-list').replaceChildren(
      ...list.map((f) =>
        favoriteRow(f, {
          chosen: f.origin === chosenOrigin,
          onChoose: () => chooseFavorite(f),
          onConnect: () => {
            chooseFavorite(f);
            connect();
          },
          onEdit: () => editFavorite(f),
          onRemove: () => removeFavorite(f),
        }),
      ),
    );
  }

  async function refreshStatuses() {
    await Promise.all(
      favorites().map(async (f) => {
        const start = performance.now();
        let info = null;
        try {
          info = await fetchJSON(`${f.origin}/api/info`, INFO_TIMEOUT_MS);
        } catch {
          info = null;
        }
        const status = statusLine(info, performance.now() - start);
        const list = favorites();
        const entry = list.find((x) => x.origin === f.origin);
        if (!entry) return;
        entry.status = status;
        if (info && typeof info.name === 'string') entry.name = info.name;
        if (info && typeof info.avatar === 'string') entry.avatar = info.avatar;
        saveFavorites(list);
      }),
    );
    renderFavorites();
  }

  /** After a welcome: the favourite of this origin remembers the name and identity. */
  function rememberConnection(origin, name, identityId) {
    const list = favorites();
    const entry = list.find((f) => f.origin === origin);
    if (!entry) return;
    entry.nick = name;
    entry.identityId = identityId;
    saveFavorites(list);
  }

  // ---- public list ----
  async function loadDirectory() {
    if (directory.loading || (directory.servers && Date.now() - directory.at < DIRECTORY_REUSE_MS)) return renderDirectory();
    directory = { ...directory, loading: true, failed: false };
    renderDirectory();
    try {
      const r = await fetchJSON(app.settings.directory, DIRECTORY_TIMEOUT_MS, { referrerPolicy: 'no-referrer', credentials: 'omit' });
      if (!r || !Array.isArray(r.servers)) throw new Error('bad list');
      directory = { at: Date.now(), servers: r.servers.filter((s) => s && typeof s === 'object'), failed: false, loading: false };
    } catch {
      directory = { at: 0, servers: null, failed: true, loading: false };
    }
    renderDirectory();
  }

  function renderDirectory() {
    const note = $('directory-note');
    const listEl = $('directory-list');
    if (directory.loading || directory.failed) {
      note.textContent = directory.loading ? TEXTS.loading : TEXTS.directoryDown;
      note.hidden = false;
      listEl.replaceChildren();
      return;
    }
    const rows = searchDirectory(directory.servers, /** @type {HTMLInputElement} */ ($('directory-search')).value);
    note.hidden = rows.length > 0;
    note.textContent = TEXTS.directoryEmpty;
    listEl.replaceChildren(
      ...rows.map((s) => {
        const pick = () => {
          const target = parseAddress(typeof s.address === 'string' ? s.address : '', where);
          if (target) {
            chosenOrigin = target.origin;
            setAddress(target.origin);
          }
        };
        return directoryRow(s, {
          onPick: pick,
          onConnect: () => (pick(), connect()),
          onFavorite: () => {
            pick();
            addFavorite();
          },
        });
      }),
    );
  }
  $('directory-search').addEventListener('input', renderDirectory);

  // ---- tabs ----
  function selectTab(name) {
    tab = name;
    app.prefs.set(KEYS.serverList, name);
    for (const b of $('servers-tabs').querySelectorAll('[data-tab]')) {
      const on = b.getAttribute('data-tab') === name;
      b.classList.toggle('tab-active', on);
      b.setAttribute('aria-selected', String(on));
    }
    for (const p of dialog.querySelectorAll('[data-panel]')) /** @type {HTMLElement} */ (p).hidden = p.getAttribute('data-panel') !== name;
    if (name === 'favorites') {
      renderFavorites();
      refreshStatuses();
    }
    if (name === 'directory') loadDirectory();
  }
  // An error belongs to what was tried on the tab it was shown on.
  for (const b of $('servers-tabs').querySelectorAll('[data-tab]')) {
    b.addEventListener('click', () => {
      showError('');
      selectTab(b.getAttribute('data-tab'));
    });
  }

  function open(errorText) {
    fillIdentities();
    showError(errorText);
    selectTab(tab);
    openDialog(dialog);
    if (!nick.value) nick.focus();
    else $('connect-button').focus();
  }

  function update() {
    const busy = app.phase === 'connecting' || app.phase === 'checking';
    const button = /** @type {HTMLButtonElement} */ ($('connect-button'));
    button.disabled = busy;
    button.textContent = busy ? TEXTS.connecting : TEXTS.connect;
  }

  return {
    open,
    close: () => closeDialog(dialog),
    update,
    rememberConnection,
    prefill({ nick: name }) {
      if (typeof name === 'string') nick.value = name;
    },
    refreshIdentities: fillIdentities,
  };
}
