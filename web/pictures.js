// Pictures of people and servers in the page, through the image cache:
// initials first, the picture over them once it is there. Also the settings'
// own-picture and image-cache blocks, and the own picture's sync on welcome.
import { formatSize } from './chat-model.js';
import { $, avatar, h } from './dom.js';
import { avatarKey, CACHE_TEXTS, cachedImage, clearImages, imageCacheStats, PRUNE_DELAY_MS, pruneImages, serverPictureKey } from './image-cache.js';
import { notify, notifyError } from './notices.js';

export const PICTURE_TEXTS = {
  ownTitle: 'Аватарка',
  ownNote: 'Картинка обрезается до квадрата и уменьшается до 256×256. Её видят на всех серверах, куда вы заходите под этой личностью.',
  choose: 'Выбрать картинку',
  remove: 'Убрать',
  cacheTitle: 'Кэш картинок',
  clear: 'Очистить',
};

const UID = /^[0-9a-f]{32}$/;
const VERSION = /^[0-9a-f]{1,64}$/;

const base = (app) => app.origin || location.origin;

/** Where a user's avatar comes from, or null without a picture. */
export function memberPicture(app, uid, version) {
  if (!UID.test(uid || '') || !VERSION.test(version || '')) return null;
  return { key: avatarKey(uid, version), src: `${base(app)}/avatars/${uid}?v=${version}` };
}

/** Where a server picture ("avatar" or "banner") comes from, or null. */
export function serverPicture(app, kind) {
  const version = kind === 'banner' ? app.server.serverBanner : app.server.serverAvatar;
  if (!VERSION.test(version || '')) return null;
  return { key: serverPictureKey(base(app), kind, version), src: `${base(app)}/server/${kind}?v=${version}` };
}

/** Puts a cached picture into a round avatar element once it has loaded; failures keep the initials. */
export function withPicture(el, picture) {
  if (!picture) return el;
  el.dataset.picture = picture.key;
  cachedImage(picture.key, picture.src).then(
    (url) => {
      if (el.dataset.picture !== picture.key) return;
      el.replaceChildren(h('img', { class: 'avatar-image', src: url, alt: '', draggable: false }));
      el.classList.add('avatar-with-picture');
    },
    () => {},
  );
  return el;
}

/** A person's round picture: their avatar when the server publishes one, else initials. */
export function personAvatar(app, name, uid, className = '') {
  let version = app.memberByUid(uid)?.avatar || '';
  // A removed own picture is gone here at once: the server's state names it
  // until the removal has reached the server, which then no longer has it.
  if (uid && uid === app.uid && app.identities?.active && !app.identities.active.avatarVersion) version = '';
  return withPicture(avatar(name, uid, className), memberPicture(app, uid, version));
}

/** The connected server's round picture; `seed` picks the initials' colour. */
export function serverAvatar(app, name, seed, className = 'avatar-server') {
  return withPicture(avatar(name, seed, className), serverPicture(app, 'avatar'));
}

/** Lays the server's banner behind an element (the room list's header), or takes it away. */
export function showBanner(app, el) {
  const picture = serverPicture(app, 'banner');
  const key = picture?.key || '';
  if (el.dataset.banner === key) return;
  el.dataset.banner = key;
  el.classList.remove('with-banner');
  el.style.removeProperty('--banner');
  if (!picture) return;
  cachedImage(picture.key, picture.src).then(
    (url) => {
      if (el.dataset.banner !== key) return;
      el.style.setProperty('--banner', `url("${url}")`);
      el.classList.add('with-banner');
    },
    () => {},
  );
}

/**
 * Starts the pictures' part of the page, once: pruning, the own picture's
 * sync on every welcome, and the settings blocks.
 * @param {import('./app.js').App} app
 */
export function mountPictures(app) {
  setTimeout(() => pruneImages(), PRUNE_DELAY_MS);

  // The picture code loads only when there is something to send or remove.
  const ownPicture = () => import('./own-picture.js');
  const sync = async (welcome) => {
    const server = typeof welcome?.avatar === 'string' ? welcome.avatar : '';
    if (server === (app.identities.active?.avatarVersion || '')) return;
    const r = await (await ownPicture()).syncOwnPicture(app, server);
    if (!r.ok) notifyError(r.error);
  };
  const report = (e) => notifyError(e.message);
  app.hooks.welcome.push((w) => sync(w).catch(report));
  // This module loads while the first connection opens: its welcome may be here already.
  if (app.connected && app.welcome) sync(app.welcome).catch(report);

  const dialog = $('settings-dialog');
  const profile = dialog?.querySelector('[data-panel="profile"]');
  const look = dialog?.querySelector('[data-panel="look"]');
  if (!dialog || !profile || !look) return;

  // ---- own picture ----
  const preview = h('span', { class: 'own-picture-preview' });
  const input = /** @type {HTMLInputElement} */ (h('input', { type: 'file', accept: 'image/*', hidden: true, id: 'own-picture-file' }));
  const removeButton = h('button', { class: 'button', type: 'button', id: 'own-picture-remove', text: PICTURE_TEXTS.remove, on: { click: () => change('') } });
  const chooseButton = h('button', { class: 'button', type: 'button', id: 'own-picture-choose', text: PICTURE_TEXTS.choose, on: { click: () => input.click() } });
  profile.prepend(
    h('h3', { class: 'panel-title', text: PICTURE_TEXTS.ownTitle }),
    h('div', { class: 'own-picture' }, preview, h('div', { class: 'own-picture-side' }, h('p', { class: 'panel-note', text: PICTURE_TEXTS.ownNote }), h('div', { class: 'panel-actions' }, chooseButton, removeButton, input))),
  );
  input.addEventListener('change', async () => {
    const file = input.files?.[0];
    input.value = '';
    if (!file) return;
    try {
      const r = await (await ownPicture()).shrinkPicture(file);
      if (!r.ok) return notifyError(r.error);
      await change(r.dataURL);
    } catch (e) {
      report(e);
    }
  });

  async function change(dataURL) {
    chooseButton.disabled = removeButton.disabled = true;
    try {
      const r = await (await ownPicture()).setOwnPicture(app, dataURL);
      if (r && !r.ok) notifyError(r.error);
    } catch (e) {
      report(e);
    } finally {
      chooseButton.disabled = false;
      drawOwn();
    }
  }

  function drawOwn() {
    const active = app.identities.active;
    const url = active?.record.avatar || '';
    const initials = avatar(active?.record.nick || active?.record.label || '?', active?.uid || '', 'avatar-large');
    if (url) initials.replaceChildren(h('img', { class: 'avatar-image', src: url, alt: '' }));
    preview.replaceChildren(initials);
    removeButton.disabled = !url;
  }

  // ---- image cache ----
  const stats = h('span', { class: 'panel-note image-cache-stats' });
  const clearButton = h('button', {
    class: 'button button-small',
    type: 'button',
    text: PICTURE_TEXTS.clear,
    on: {
      click: async () => {
        await clearImages();
        notify(CACHE_TEXTS.cleared, { kind: 'success' });
        drawStats();
      },
    },
  });
  look.append(h('h3', { class: 'panel-title', text: PICTURE_TEXTS.cacheTitle }), h('div', { class: 'image-cache' }, stats, clearButton));

  async function drawStats() {
    const s = await imageCacheStats();
    stats.textContent = s.count ? CACHE_TEXTS.stats(s.count, formatSize(s.bytes)) : CACHE_TEXTS.empty;
  }

  // The blocks are drawn whenever the settings window opens (and now, when it is open already).
  const draw = () => {
    if (!dialog.hasAttribute('open')) return;
    drawOwn();
    drawStats();
  };
  new MutationObserver(draw).observe(dialog, { attributes: true, attributeFilter: ['open'] });
  draw();
}
