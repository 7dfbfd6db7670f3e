// How an attached file is shown in a message or a post: the one place that
// turns an attachment record into page content. Viewers for pictures, video
// and music register in app.hooks.attachment: functions (file, href) that
// return a node for the files they show, or null to leave it to the next.
import { fitSize, formatSize } from './chat-model.js';
import { h, icon } from './dom.js';

const TEXTS = {
  gone: 'Файл удалён с сервера: закончилось место для хранения',
  pictureFailed: 'Картинка недоступна',
  download: (size) => `${size} · скачать`,
};

/** The address a file is served at, with its name at the end. */
export function fileHref(file) {
  return `/files/${encodeURIComponent(file.id)}/${encodeURIComponent(file.name || 'файл')}`;
}

/**
 * @param {import('./app.js').App} app
 * @param {import('./posts-model.js').Attachment} file
 * @returns {HTMLElement}
 */
export function renderAttachment(app, file) {
  if (file.gone) return h('div', { class: 'attachment attachment-gone' }, icon('alert', 'icon-small'), h('span', { text: TEXTS.gone }));
  const name = file.name || 'файл';
  const href = fileHref(file);
  for (const fn of app.hooks.attachment || []) {
    const node = fn(file, href);
    if (node) return node;
  }
  // The desktop shell saves downloads itself.
  const viaShell = (ev) => {
    const download = app.bridge?.files?.download;
    if (!download) return;
    ev.preventDefault();
    download(new URL(href, app.origin || location.origin).href, name);
  };
  if (file.kind === 'image') {
    const size = fitSize(file.width, file.height);
    const img = h('img', { class: 'attachment-image', src: href, alt: name, loading: 'lazy', width: size.width, height: size.height });
    img.addEventListener('error', () => img.replaceWith(h('div', { class: 'attachment attachment-gone', text: TEXTS.pictureFailed })), { once: true });
    // The full-window picture viewer comes with the viewers; until then a new tab.
    img.addEventListener('click', () => (app.openPicture ? app.openPicture(href, name) : window.open(href, '_blank', 'noopener')));
    return img;
  }
  return h(
    'a',
    { class: 'attachment', href, download: name, attrs: { rel: 'noopener' }, on: { click: viaShell } },
    icon('export', 'attachment-icon'),
    h('span', { class: 'attachment-name', text: name }),
    h('span', { class: 'attachment-size', text: TEXTS.download(formatSize(file.size)) }),
  );
}
