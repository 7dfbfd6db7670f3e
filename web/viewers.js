// Full-window viewers for pictures and YouTube videos, and the icons of the
// media controls (drawn here: the page's sprite has no media symbols).
import { h } from './dom.js';
import { embedURL, watchURL } from './youtube.js';

export const VIEWER_TEXTS = {
  close: 'Закрыть',
  open: 'Открыть в новой вкладке',
  onYouTube: 'Открыть на YouTube',
  youtube: 'YouTube',
};

const PATHS = {
  play: 'M8 5v14l11-7z',
  pause: 'M7 5h3v14H7zM14 5h3v14h-3z',
  previous: 'M6 5v14M18 5 8 12l10 7z',
  next: 'M18 5v14M6 5l10 7-10 7z',
  volume: 'M11 5 6 9H3v6h3l5 4zM15.5 8.5a5 5 0 0 1 0 7',
  muted: 'M11 5 6 9H3v6h3l5 4zM16 9l5 6M21 9l-5 6',
  x: 'M18 6 6 18M6 6l12 12',
  download: 'M12 3v12M7 10l5 5 5-5M4 15v4a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2v-4',
  external: 'M14 4h6v6M20 4l-9 9M18 14v5a1 1 0 0 1-1 1H5a1 1 0 0 1-1-1V7a1 1 0 0 1 1-1h5',
  pip: 'M3 5h18v14H3zM12 12h7v5h-7z',
  fullscreen: 'M4 9V4h5M15 4h5v5M20 15v5h-5M9 20H4v-5',
  music: 'M9 18V5l11-2v13M9 18a3 3 0 1 1-6 0 3 3 0 0 1 6 0zM20 16a3 3 0 1 1-6 0 3 3 0 0 1 6 0z',
};

/** An icon of the media controls. */
export function mediaIcon(name) {
  const NS = 'http://www.w3.org/2000/svg';
  const svg = document.createElementNS(NS, 'svg');
  svg.setAttribute('class', `icon media-icon media-icon-${name}`);
  svg.setAttribute('viewBox', '0 0 24 24');
  svg.setAttribute('aria-hidden', 'true');
  const path = document.createElementNS(NS, 'path');
  path.setAttribute('d', PATHS[name] || '');
  svg.appendChild(path);
  return svg;
}

function viewerDialog(className, head, content, onClose) {
  const close = h('button', { class: 'icon-button', type: 'button', title: VIEWER_TEXTS.close, attrs: { 'aria-label': VIEWER_TEXTS.close } }, mediaIcon('x'));
  const dialog = /** @type {HTMLDialogElement} */ (h('dialog', { class: `media-viewer ${className}` }, h('div', { class: 'media-viewer-head' }, ...head, close), content));
  const finish = () => {
    if (dialog.open) dialog.close();
  };
  close.addEventListener('click', finish);
  dialog.addEventListener('close', () => {
    onClose?.();
    dialog.remove();
  });
  // A click on the dark area closes.
  dialog.addEventListener('click', (ev) => {
    if (ev.target === dialog || ev.target === content) finish();
  });
  document.body.appendChild(dialog);
  dialog.showModal();
  return dialog;
}

/** Shows a picture in a full-window viewer. */
export function openPictureViewer(address, name) {
  const img = h('img', { class: 'picture-viewer-image', src: address, alt: name });
  return viewerDialog(
    'picture-viewer',
    [
      h('span', { class: 'media-viewer-title', text: name }),
      h('a', { class: 'icon-button', href: address, target: '_blank', title: VIEWER_TEXTS.open, attrs: { 'aria-label': VIEWER_TEXTS.open, rel: 'noopener' } }, mediaIcon('external')),
    ],
    h('div', { class: 'picture-viewer-stage' }, img),
  );
}

/**
 * Plays a YouTube video in the no-cookie player; closing removes the player.
 * @param {string} id
 * @param {number} start  seconds
 * @param {string} title
 */
export function openYouTubeViewer(id, start, title) {
  const frame = h('iframe', {
    class: 'youtube-frame',
    src: embedURL(id, start),
    title: title || VIEWER_TEXTS.youtube,
    allowFullscreen: true,
    referrerPolicy: 'strict-origin-when-cross-origin',
    attrs: { allow: 'autoplay; encrypted-media; picture-in-picture; fullscreen' },
  });
  const stage = h('div', { class: 'youtube-stage' }, frame);
  return viewerDialog(
    'youtube-viewer',
    [
      h('span', { class: 'media-viewer-title', text: title || VIEWER_TEXTS.youtube }),
      h('a', { class: 'button button-small', href: watchURL(id, start), target: '_blank', text: VIEWER_TEXTS.onYouTube, attrs: { rel: 'noopener noreferrer' } }),
    ],
    stage,
    () => frame.remove(),
  );
}
