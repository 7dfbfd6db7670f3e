// The frame of the page: tool bar, status bar, offline banner, the room
// list's width, theme and scale, and the page-wide keys.
import { $ } from './dom.js';
import { notify } from './notices.js';
import { stepScale } from './settings.js';

const TEXTS = {
  online: 'На связи',
  connecting: 'Подключение…',
  reconnecting: 'Переподключение…',
  offline: 'Не подключено',
  retryIn: (s) => `Связь с сервером потеряна. Переподключаемся через ${s} с…`,
  ping: (n) => `Пинг ${n} мс`,
  scale: (p) => `Масштаб интерфейса: ${p}%`,
  versions: (client, server) => (server ? `клиент ${client} · сервер ${server}` : `клиент ${client}`),
};

/** The room list's base width for a window width and layout. */
export function baseTreeWidth(layout, windowWidth) {
  if (layout === 'minimal') return 232;
  return windowWidth <= 900 ? 236 : 272;
}

/** @param {import('./app.js').App} app */
export function mountShell(app) {
  const root = document.documentElement;
  const media = window.matchMedia('(prefers-color-scheme: light)');

  function applyLook() {
    const s = app.settings;
    const theme = s.theme === 'system' ? (media.matches ? 'light' : 'dark') : s.theme;
    root.dataset.theme = theme;
    root.dataset.layout = s.layout;
    root.style.setProperty('--text-scale', String(s.textScale));
    // The desktop shell zooms the page itself; a browser gets CSS zoom.
    if (app.bridge?.window?.setZoom) {
      app.bridge.window.setZoom(s.uiScale);
      root.style.removeProperty('zoom');
      root.style.setProperty('--zoom', '1');
    } else {
      root.style.setProperty('zoom', String(s.uiScale));
      root.style.setProperty('--zoom', String(s.uiScale));
    }
    app.bridge?.window?.setTheme?.({
      color: getComputedStyle(root).getPropertyValue('--bg-toolbar').trim(),
      symbol: getComputedStyle(root).getPropertyValue('--text').trim(),
      height: (s.layout === 'minimal' ? 38 : 46) * s.uiScale,
    });
    applyTreeWidth();
  }
  media.addEventListener('change', () => app.settings.theme === 'system' && applyLook());

  // ---- room list width ----
  const resizer = $('pane-resizer');
  const maxWidth = () => Math.min(640, Math.floor(window.innerWidth / 2));
  const base = () => baseTreeWidth(app.settings.layout, window.innerWidth);
  function treeWidth(extra = app.settings.treeExtra) {
    return Math.max(base(), Math.min(maxWidth(), base() + extra));
  }
  function applyTreeWidth() {
    root.style.setProperty('--rooms-width', `${treeWidth()}px`);
  }
  function setExtra(extra) {
    const width = treeWidth(Math.round(extra));
    app.saveSettings({ treeExtra: width - base() });
    applyTreeWidth();
  }
  resizer.addEventListener('pointerdown', (ev) => {
    ev.preventDefault();
    resizer.setPointerCapture(ev.pointerId);
    const startX = ev.clientX;
    const startExtra = treeWidth() - base();
    const zoom = app.bridge?.window?.setZoom ? 1 : app.settings.uiScale;
    const move = (e) => {
      const extra = startExtra + (e.clientX - startX) / zoom;
      root.style.setProperty('--rooms-width', `${treeWidth(extra)}px`);
    };
    const up = (e) => {
      resizer.removeEventListener('pointermove', move);
      resizer.removeEventListener('pointerup', up);
      setExtra(startExtra + (e.clientX - startX) / zoom);
    };
    resizer.addEventListener('pointermove', move);
    resizer.addEventListener('pointerup', up);
  });
  resizer.addEventListener('dblclick', () => setExtra(0));
  resizer.addEventListener('keydown', (ev) => {
    const step = ev.shiftKey ? 64 : 16;
    if (ev.key === 'ArrowLeft') setExtra(treeWidth() - base() - step);
    else if (ev.key === 'ArrowRight') setExtra(treeWidth() - base() + step);
    else return;
    ev.preventDefault();
  });
  window.addEventListener('resize', applyTreeWidth);

  // ---- keys ----
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'F11') {
      ev.preventDefault();
      if (document.fullscreenElement) document.exitFullscreen();
      else document.documentElement.requestFullscreen?.();
      return;
    }
    if (!(ev.ctrlKey || ev.metaKey) || ev.altKey) return;
    let dir = null;
    if (ev.code === 'Equal' || ev.code === 'NumpadAdd' || ev.key === '+' || ev.key === '=') dir = 1;
    else if (ev.code === 'Minus' || ev.code === 'NumpadSubtract' || ev.key === '-') dir = -1;
    else if (ev.code === 'Digit0' || ev.code === 'Numpad0') dir = 0;
    if (dir === null) return;
    ev.preventDefault();
    const next = stepScale(app.settings.uiScale, dir);
    app.saveSettings({ uiScale: next });
    applyLook();
    notify(TEXTS.scale(Math.round(next * 100)), { kind: 'info' });
  });

  // ---- tool bar and banner ----
  $('server-button').addEventListener('click', () => app.servers.open(''));
  // Small screens: the room list slides over the conversation.
  $('rooms-toggle').addEventListener('click', () => $('app').classList.toggle('rooms-open'));
  $('rooms').addEventListener('click', (ev) => {
    if (ev.target instanceof Element && ev.target.closest('.room')) $('app').classList.remove('rooms-open');
  });
  // A tap outside the drawer, or Escape, closes it.
  document.addEventListener('pointerdown', (ev) => {
    const t = ev.target;
    if (!$('app').classList.contains('rooms-open') || !(t instanceof Element)) return;
    if (!t.closest('#rooms, #rooms-toggle, dialog, [popover]')) $('app').classList.remove('rooms-open');
  });
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && !document.querySelector('dialog[open]') && $('app').classList.contains('rooms-open')) $('app').classList.remove('rooms-open');
  });
  $('settings-button').addEventListener('click', () => app.settingsView.open());
  $('disconnect-button').addEventListener('click', () => app.disconnect());
  $('offline-banner-button').addEventListener('click', () => {
    if (!app.conn.reconnectNow() && app.conn.params) app.conn.connect(null, { automatic: true });
  });

  // The countdown of a scheduled reconnect.
  setInterval(() => {
    if (app.conn.reconnectAt) update();
  }, 500);

  function update() {
    const online = app.connected;
    const phase = app.phase;
    $('server-button-name').textContent = online && app.server.serverName ? app.server.serverName : 'PELMAR';
    $('disconnect-button').hidden = !online && phase !== 'reconnecting';

    const banner = $('offline-banner');
    let bannerText = '';
    if (app.conn.reconnectAt) bannerText = TEXTS.retryIn(Math.max(1, Math.ceil((app.conn.reconnectAt - Date.now()) / 1000)));
    else if (!online && app.offlineText) bannerText = app.offlineText;
    banner.hidden = !bannerText || online;
    $('offline-banner-text').textContent = bannerText;
    $('offline-banner-button').hidden = !app.conn.params || phase === 'connecting';

    const status = online ? TEXTS.online : phase === 'reconnecting' ? TEXTS.reconnecting : phase === 'connecting' ? TEXTS.connecting : TEXTS.offline;
    $('status-text').textContent = status;
    $('status-connection').dataset.phase = online ? 'online' : phase;
    $('status-address').textContent = app.origin ? new URL(app.origin).host : '';
    $('status-ping').textContent = online && app.conn.ping !== null ? TEXTS.ping(app.conn.ping) : '';
    const me = app.me();
    $('status-me').textContent = me ? `${me.name} · ${me.roleName}` : '';
    $('status-versions').textContent = TEXTS.versions(app.version, online ? app.welcome?.version : '');
  }

  applyLook();
  return { update, applyLook };
}
