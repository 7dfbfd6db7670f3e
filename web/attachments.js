// Attachments and link previews inside conversations: pictures (opening the
// picture viewer), music (the player bar), videos (card and viewer), other
// files as download cards; and the one player, video viewer and preview map
// of the page, with music and video pausing each other.
import { fitSize, formatSize } from './chat-model.js';
import { $, h, icon } from './dom.js';
import { askServer, PreviewMap, previewSlot } from './link-previews.js';
import { notifyError } from './notices.js';
import { createPlayer } from './player.js';
import { createVideoViewer, videoCard } from './video.js';
import { mediaIcon, openPictureViewer, openYouTubeViewer } from './viewers.js';

export const ATTACHMENT_TEXTS = {
  gone: 'Файл удалён с сервера: закончилось место для хранения',
  pictureFailed: 'Картинка недоступна',
  download: (size) => `${size} · скачать`,
  music: (size) => `${size} · музыка`,
  downloadTitle: 'Скачать',
  play: 'Воспроизвести',
  pause: 'Пауза',
};

/**
 * Sets up the page's media once and returns what conversations call.
 * @param {import('./app.js').App} app
 */
export function mountMedia(app) {
  /** @type {Set<HTMLElement>} */
  const audioButtons = new Set();
  const player = createPlayer($('player-bar'), mediaIcon, onPlayerChange, { onError: notifyError });
  let viewer = null;
  const previews = new PreviewMap(askServer(app));

  const videoViewer = () =>
    (viewer ??= createVideoViewer(
      mediaIcon,
      () => player.pauseForVoice(),
      () => app.settings.outputId || '',
    ));

  function onPlayerChange() {
    for (const b of [...audioButtons]) {
      if (!b.isConnected) {
        audioButtons.delete(b);
        continue;
      }
      const on = player.playing(b.dataset.id || '');
      b.replaceChildren(mediaIcon(on ? 'pause' : 'play'));
      b.title = on ? ATTACHMENT_TEXTS.pause : ATTACHMENT_TEXTS.play;
      b.closest('.audio-card')?.classList.toggle('audio-card-active', player.active(b.dataset.id || ''));
    }
    // Music and video never play at once.
    if (viewer && [...audioButtons].some((b) => player.playing(b.dataset.id || ''))) viewer.pause();
  }

  function pauseAll() {
    player.pauseForVoice();
    viewer?.pause();
  }

  function openYouTube(id, start, title) {
    pauseAll();
    openYouTubeViewer(id, start, title);
  }

  // The chat list (and anything else) opens pictures through the app.
  app.openPicture = (href, name) => openPictureViewer(href, name);

  /**
   * The view of one attachment.
   * @param {{id: string, name?: string, kind?: string, size?: number, width?: number, height?: number, gone?: boolean}} file
   * @param {{subtitle?: string}} [ctx]
   */
  function attachmentView(file, ctx = {}) {
    if (file.gone) return h('div', { class: 'attachment attachment-gone' }, icon('alert', 'icon-small'), h('span', { text: ATTACHMENT_TEXTS.gone }));
    const name = file.name || 'файл';
    const href = `/files/${encodeURIComponent(file.id)}/${encodeURIComponent(name)}`;
    const size = formatSize(file.size);
    if (file.kind === 'image') return pictureView(href, name, file);
    if (file.kind === 'audio') return audioView(file.id, href, name, size, ctx.subtitle || '');
    if (file.kind === 'video') {
      return videoCard(href, name, size, Number(file.width) || 0, Number(file.height) || 0, mediaIcon, () => {
        player.pauseForVoice();
        videoViewer().open(href, name, size, 0);
      });
    }
    return h(
      'a',
      { class: 'attachment', href, download: name, attrs: { rel: 'noopener' }, on: { click: (ev) => viaShell(ev, href, name) } },
      icon('export', 'attachment-icon'),
      h('span', { class: 'attachment-name', text: name }),
      h('span', { class: 'attachment-size', text: ATTACHMENT_TEXTS.download(size) }),
    );
  }

  // The desktop shell saves downloads itself.
  function viaShell(ev, href, name) {
    const download = app.bridge?.files?.download;
    if (!download) return;
    ev.preventDefault();
    download(new URL(href, app.origin || location.origin).href, name);
  }

  function pictureView(href, name, file) {
    const fit = fitSize(file.width, file.height);
    const img = h('img', { class: 'attachment-image', src: href, alt: name, loading: 'lazy', width: fit.width, height: fit.height });
    img.addEventListener('error', () => img.replaceWith(h('div', { class: 'attachment attachment-gone', text: ATTACHMENT_TEXTS.pictureFailed })), { once: true });
    img.addEventListener('click', () => openPictureViewer(href, name));
    return img;
  }

  function audioView(id, href, name, size, subtitle) {
    const track = { id, address: href, name, subtitle };
    const button = h('button', { class: 'icon-button audio-card-play', type: 'button', title: ATTACHMENT_TEXTS.play, dataset: { id }, attrs: { 'aria-label': ATTACHMENT_TEXTS.play } }, mediaIcon('play'));
    audioButtons.add(button);
    const card = h(
      'div',
      { class: 'audio-card', dataset: { track: JSON.stringify(track) } },
      button,
      h('span', { class: 'audio-card-text' }, h('span', { class: 'audio-card-name', text: name }), h('span', { class: 'audio-card-size', text: ATTACHMENT_TEXTS.music(size) })),
      h('a', { class: 'icon-button audio-card-download', href, download: name, title: ATTACHMENT_TEXTS.downloadTitle, attrs: { rel: 'noopener', 'aria-label': ATTACHMENT_TEXTS.downloadTitle }, on: { click: (ev) => viaShell(ev, href, name) } }, mediaIcon('download')),
    );
    button.addEventListener('click', () => {
      // The queue is the music of the same list, in its order.
      const list = card.closest('.messages, .feed') || card.parentElement;
      const tracks = [...(list?.querySelectorAll('.audio-card') || [])].map((el) => JSON.parse(/** @type {HTMLElement} */ (el).dataset.track || '{}'));
      player.setSink(app.settings.outputId || '');
      player.play(track, tracks);
      viewer?.pause();
    });
    if (player.active(id)) queueMicrotask(onPlayerChange);
    return card;
  }

  /**
   * The link-preview slot of a chat message, or null.
   * @param {any} m
   * @param {HTMLElement} body
   */
  function linkPreview(m, body) {
    return previewSlot(app, m, body, { previews, openYouTube, scroller: $('messages') });
  }

  const media = { attachmentView, linkPreview, player, pauseAll, openYouTube, videoViewer };
  app.media = media;
  return media;
}
