// Video attachments: a card with the first frame and the length, and a
// full-window viewer with its own controls. The viewer remembers volume,
// mute and speed in "pelmar.video".
import { h } from './dom.js';
import { KEYS } from './settings.js';

export const VIDEO_KEY = KEYS.video;
export const RATES = [0.5, 0.75, 1, 1.25, 1.5, 2];
const HIDE_CONTROLS_MS = 2500;
const SKIP_S = 5;
const VOLUME_STEP = 0.05;

export const VIDEO_TEXTS = {
  video: 'видео',
  broken: 'не открывается',
  download: 'Скачать',
  close: 'Закрыть',
  play: 'Воспроизвести',
  pause: 'Пауза',
  mute: 'Выключить звук',
  unmute: 'Включить звук',
  speed: 'Скорость',
  pip: 'Картинка в картинке',
  fullscreen: 'Во весь экран',
  failed: 'Не удалось воспроизвести файл',
};

/**
 * The stored preferences, with defaults for anything missing or wrong.
 * @param {string|null|undefined} raw
 * @returns {{volume: number, muted: boolean, rate: number}}
 */
export function parseVideoPrefs(raw) {
  let v = null;
  try {
    v = raw ? JSON.parse(raw) : null;
  } catch {
    v = null;
  }
  const o = v && typeof v === 'object' ? v : {};
  const volume = typeof o.volume === 'number' && o.volume >= 0 && o.volume <= 1 ? o.volume : 1;
  return { volume, muted: o.muted === true, rate: RATES.includes(o.rate) ? o.rate : 1 };
}

/** The next speed in the cycle. */
export const nextRate = (rate) => RATES[(RATES.indexOf(rate) + 1) % RATES.length];

/** "m:ss" under an hour, else "h:mm:ss"; unknown lengths are "0:00". */
export function formatClock(seconds) {
  const s = Number.isFinite(seconds) && seconds > 0 ? Math.floor(seconds) : 0;
  const two = (n) => String(n).padStart(2, '0');
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  return hours ? `${hours}:${two(minutes)}:${two(s % 60)}` : `${minutes}:${two(s % 60)}`;
}

/** The volume after one key step, within 0..1. */
export const stepVolume = (volume, up) => Math.round(Math.min(1, Math.max(0, volume + (up ? VOLUME_STEP : -VOLUME_STEP))) * 100) / 100;

/**
 * What a key does in the viewer, by its physical position so that the Russian
 * layout works the same; null for keys it leaves alone.
 * @param {{code: string, key: string}} ev
 */
export function videoKeyAction(ev) {
  switch (ev.code) {
    case 'Space':
    case 'KeyK':
      return 'toggle';
    case 'ArrowLeft':
      return 'back';
    case 'ArrowRight':
      return 'forward';
    case 'ArrowUp':
      return 'louder';
    case 'ArrowDown':
      return 'quieter';
    case 'KeyF':
      return 'fullscreen';
    case 'KeyM':
      return 'mute';
    default:
      break;
  }
  // Layouts that report no code: the letters themselves, Latin or Cyrillic.
  const byKey = { ' ': 'toggle', k: 'toggle', л: 'toggle', f: 'fullscreen', а: 'fullscreen', m: 'mute', ь: 'mute' };
  return byKey[String(ev.key || '').toLowerCase()] || null;
}

function storage() {
  try {
    return globalThis.localStorage;
  } catch {
    return undefined;
  }
}

/**
 * A card for a video attachment.
 * @param {string} address
 * @param {string} name
 * @param {string} size   already formatted
 * @param {number} width
 * @param {number} height
 * @param {(name: string) => Element} iconOf
 * @param {() => void} onOpen
 */
export function videoCard(address, name, size, width, height, iconOf, onOpen) {
  const length = h('span', { class: 'video-card-length', text: VIDEO_TEXTS.video });
  const preview = /** @type {HTMLVideoElement} */ (h('video', { class: 'video-card-frame', src: `${address}#t=0.1`, preload: 'metadata', muted: true, playsInline: true }));
  preview.muted = true;
  const frame = h('div', { class: 'video-card-box' }, preview, h('span', { class: 'media-play-sign', attrs: { 'aria-hidden': 'true' } }, iconOf('play')), length);
  if (width > 0 && height > 0) frame.style.aspectRatio = `${width} / ${height}`;
  preview.addEventListener('loadedmetadata', () => {
    // Recorded streams may not know their length: they keep "видео".
    if (Number.isFinite(preview.duration) && preview.duration > 0) length.textContent = formatClock(preview.duration);
    if (!(width > 0 && height > 0) && preview.videoWidth && preview.videoHeight) frame.style.aspectRatio = `${preview.videoWidth} / ${preview.videoHeight}`;
  });
  preview.addEventListener('error', () => (length.textContent = VIDEO_TEXTS.broken));
  return h(
    'button',
    { class: 'video-card', type: 'button', title: name, on: { click: onOpen } },
    frame,
    h('span', { class: 'video-card-name', text: `${name} · ${size}` }),
  );
}

/**
 * The full-window viewer.
 * @param {(name: string) => Element} iconOf
 * @param {() => void} onPlay      called whenever playing starts (music pauses)
 * @param {() => string} speaker   the chosen output device id, or ""
 */
export function createVideoViewer(iconOf, onPlay, speaker) {
  const store = storage();
  const prefs = parseVideoPrefs(store?.getItem(VIDEO_KEY));
  const save = () => {
    try {
      store?.setItem(VIDEO_KEY, JSON.stringify(prefs));
    } catch {
      // a full or blocked storage only loses the preference
    }
  };

  const video = /** @type {HTMLVideoElement} */ (h('video', { class: 'video-viewer-video', playsInline: true, preload: 'auto' }));
  const title = h('span', { class: 'video-viewer-title' });
  const download = h('a', { class: 'icon-button', title: VIDEO_TEXTS.download, attrs: { 'aria-label': VIDEO_TEXTS.download, rel: 'noopener' } }, iconOf('download'));
  const button = (name, label, fn) => h('button', { class: 'icon-button', type: 'button', title: label, attrs: { 'aria-label': label }, on: { click: fn } }, iconOf(name));
  const playButton = button('play', VIDEO_TEXTS.play, () => toggle());
  const muteButton = button('volume', VIDEO_TEXTS.mute, () => toggleMute());
  const rateButton = h('button', { class: 'button button-small video-rate', type: 'button', title: VIDEO_TEXTS.speed, on: { click: () => setRate(nextRate(prefs.rate)) } });
  const pipButton = button('pip', VIDEO_TEXTS.pip, () => pip());
  const fullButton = button('fullscreen', VIDEO_TEXTS.fullscreen, () => fullscreen());
  const volume = /** @type {HTMLInputElement} */ (h('input', { class: 'video-volume', type: 'range', min: '0', max: '1', step: '0.05', attrs: { 'aria-label': VIDEO_TEXTS.unmute } }));
  const seek = /** @type {HTMLInputElement} */ (h('input', { class: 'video-seek', type: 'range', min: '0', max: '1000', step: '1', value: '0' }));
  const buffered = h('div', { class: 'video-buffered' });
  const clock = h('span', { class: 'video-clock', text: '0:00 / 0:00' });
  const error = h('div', { class: 'video-error', hidden: true, text: VIDEO_TEXTS.failed });
  const controls = h(
    'div',
    { class: 'video-controls' },
    h('div', { class: 'video-seek-box' }, buffered, seek),
    h('div', { class: 'video-buttons' }, playButton, muteButton, volume, clock, h('span', { class: 'toolbar-spacer' }), rateButton, pipButton, fullButton),
  );
  const stage = h('div', { class: 'video-viewer-stage' }, video, error);
  const dialog = /** @type {HTMLDialogElement} */ (
    h(
      'dialog',
      { class: 'media-viewer video-viewer' },
      h('div', { class: 'media-viewer-head' }, title, download, button('x', VIDEO_TEXTS.close, () => close())),
      stage,
      controls,
    )
  );
  document.body.appendChild(dialog);

  let hideTimer = 0;
  function showControls() {
    dialog.classList.remove('video-idle');
    clearTimeout(hideTimer);
    if (!video.paused) hideTimer = setTimeout(() => dialog.classList.add('video-idle'), HIDE_CONTROLS_MS);
  }

  function applyPrefs() {
    video.volume = prefs.volume;
    video.muted = prefs.muted;
    video.playbackRate = prefs.rate;
    volume.value = String(prefs.muted ? 0 : prefs.volume);
    rateButton.textContent = `${String(prefs.rate).replace('.', ',')}×`;
    muteButton.replaceChildren(iconOf(prefs.muted || prefs.volume === 0 ? 'muted' : 'volume'));
    muteButton.title = prefs.muted ? VIDEO_TEXTS.unmute : VIDEO_TEXTS.mute;
  }

  function toggle() {
    if (video.paused) video.play().catch(() => {});
    else video.pause();
  }
  function toggleMute() {
    prefs.muted = !prefs.muted;
    if (!prefs.muted && prefs.volume === 0) prefs.volume = 0.5;
    applyPrefs();
    save();
  }
  function setVolume(v) {
    prefs.volume = v;
    prefs.muted = v === 0 ? prefs.muted : false;
    applyPrefs();
    save();
  }
  function setRate(r) {
    prefs.rate = r;
    applyPrefs();
    save();
  }
  function pip() {
    if (document.pictureInPictureElement) document.exitPictureInPicture().catch(() => {});
    else video.requestPictureInPicture?.().catch(() => {});
  }
  function fullscreen() {
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    else dialog.requestFullscreen?.().catch(() => {});
  }
  function skip(s) {
    if (Number.isFinite(video.duration)) video.currentTime = Math.min(video.duration, Math.max(0, video.currentTime + s));
  }
  function updateClock() {
    const d = video.duration;
    clock.textContent = `${formatClock(video.currentTime)} / ${formatClock(d)}`;
    if (Number.isFinite(d) && d > 0 && document.activeElement !== seek) seek.value = String(Math.round((video.currentTime / d) * 1000));
    const end = video.buffered.length ? video.buffered.end(video.buffered.length - 1) : 0;
    buffered.style.width = Number.isFinite(d) && d > 0 ? `${Math.min(100, (end / d) * 100)}%` : '0';
  }

  video.addEventListener('play', () => {
    playButton.replaceChildren(iconOf('pause'));
    playButton.title = VIDEO_TEXTS.pause;
    onPlay();
    showControls();
  });
  video.addEventListener('pause', () => {
    playButton.replaceChildren(iconOf('play'));
    playButton.title = VIDEO_TEXTS.play;
    showControls();
  });
  video.addEventListener('timeupdate', updateClock);
  video.addEventListener('progress', updateClock);
  video.addEventListener('loadedmetadata', updateClock);
  video.addEventListener('error', () => (error.hidden = !video.getAttribute('src')));
  video.addEventListener('click', toggle);
  seek.addEventListener('input', () => {
    if (Number.isFinite(video.duration)) video.currentTime = (Number(seek.value) / 1000) * video.duration;
  });
  volume.addEventListener('input', () => setVolume(Number(volume.value)));
  dialog.addEventListener('mousemove', showControls);
  // A click on the dark area around the picture closes.
  stage.addEventListener('click', (ev) => {
    if (ev.target === stage) close();
  });
  dialog.addEventListener('click', (ev) => {
    if (ev.target === dialog) close();
  });
  dialog.addEventListener('cancel', (ev) => {
    ev.preventDefault();
    close();
  });
  dialog.addEventListener('keydown', (ev) => {
    if (ev.target instanceof HTMLInputElement && ev.target.type !== 'range') return;
    const action = videoKeyAction(ev);
    if (!action) return;
    ev.preventDefault();
    showControls();
    if (action === 'toggle') toggle();
    else if (action === 'back') skip(-SKIP_S);
    else if (action === 'forward') skip(SKIP_S);
    else if (action === 'louder' || action === 'quieter') setVolume(stepVolume(prefs.muted ? 0 : prefs.volume, action === 'louder'));
    else if (action === 'fullscreen') fullscreen();
    else if (action === 'mute') toggleMute();
  });

  function open(address, name, size, start = 0) {
    title.textContent = `${name} · ${size}`;
    download.setAttribute('href', address);
    download.setAttribute('download', name);
    error.hidden = true;
    pipButton.hidden = !document.pictureInPictureEnabled;
    if (video.getAttribute('src') !== address) video.src = address;
    applyPrefs();
    const sink = speaker();
    if (sink && video.setSinkId) video.setSinkId(sink).catch(() => {});
    if (!dialog.open) dialog.showModal();
    video.addEventListener('loadedmetadata', () => (video.currentTime = start || 0), { once: true });
    if (video.readyState >= 1) video.currentTime = start || 0;
    video.play().catch(() => {});
    showControls();
  }

  function close() {
    clearTimeout(hideTimer);
    if (document.fullscreenElement) document.exitFullscreen().catch(() => {});
    // Picture-in-picture goes on playing after the dialog closes.
    if (document.pictureInPictureElement !== video) video.pause();
    if (dialog.open) dialog.close();
  }

  return {
    open,
    close,
    pause: () => video.pause(),
    playing: () => !video.paused,
    setSink: (id) => video.setSinkId?.(id).catch(() => {}),
  };
}
