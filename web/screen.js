// Screen sharing: the own share (capture with sound, preview, its own peer
// connection), watching other members' screens (one connection per sharer),
// their tiles on the stage, focus, full screen and pop-out windows, and the
// screens' sound through the page's audio path.
import { $, h, icon, iconButton, syncChildren } from './dom.js';
import { notify, notifyError } from './notices.js';
import { CAPTURE, SCREEN_MAX_BITRATE, sharersIn, userCancelled, watchChanges } from './screen-model.js';
import { setPersonChoice } from './settings.js';
import { voiceGain } from './voice-logic.js';

export const TEXTS = {
  needVoice: 'Сначала зайдите в голосовой канал',
  unsupported: 'Демонстрация экрана недоступна в этом окружении',
  startFailed: 'Не удалось начать демонстрацию экрана',
  watchFailed: (name) => `Не удалось показать экран участника ${name}`,
  stop: 'Остановить',
  watch: 'Смотреть',
  pill: 'Экран · Остановить',
  share: 'Показать экран',
  stopShare: 'Остановить показ экрана',
  yours: 'Ваш экран',
  close: 'Закрыть',
  focus: 'Во весь экран приложения',
  unfocus: 'Вернуть',
  fullscreen: 'Полный экран',
  popout: 'В отдельном окне',
  volume: 'Громкость звука экрана',
};

const POPOUT_FEATURES = 'width=1100,height=680';

/**
 * What screen sharing needs from the voice client.
 * @typedef {object} VoiceLink
 * @property {() => ({ready: boolean, channelId: string, sessionId: string}|null)} current
 * @property {(pc: RTCPeerConnection, opts: {media: string, sessionId: string, targetId?: string, purpose: () => boolean}) => Promise<void>} negotiate
 * @property {() => boolean} deafened
 * @property {(stream: MediaStream, gainOf: () => number) => {update: () => void, close: () => void}} playStream  through the page's audio path
 */

/**
 * @param {import('./app.js').App} app
 * @param {VoiceLink} voice
 */
export function mountScreens(app, voice) {
  /** @type {{stream: MediaStream, preview: HTMLVideoElement, pc: RTCPeerConnection|null, id: string, audio: boolean, voice: any}|null} */
  let own = null;
  /** @type {Map<string, {pc: RTCPeerConnection, video: HTMLVideoElement, screen: string, uid: string, name: string, sound: any, popout: Window|null}>} */
  const watched = new Map();
  /** Tiles by sharer id ("self" for the own preview), kept so videos and sliders survive redraws. */
  const tiles = new Map();
  let focused = '';

  const selfId = () => app.welcome?.selfId || '';
  const ready = () => {
    const v = voice.current();
    return v && v.ready ? v : null;
  };
  const iceServers = () => app.welcome?.iceServers || [];

  // ---- the own share ----

  async function startShare() {
    const v = ready();
    if (!v) return notify(TEXTS.needVoice, { kind: 'warning' });
    if (!navigator.mediaDevices?.getDisplayMedia) return notify(TEXTS.unsupported, { kind: 'warning' });
    if (own) return;
    let stream;
    try {
      stream = await navigator.mediaDevices.getDisplayMedia(CAPTURE);
    } catch (e) {
      if (!userCancelled(e)) notifyError(TEXTS.startFailed);
      return;
    }
    if (own || voice.current() !== v || !v.ready) {
      stream.getTracks().forEach((t) => t.stop());
      return;
    }
    const [video] = stream.getVideoTracks();
    const [sound] = stream.getAudioTracks();
    video.contentHint = 'detail';
    if (sound) sound.contentHint = 'music';
    const preview = /** @type {HTMLVideoElement} */ (h('video', { class: 'screen-video', muted: true, autoplay: true, playsInline: true }));
    preview.srcObject = stream;
    const share = { stream, preview, pc: null, id: '', audio: !!sound, voice: v };
    own = share;
    video.addEventListener('ended', () => stopShare(share));
    app.refresh();
    try {
      const { screenId } = await app.conn.request({ type: 'start_screen' }, { expect: 'screen_started' });
      share.id = String(screenId || '');
      if (own !== share) {
        sendQuietly({ type: 'stop_screen' });
        return;
      }
      const pc = new RTCPeerConnection({ iceServers: iceServers() });
      share.pc = pc;
      const sender = pc.addTrack(video, stream);
      if (sound) pc.addTrack(sound, stream);
      await voice.negotiate(pc, { media: 'screen', sessionId: share.id, purpose: () => own === share });
      await limitSender(sender);
    } catch (e) {
      if (own !== share) return;
      stopShare(share);
      notifyError(e?.message || TEXTS.startFailed);
    }
  }

  /** Stops the own share (only that one, when given). */
  function stopShare(share = own) {
    if (!share || share !== own) return;
    own = null;
    share.pc?.close();
    share.stream.getTracks().forEach((t) => t.stop());
    share.preview.srcObject = null;
    if (share.id) sendQuietly({ type: 'stop_screen' });
    if (focused === 'self') focused = '';
    app.refresh();
  }

  function toggleShare() {
    if (own) stopShare();
    else startShare();
  }

  // ---- watching ----

  async function watch(id) {
    const v = ready();
    const m = app.server.members.find((x) => x.id === id);
    if (!v || !m || !m.screen || m.voiceChannel !== v.channelId || watched.has(id) || id === selfId()) return;
    const pc = new RTCPeerConnection({ iceServers: iceServers() });
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    const video = /** @type {HTMLVideoElement} */ (h('video', { class: 'screen-video', muted: true, autoplay: true, playsInline: true }));
    const entry = { pc, video, screen: m.screen, uid: m.uid, name: app.shownName(m), sound: null, popout: null };
    watched.set(id, entry);
    const current = () => watched.get(id) === entry && voice.current() === v;
    pc.addEventListener('track', (e) => {
      if (!current()) return;
      if (e.track.kind === 'video') {
        video.srcObject = new MediaStream([e.track]);
        video.play().catch(() => {});
      } else if (e.track.kind === 'audio') {
        entry.sound?.close();
        // The page's audio path, silent when deafened, at the person's screen volume.
        entry.sound = voice.playStream(new MediaStream([e.track]), () =>
          voiceGain({ deafened: voice.deafened(), localMuted: false, volume: app.people[entry.uid]?.screenVolume ?? 100 }),
        );
      }
    });
    pc.addEventListener('connectionstatechange', () => {
      if (pc.connectionState !== 'failed' || watched.get(id) !== entry) return;
      unwatch(id);
      notifyError(TEXTS.watchFailed(entry.name));
    });
    app.refresh();
    try {
      await voice.negotiate(pc, { media: 'screen', sessionId: v.sessionId, targetId: id, purpose: current });
    } catch (e) {
      if (watched.get(id) !== entry) return;
      unwatch(id);
      notifyError(e?.message || TEXTS.watchFailed(entry.name));
    }
  }

  function unwatch(id) {
    const entry = watched.get(id);
    if (!entry) return;
    watched.delete(id);
    if (entry.popout && !entry.popout.closed) entry.popout.close();
    entry.popout = null;
    entry.pc.close();
    entry.sound?.close();
    entry.video.srcObject = null;
    if (focused === id) focused = '';
    sendQuietly({ type: 'unwatch', targetId: id });
    app.refresh();
  }

  function applyGains() {
    for (const w of watched.values()) w.sound?.update();
  }

  /** Ends what a new state or the end of voice makes stale. */
  function sync() {
    const v = ready();
    if (!v) {
      stopShare();
      for (const id of [...watched.keys()]) unwatch(id);
      return;
    }
    const { drop, rewatch } = watchChanges(watched, app.server.members, v.channelId);
    for (const id of drop) unwatch(id);
    for (const id of rewatch) watch(id);
    applyGains();
  }

  // ---- pop-out windows ----

  function popOut(id) {
    const entry = watched.get(id);
    if (!entry) return;
    if (entry.popout && !entry.popout.closed) return entry.popout.focus();
    const win = window.open('', `pelmar-screen-${id}`, POPOUT_FEATURES);
    if (!win) return;
    entry.popout = win;
    const doc = win.document;
    doc.title = entry.name;
    Object.assign(doc.body.style, { margin: '0', background: '#000', height: '100vh', display: 'flex' });
    Object.assign(entry.video.style, { width: '100%', height: '100%', objectFit: 'contain' });
    doc.body.appendChild(entry.video); // the same element: nothing reconnects
    entry.video.play().catch(() => {});
    doc.addEventListener('keydown', (ev) => {
      if (ev.key === 'F11') {
        ev.preventDefault();
        if (doc.fullscreenElement) doc.exitFullscreen();
        else doc.documentElement.requestFullscreen?.();
      } else if (ev.key === 'Escape' && !doc.fullscreenElement) {
        win.close();
      }
    });
    const giveBack = () => {
      clearInterval(watchClosed);
      if (entry.popout !== win) return;
      entry.popout = null;
      entry.video.removeAttribute('style');
      app.refresh();
      // Playing again once the tile holds the element.
      requestAnimationFrame(() => entry.video.play().catch(() => {}));
    };
    win.addEventListener('pagehide', giveBack);
    // Closing a window does not always let its page say so.
    const watchClosed = setInterval(() => win.closed && giveBack(), 500);
    app.refresh();
  }

  // ---- the stage ----

  const box = $('screens');

  function tile(key, make) {
    if (!tiles.has(key)) tiles.set(key, make());
    return tiles.get(key);
  }

  function ownTile() {
    const t = tile('self', () => {
      const el = h('div', { class: 'screen-tile screen-tile-own', dataset: { sharer: 'self' } });
      const slot = h('div', { class: 'screen-slot' });
      const bar = h(
        'div',
        { class: 'screen-bar' },
        h('span', { class: 'screen-name', text: TEXTS.yours }),
        h('button', { class: 'button button-small button-danger', type: 'button', text: TEXTS.stop, on: { click: () => stopShare() } }),
      );
      el.append(slot, bar);
      return { el, slot };
    });
    if (own && t.slot.firstChild !== own.preview) t.slot.replaceChildren(own.preview);
    return t.el;
  }

  function sharerTile(m) {
    const t = tile(m.id, () => {
      const el = h('div', { class: 'screen-tile', dataset: { sharer: m.id } });
      const slot = h('div', { class: 'screen-slot' });
      const name = h('span', { class: 'screen-name' });
      const volume = /** @type {HTMLInputElement} */ (
        h('input', { class: 'screen-volume', type: 'range', min: '0', max: '200', step: '5', title: TEXTS.volume, attrs: { 'aria-label': TEXTS.volume } })
      );
      volume.addEventListener('input', () => {
        const uid = watched.get(m.id)?.uid;
        if (!uid) return;
        app.people = setPersonChoice(app.people, uid, 'screenVolume', Number(volume.value));
        app.savePeople();
        applyGains();
      });
      const watchButton = h('button', { class: 'button button-small button-primary', type: 'button', text: TEXTS.watch, on: { click: () => watch(m.id) } });
      const focus = iconButton('focus', TEXTS.focus, () => {
        focused = focused === m.id ? '' : m.id;
        app.refresh();
      }, 'icon-button-small');
      const controls = h(
        'span',
        { class: 'screen-controls' },
        volume,
        focus,
        iconButton('fullscreen', TEXTS.fullscreen, () => watched.get(m.id)?.video.requestFullscreen?.(), 'icon-button-small'),
        iconButton('popout', TEXTS.popout, () => popOut(m.id), 'icon-button-small'),
        iconButton('x', TEXTS.close, () => unwatch(m.id), 'icon-button-small'),
      );
      el.append(slot, h('div', { class: 'screen-bar' }, name, watchButton, controls));
      return { el, slot, name, volume, watchButton, controls, focus };
    });
    const w = watched.get(m.id);
    t.name.textContent = app.shownName(m);
    t.watchButton.hidden = !!w;
    /** @type {HTMLButtonElement} */ (t.watchButton).disabled = !ready() || ready()?.channelId !== m.voiceChannel;
    t.controls.hidden = !w;
    t.volume.hidden = !w || !m.screenAudio;
    if (w && document.activeElement !== t.volume) t.volume.value = String(app.people[w.uid]?.screenVolume ?? 100);
    t.focus.title = focused === m.id ? TEXTS.unfocus : TEXTS.focus;
    const inSlot = w && !w.popout ? w.video : w?.popout ? h('div', { class: 'screen-away', text: TEXTS.popout }) : icon('screen', 'screen-placeholder');
    if (t.slot.firstChild !== inSlot || !w) t.slot.replaceChildren(inSlot);
    return t.el;
  }

  function update() {
    const room = app.selected;
    const sharers = sharersIn(app.server.members, room).filter((m) => m.id !== selfId());
    const ownHere = own && own.voice.channelId === room;
    const keys = new Set([...(ownHere ? ['self'] : []), ...sharers.map((m) => m.id)]);
    for (const k of [...tiles.keys()]) if (!keys.has(k)) tiles.delete(k);
    if (focused && !keys.has(focused)) focused = '';
    const els = [...(ownHere ? [ownTile()] : []), ...sharers.map(sharerTile)];
    syncChildren(box, focused ? els.filter((el) => el.dataset.sharer === focused) : els);
    box.hidden = els.length === 0;
    $('main').classList.toggle('screens-focused', !!focused);
    updateToolbar();
  }

  // ---- tool bar: share toggle and the "stop" pill ----

  const bar = $('toolbar-screen');
  const toggle = iconButton('screen', TEXTS.share, () => toggleShare());
  const pill = h('button', { class: 'screen-pill', type: 'button', text: TEXTS.pill, on: { click: () => stopShare() } });
  bar.append(toggle, pill);

  function updateToolbar() {
    bar.hidden = !ready();
    toggle.classList.toggle('icon-button-on', !!own);
    toggle.title = own ? TEXTS.stopShare : TEXTS.share;
    toggle.setAttribute('aria-label', toggle.title);
    pill.hidden = !own;
  }

  function sendQuietly(command) {
    if (app.connected) app.sendQuietly(command);
  }

  app.hooks.state.push(() => sync());
  app.hooks.offline.push(() => {
    // The server ends shares with the connection; drop ours without telling it.
    if (own) own.id = '';
    sync();
  });

  return {
    update,
    sync,
    startShare,
    stopShare: () => stopShare(),
    toggleShare,
    watch,
    unwatch,
    applyGains,
    /** Whether the own screen is shown. */
    sharing: () => !!own,
    /** For tests and the console. */
    inspect: () => ({ own: own && { id: own.id, audio: own.audio, pc: own.pc?.connectionState || '' }, watched: [...watched.keys()], pcs: new Map([...watched].map(([k, w]) => [k, w.pc])) }),
  };
}

/** At most 2.5 Mbit/s for the screen's video, keeping the resolution when the link degrades. */
async function limitSender(sender) {
  const p = sender.getParameters();
  if (!p.encodings?.length) p.encodings = [{}];
  p.encodings[0].maxBitrate = SCREEN_MAX_BITRATE;
  try {
    await sender.setParameters({ ...p, degradationPreference: 'maintain-resolution' });
  } catch {
    await sender.setParameters(p);
  }
}
