// The music bar: one audio element playing the audio attachments of one
// conversation in order.
import { h } from './dom.js';
import { formatClock } from './video.js';

export const PLAYER_TEXTS = {
  play: 'Воспроизвести',
  pause: 'Пауза',
  previous: 'Предыдущий',
  next: 'Следующий',
  close: 'Закрыть плеер',
  volume: 'Громкость',
  seek: 'Позиция',
  failed: 'Не удалось воспроизвести файл',
};

// "Previous" restarts a track that has played longer than this.
const RESTART_AFTER_S = 3;
const START_VOLUME = 80;

/**
 * @typedef {{id: string, address: string, name: string, subtitle: string}} Track
 */

/**
 * @param {HTMLElement} bar
 * @param {(name: string) => Element} iconOf
 * @param {() => void} onChange   called when what plays or whether it plays changes
 * @param {{onError?: (text: string) => void}} [opts]
 */
export function createPlayer(bar, iconOf, onChange, opts = {}) {
  const audio = new Audio();
  audio.preload = 'auto';
  /** @type {Track[]} */
  let queue = [];
  let index = -1;

  const button = (name, label, fn) => h('button', { class: 'icon-button icon-button-small', type: 'button', title: label, attrs: { 'aria-label': label }, on: { click: fn } }, iconOf(name));
  const playButton = button('play', PLAYER_TEXTS.play, () => toggle());
  const title = h('span', { class: 'player-title' });
  const subtitle = h('span', { class: 'player-subtitle' });
  const seek = /** @type {HTMLInputElement} */ (h('input', { class: 'player-seek', type: 'range', min: '0', max: '1000', step: '1', value: '0', attrs: { 'aria-label': PLAYER_TEXTS.seek } }));
  const clock = h('span', { class: 'player-clock', text: '0:00 / 0:00' });
  const volume = /** @type {HTMLInputElement} */ (h('input', { class: 'player-volume', type: 'range', min: '0', max: '100', step: '1', value: String(START_VOLUME), attrs: { 'aria-label': PLAYER_TEXTS.volume } }));
  audio.volume = START_VOLUME / 100;
  bar.replaceChildren(
    button('previous', PLAYER_TEXTS.previous, () => previous()),
    playButton,
    button('next', PLAYER_TEXTS.next, () => next()),
    h('span', { class: 'player-text' }, title, subtitle),
    seek,
    clock,
    iconOf('volume'),
    volume,
    button('x', PLAYER_TEXTS.close, () => stop()),
  );

  const current = () => (index >= 0 ? queue[index] : null);

  function show() {
    const t = current();
    bar.hidden = !t;
    title.textContent = t?.name || '';
    subtitle.textContent = t?.subtitle || '';
    playButton.replaceChildren(iconOf(audio.paused ? 'play' : 'pause'));
    playButton.title = audio.paused ? PLAYER_TEXTS.play : PLAYER_TEXTS.pause;
    onChange();
  }

  function start(i) {
    index = i;
    const t = current();
    if (!t) return stop();
    audio.src = t.address;
    audio.play().catch(() => {});
    show();
  }

  /**
   * Plays a track with its conversation's list as the queue; the current
   * track again toggles pause.
   * @param {Track} track
   * @param {Track[]} list
   */
  function play(track, list) {
    if (current()?.id === track.id) return toggle();
    queue = list.some((t) => t.id === track.id) ? list : [track];
    start(queue.findIndex((t) => t.id === track.id));
  }

  function toggle() {
    if (!current()) return;
    if (audio.paused) audio.play().catch(() => {});
    else audio.pause();
  }

  function stop() {
    audio.pause();
    audio.removeAttribute('src');
    audio.load();
    queue = [];
    index = -1;
    show();
  }

  function previous() {
    if (audio.currentTime > RESTART_AFTER_S || index <= 0) audio.currentTime = 0;
    else start(index - 1);
  }

  function next() {
    if (index + 1 < queue.length) start(index + 1);
    else stop();
  }

  audio.addEventListener('play', show);
  audio.addEventListener('pause', show);
  audio.addEventListener('ended', next);
  audio.addEventListener('error', () => {
    if (!current()) return;
    opts.onError?.(PLAYER_TEXTS.failed);
    show();
  });
  audio.addEventListener('timeupdate', () => {
    const d = audio.duration;
    clock.textContent = `${formatClock(audio.currentTime)} / ${formatClock(d)}`;
    if (Number.isFinite(d) && d > 0 && document.activeElement !== seek) seek.value = String(Math.round((audio.currentTime / d) * 1000));
  });
  seek.addEventListener('input', () => {
    if (Number.isFinite(audio.duration)) audio.currentTime = (Number(seek.value) / 1000) * audio.duration;
  });
  volume.addEventListener('input', () => (audio.volume = Number(volume.value) / 100));

  return {
    play,
    toggle,
    stop,
    /** Whether this track is the one playing now. */
    playing: (id) => current()?.id === id && !audio.paused,
    /** Whether this track is the current one, playing or paused. */
    active: (id) => current()?.id === id,
    setSink: (deviceId) => (audio.setSinkId ? audio.setSinkId(deviceId || '').catch(() => {}) : Promise.resolve()),
    pauseForVoice: () => audio.pause(),
  };
}
