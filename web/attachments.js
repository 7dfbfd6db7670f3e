// Media inside conversations and posts: music cards (the player bar) and
// video cards (the video viewer) through the attachment hook, the picture
// viewer behind app.openPicture, link-preview slots; and the one player,
// video viewer and preview map of the page, with music and video pausing
// each other. The player and the video code load when first needed.
import { formatSize } from './chat-model.js';
import { $, h } from './dom.js';
import { askServer, PreviewMap, previewSlot } from './link-previews.js';
import { channelById } from './model.js';
import { notifyError } from './notices.js';
import { mediaIcon, openPictureViewer, openYouTubeViewer } from './viewers.js';

export const ATTACHMENT_TEXTS = {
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
  /** @type {ReturnType<import('./player.js').createPlayer>|null} */
  let player = null;
  let playerLoading = null;
  /** @type {ReturnType<import('./video.js').createVideoViewer>|null} */
  let viewer = null;
  let videoLoading = null;
  const previews = new PreviewMap(askServer(app));

  // A failed load is forgotten so that the next click tries again.
  const retryable = (p, forget) =>
    p.catch((e) => {
      forget();
      throw e;
    });
  const loadPlayer = () =>
    (playerLoading ??= retryable(
      import('./player.js').then((m) => (player = m.createPlayer($('player-bar'), mediaIcon, onPlayerChange, { onError: notifyError }))),
      () => (playerLoading = null),
    ));
  const loadVideo = () => (videoLoading ??= retryable(import('./video.js'), () => (videoLoading = null)));
  const videoViewer = () =>
    loadVideo().then(
      (m) =>
        (viewer ??= m.createVideoViewer(
          mediaIcon,
          () => player?.pauseForVoice(),
          () => app.settings.outputId || '',
        )),
    );

  function onPlayerChange() {
    if (!player) return;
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
    if (viewer && [...audioButtons].some((b) => player?.playing(b.dataset.id || ''))) viewer.pause();
  }

  function pauseAll() {
    player?.pauseForVoice();
    viewer?.pause();
  }

  function openYouTube(id, start, title) {
    pauseAll();
    openYouTubeViewer(id, start, title);
  }

  // The chat list (and anything else) opens pictures through the app.
  app.openPicture = (href, name) => openPictureViewer(href, name);

  /**
   * Music and video attachments; other kinds are left to the attachment view.
   * @param {{id: string, name?: string, kind?: string, size?: number, width?: number, height?: number}} file
   * @param {string} href
   */
  function mediaAttachment(file, href) {
    const name = file.name || 'файл';
    const size = formatSize(file.size);
    if (file.kind === 'audio') return audioView(file.id, href, name, size, `#${channelById(app.server, app.selected)?.name || ''}`);
    if (file.kind === 'video') return videoView(href, name, size, Number(file.width) || 0, Number(file.height) || 0);
    return null;
  }
  app.hooks.attachment.push(mediaAttachment);

  // The desktop shell saves downloads itself.
  function viaShell(ev, href, name) {
    const download = app.bridge?.files?.download;
    if (!download) return;
    ev.preventDefault();
    download(new URL(href, app.origin || location.origin).href, name);
  }

  // A box of the card's shape stands in until the video code is there.
  function videoView(href, name, size, width, height) {
    const box = h('div', { class: 'video-card-box' });
    if (width > 0 && height > 0) box.style.aspectRatio = `${width} / ${height}`;
    const stand = h('div', { class: 'video-card' }, box);
    const open = () => {
      player?.pauseForVoice();
      videoViewer().then((v) => v.open(href, name, size, 0), report);
    };
    loadVideo().then((m) => stand.replaceWith(m.videoCard(href, name, size, width, height, mediaIcon, open)), report);
    return stand;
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
    button.addEventListener('click', async () => {
      // The queue is the music of the same list, in its order.
      const list = card.closest('.messages, .feed') || card.parentElement;
      const tracks = [...(list?.querySelectorAll('.audio-card') || [])].map((el) => JSON.parse(/** @type {HTMLElement} */ (el).dataset.track || '{}'));
      try {
        const p = await loadPlayer();
        p.setSink(app.settings.outputId || '');
        p.play(track, tracks);
        viewer?.pause();
      } catch (e) {
        report(e);
      }
    });
    if (player?.active(id)) queueMicrotask(onPlayerChange);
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

  const report = (e) => notifyError(e.message);

  const media = {
    linkPreview,
    pauseAll,
    openYouTube,
    /** Voice pauses music; nothing to do before the player exists. */
    pauseForVoice: () => player?.pauseForVoice(),
    setSink: (id) => player?.setSink(id),
  };
  app.media = media;
  return media;
}
