// Voice rooms: joining and leaving, the publisher connection and one
// receiving connection per member of the room, playback with per-person
// gain, the level meter and transmission, mute and deafen, connection
// quality, room entry refusals and knocking, resuming after a lost
// connection, and making a failed voice connection anew.
//
// What hotkeys, the tray and screen sharing use from here:
//   currentVoice()          the voice object or null ({channelId, sessionId, pc, ready, …})
//   negotiate(pc, fields)   offer, ICE gathering (14 s at most), "offer" request, answer;
//                           fields: {purpose: () => boolean (still wanted?), sessionId?,
//                           targetId?, media?}; sessionId defaults to the voice session's
//   onVoiceEvent(fn)        fn('joining' | 'ready' | 'stopped' | 'change'); returns an unsubscribe
//   setHoldSource({held(action) → boolean, releasedAt(action) → ms or 0})
//                           for "ptt" and "ptm"; ms on the performance.now() or Date.now() clock
//   toggleMute(), toggleDeafen(), leaveVoice()
//   voiceSwitches()         {muted, deafened, speaking}
//   playVoiceStream(stream, gainOf) → {close()}: plays a stream through the page's
//                           audio context, gain re-read from gainOf() on every change
//   audioOutput()           the page's audio context (its output follows the chosen speaker)
import { applyOutputDevice, audioOutput } from './audio-output.js';
import { askText, confirmAction } from './dialogs.js';
import { openMicrophone } from './microphone.js';
import { channelById } from './model.js';
import { negotiateWith } from './negotiate.js';
import { notify, notifyError } from './notices.js';
import {
  diffSubscriptions,
  entryOutcome,
  levelOf,
  memberMark,
  meterTick,
  METER_MS,
  micErrorText,
  newMeterState,
  qualityOf,
  receiverFailed,
  retryAfterFailure,
  revivedReceivers,
  roomBitrate,
  senderDetached,
  STATS_MS,
  voiceGain,
} from './voice-logic.js';

export const TEXTS = {
  insecure: 'Для микрофона нужно защищённое подключение к серверу.',
  connecting: 'Подключаемся…',
  connected: 'Голос подключён',
  restoring: 'Восстанавливаем связь…',
  publishFailed: 'Не удалось передать голос. Проверьте, что UDP-порт сервера открыт.',
  receiveFailed: (name) => `Не удалось получить голос участника ${name}. Перезайдите в канал.`,
  micGone: 'Микрофон отключён. Зайдите в канал снова.',
  passwordTitle: (room) => `Пароль комнаты «${room}»`,
  passwordLabel: 'Пароль',
  passwordWrong: 'Пароль не подошёл. Попробуйте ещё раз.',
  passwordAsk: 'У этой комнаты есть пароль. Его нужно ввести один раз - дальше сервер вас запомнит.',
  askKnock: 'Попросить войти?',
  knockButton: 'Попросить',
  enter: 'Войти',
  refusedTitle: (room) => `Войти в «${room}» нельзя`,
  refusedKnock: (text) => `${text}. Но комната принимает запросы на вход: модератор может вас впустить.`,
  knockSent: (room) => `Запрос отправлен. Как только вас впустят в «${room}», придёт уведомление.`,
  knockRefused: (room) => `В «${room}» вас не впустили`,
  knockAdmitted: (room) => `Вас впустили в «${room}». Нажмите, чтобы войти.`,
  movedTo: (by, room) => `${by} переместил вас в «${room}»`,
  movedOut: (by) => `${by} вывел вас из голосового канала`,
  joinRequest: (name, room) => `${name} просит войти в «${room}»`,
};

/** @type {import('./app.js').App} */
let app = null;
let voice = null;
let generation = 0;
let joiningRoom = '';
let resumeRoom = '';
// A failed publisher connection is made anew by joining the room again, a
// few times with growing pauses; a connection that comes up resets the count.
const rejoin = { failures: 0, room: '', timer: /** @type {any} */ (null) };
const switches = { muted: false, deafened: false };
const listeners = new Set();
const players = new Set();
let hold = { held: (_action) => false, releasedAt: (_action) => 0 };

export const currentVoice = () => voice;
/** The room being joined, for "подключаемся" under it; '' when none. */
export const joiningVoiceRoom = () => joiningRoom;
export const voiceSwitches = () => ({ muted: switches.muted, deafened: switches.deafened, speaking: !!voice?.speaking });

export function onVoiceEvent(fn) {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

function emit(kind) {
  for (const fn of [...listeners]) {
    try {
      fn(kind);
    } catch (e) {
      console.error(e);
    }
  }
}

export function setHoldSource(source) {
  hold = source || { held: () => false, releasedAt: () => 0 };
}

// ---- playback ----

// The page's audio context lives in audio-output.js (sound cues use it too).
export { applyOutputDevice, audioOutput };

/**
 * Plays a remote stream: a hidden, muted audio element keeps the browser
 * pulling it; the audible path is source → gain → output.
 * @param {MediaStream} stream
 * @param {() => number} gainOf
 */
export function playVoiceStream(stream, gainOf) {
  const el = new Audio();
  el.muted = true;
  el.srcObject = stream;
  el.play().catch(() => {});
  const ctx = audioOutput();
  const source = ctx.createMediaStreamSource(stream);
  const gain = ctx.createGain();
  gain.gain.value = gainOf();
  source.connect(gain).connect(ctx.destination);
  const player = {
    el,
    source,
    gain,
    update: () => (gain.gain.value = gainOf()),
    close() {
      players.delete(player);
      try {
        source.disconnect();
        gain.disconnect();
      } catch {
        // already disconnected
      }
      el.pause();
      el.srcObject = null;
    },
  };
  players.add(player);
  return player;
}

/** Re-reads every gain: deafen, per-person volume and local mute. */
export function applyGains() {
  for (const p of players) p.update();
}

function personGain(uid) {
  const choice = app.people[uid] || {};
  return voiceGain({ deafened: switches.deafened, localMuted: !!choice.muted, volume: choice.volume ?? 100 });
}

// ---- negotiation ----

/**
 * Makes the offer of a connection with every candidate, sends it as "offer"
 * and applies the server's answer. Fails with "Подключение отменено" when
 * the purpose has lapsed meanwhile.
 * @param {RTCPeerConnection} pc
 * @param {{purpose?: () => boolean, sessionId?: string, targetId?: string, media?: string}} fields
 */
export function negotiate(pc, fields = {}) {
  const request = (command) => app.conn.request(command, { expect: 'answer' });
  return negotiateWith(request, pc, { ...fields, sessionId: fields.sessionId ?? voice?.sessionId ?? '' });
}

// ---- joining and leaving ----

const iceServers = () => app.welcome?.iceServers || [];
const stillCurrent = (v, gen) => voice === v && generation === gen;

/**
 * Joins a voice room (a click in the room list, a move, an admitted knock,
 * resuming after a lost connection).
 */
export async function joinVoice(roomId, password = '') {
  if (joiningRoom || !app.connected) return;
  if (!window.isSecureContext || !navigator.mediaDevices?.getUserMedia) {
    notifyError(TEXTS.insecure);
    return;
  }
  const room = channelById(app.server, roomId);
  if (!room || room.kind !== 'voice') return;
  cancelRejoin();
  stopVoice(true);
  emit('joining');
  audioOutput();
  const gen = generation;
  joiningRoom = roomId;
  app.refresh();
  const v = newVoice(roomId);
  try {
    const mic = await openMicrophone(app.settings, { onWarning: (text) => notify(text, { kind: 'warning' }) });
    if (gen !== generation || !app.connected) {
      mic.close();
      return;
    }
    voice = v;
    useMicrophone(v, mic);
    v.pc = new RTCPeerConnection({ iceServers: iceServers() });
    app.refresh();
    const joined = await app.conn.request(
      { type: 'join_voice', channelId: roomId, password, muted: switches.muted || switches.deafened, deafened: switches.deafened },
      { expect: 'voice_joined' },
    );
    if (!stillCurrent(v, gen)) {
      // Left while the server was letting us in: the server must not keep the seat.
      if (!voice && !joiningRoom) app.sendQuietly({ type: 'leave_voice' });
      return;
    }
    v.sessionId = String(joined.sessionId || '');
    v.sender = v.pc.addTrack(v.sendTrack, new MediaStream([v.sendTrack]));
    applyGuard(v);
    v.pc.addEventListener('connectionstatechange', () => onPublisherState(v));
    await negotiate(v.pc, { purpose: () => stillCurrent(v, gen), sessionId: v.sessionId });
    if (!stillCurrent(v, gen)) return;
    applyBitrate(v);
    v.ready = true;
    joiningRoom = '';
    startMeter(v);
    v.statsTimer = setInterval(() => {
      checkConnections(v);
      sampleStats(v);
    }, STATS_MS);
    syncSubscriptions();
    app.playCue('self-join');
    emit('ready');
  } catch (e) {
    if (gen !== generation) return;
    stopVoice(!!v.sessionId);
    const outcome = entryOutcome(e);
    if (outcome) entryDialogs(room, e, outcome, password);
    else notifyError(micErrorText(e));
  } finally {
    if (gen === generation) joiningRoom = '';
    app.refresh();
  }
}

function newVoice(channelId) {
  return {
    channelId,
    sessionId: '',
    pc: /** @type {RTCPeerConnection|null} */ (null),
    mic: null,
    micTrack: null,
    sendTrack: null,
    sender: null,
    /** @type {Map<string, any>} by member connection id */
    receivers: new Map(),
    ready: false,
    speaking: false,
    transmitting: false,
    silenced: null,
    level: 0,
    status: TEXTS.connecting,
    bitrate: 0,
    quality: null,
    protocol: '',
    meter: null,
    statsTimer: null,
    lastSample: null,
    roomPeers: null,
  };
}

function useMicrophone(v, mic) {
  v.mic = mic;
  v.micTrack = mic.stream.getAudioTracks()[0];
  v.sendTrack = v.micTrack.clone();
  v.sendTrack.enabled = false;
  // Unplugging the device ends the raw track, whatever cleans it.
  const rawTrack = mic.raw.getAudioTracks()[0];
  rawTrack?.addEventListener('ended', () => {
    if (voice !== v || v.mic !== mic) return;
    stopVoice(true);
    notify(TEXTS.micGone, { kind: 'warning' });
  });
}

/** A new microphone with the current settings (device, echo, noise or gain changed). */
export async function restartMicrophone() {
  const v = voice;
  if (!v?.mic) return;
  const gen = generation;
  let mic;
  try {
    mic = await openMicrophone(app.settings, { onWarning: (text) => notify(text, { kind: 'warning' }) });
  } catch (e) {
    notifyError(micErrorText(e));
    return;
  }
  if (!stillCurrent(v, gen)) {
    mic.close();
    return;
  }
  const old = { mic: v.mic, micTrack: v.micTrack, sendTrack: v.sendTrack };
  useMicrophone(v, mic);
  if (v.sender && !v.silenced) v.sender.replaceTrack(v.sendTrack).catch(() => {});
  old.sendTrack?.stop();
  old.micTrack?.stop();
  old.mic.close();
  if (v.ready) startMeter(v);
}

function onPublisherState(v) {
  if (voice !== v) return;
  const state = v.pc.connectionState;
  if (state === 'connected') {
    v.status = TEXTS.connected;
    rejoin.failures = 0;
  } else if (state === 'disconnected') v.status = TEXTS.restoring;
  else if (state === 'failed') {
    publisherDown(v);
    return;
  }
  emit('change');
  app.refresh();
}

/**
 * The publisher connection failed (or was closed under us): leave, and join
 * the same room again after a pause; after the last try, say so and stay out.
 */
function publisherDown(v) {
  if (voice !== v) return;
  const room = v.channelId;
  stopVoice(true);
  const next = retryAfterFailure(++rejoin.failures);
  if ('giveUp' in next) {
    rejoin.failures = 0;
    notifyError(TEXTS.publishFailed);
    return;
  }
  rejoin.room = room;
  rejoin.timer = setTimeout(() => {
    cancelRejoin();
    if (!voice && !joiningRoom && app.connected) joinVoice(room);
  }, next.retryInMs);
}

function cancelRejoin() {
  clearTimeout(rejoin.timer);
  rejoin.timer = null;
  rejoin.room = '';
}

/**
 * Ends voice: receivers, publisher, microphone and meter; tells the server
 * when asked to and still connected.
 */
export function stopVoice(tell) {
  generation++;
  joiningRoom = '';
  const v = voice;
  voice = null;
  if (!v) return;
  // Screen sharing and watching end first.
  emit('stopped');
  v.meter?.stop();
  clearInterval(v.statsTimer);
  for (const r of v.receivers.values()) closeReceiver(r);
  v.receivers.clear();
  try {
    v.pc?.close();
  } catch {
    // already closed
  }
  v.sendTrack?.stop();
  v.micTrack?.stop();
  v.mic?.close();
  if (tell && v.sessionId && app.connected) app.sendQuietly({ type: 'leave_voice' });
  app.refresh();
}

/** Leaving by hand (the button, a hotkey). */
export function leaveVoice() {
  cancelRejoin();
  rejoin.failures = 0;
  if (!voice && !joiningRoom) return;
  if (voice) app.playCue('self-leave');
  stopVoice(true);
}

// ---- the publisher: transmit guard, bitrate ----

function applyGuard(v = voice) {
  if (!v?.sender) return;
  const me = app.me();
  const detach = senderDetached({ muted: switches.muted, deafened: switches.deafened, serverMuted: !!me?.serverMuted, noVoice: !!me?.noVoice });
  if (detach === v.silenced) return;
  v.silenced = detach;
  v.sender.replaceTrack(detach ? null : v.sendTrack).catch(() => {});
}

function applyBitrate(v) {
  if (!v?.sender) return;
  const bps = roomBitrate(channelById(app.server, v.channelId));
  if (bps === v.bitrate) return;
  v.bitrate = bps;
  const params = v.sender.getParameters();
  if (!params.encodings?.length) params.encodings = [{}];
  params.encodings[0].maxBitrate = bps;
  v.sender.setParameters(params).catch(() => {
    v.bitrate = 0;
  });
}

// ---- receiving the room ----

/** One receiving connection per other member of the room, made anew when their voice session changes. */
export function syncSubscriptions() {
  const v = voice;
  if (!v?.ready) return;
  const { drop, add } = diffSubscriptions(v.receivers, app.server.members, app.welcome?.selfId || '', v.channelId);
  for (const id of drop) {
    closeReceiver(v.receivers.get(id));
    v.receivers.delete(id);
    app.sendQuietly({ type: 'unsubscribe', targetId: id });
  }
  for (const m of add) subscribe(v, m);
  // Those given up on are tried again once their member's state changes.
  for (const id of revivedReceivers(v.receivers, app.server.members)) {
    const m = app.server.members.find((x) => x.id === id);
    subscribe(v, m, { told: v.receivers.get(id).told });
  }
}

/**
 * A receiving connection for one member. `failures` counts the failures in
 * a row for this voice session of the member; `told` whether the listener
 * has been told that it does not come through.
 */
function subscribe(v, member, { failures = 0, told = false } = {}) {
  const pc = new RTCPeerConnection({ iceServers: iceServers() });
  const r = {
    id: member.id,
    pc,
    session: member.voiceSession,
    uid: member.uid,
    name: app.shownName(member),
    player: null,
    failures,
    told,
    startedAt: performance.now(),
    connectedOnce: false,
    retry: null,
    /** @type {string|null} the member's mark when given up on; null while trying */
    restingOn: null,
  };
  v.receivers.set(member.id, r);
  const current = () => voice === v && v.receivers.get(member.id) === r;
  pc.addTransceiver('audio', { direction: 'recvonly' });
  pc.ontrack = (ev) => {
    if (!current() || r.player) return;
    r.player = playVoiceStream(ev.streams[0] || new MediaStream([ev.track]), () => personGain(r.uid));
  };
  pc.addEventListener('connectionstatechange', () => {
    if (!current()) return;
    if (pc.connectionState === 'connected') {
      r.connectedOnce = true;
      r.failures = 0;
    } else if (pc.connectionState === 'failed') receiverDown(v, r);
  });
  negotiate(pc, { purpose: current, sessionId: v.sessionId, targetId: member.id }).catch(() => {
    if (current()) receiverDown(v, r);
  });
}

/**
 * A receiving connection failed, was refused, or never came up: let it go
 * on both sides and subscribe again after a pause that grows with each
 * failure; after the last try, rest until the member's state changes.
 */
function receiverDown(v, r) {
  if (voice !== v || v.receivers.get(r.id) !== r || r.retry || r.restingOn != null) return;
  closeReceiver(r);
  app.sendQuietly({ type: 'unsubscribe', targetId: r.id });
  const next = retryAfterFailure(++r.failures);
  if ('giveUp' in next) {
    r.restingOn = memberMark(app.server.members.find((m) => m.id === r.id) || {});
    if (!r.told) notifyError(TEXTS.receiveFailed(r.name));
    r.told = true;
    return;
  }
  r.retry = setTimeout(() => {
    r.retry = null;
    if (voice !== v || v.receivers.get(r.id) !== r) return;
    const m = app.server.members.find((x) => x.id === r.id);
    // Gone or rejoined meanwhile: the next state drops or replaces the entry.
    if (!m || m.voiceChannel !== v.channelId || m.voiceSession !== r.session) return;
    subscribe(v, m, { failures: r.failures, told: r.told });
  }, next.retryInMs);
}

/**
 * Every few seconds: a connection closed under us, or one that never came
 * up, counts as failed; the browser reports no event for either.
 */
function checkConnections(v) {
  if (voice !== v) return;
  const state = v.pc?.connectionState;
  if (state === 'closed' || state === 'failed') {
    publisherDown(v);
    return;
  }
  const now = performance.now();
  for (const r of [...v.receivers.values()]) {
    if (r.retry || r.restingOn != null) continue;
    if (receiverFailed({ state: r.pc.connectionState, connectedOnce: r.connectedOnce, ageMs: now - r.startedAt })) receiverDown(v, r);
  }
}

function closeReceiver(r) {
  if (!r) return;
  clearTimeout(r.retry);
  r.retry = null;
  r.player?.close();
  r.player = null;
  try {
    r.pc.close();
  } catch {
    // already closed
  }
}

// ---- level meter and transmission ----

function startMeter(v) {
  v.meter?.stop();
  let analyser = null;
  let source = null;
  const samples = new Float32Array(1024);
  try {
    const ctx = audioOutput();
    source = ctx.createMediaStreamSource(new MediaStream([v.micTrack]));
    analyser = ctx.createAnalyser();
    analyser.fftSize = 1024;
    source.connect(analyser);
  } catch {
    analyser = null;
  }
  let state = newMeterState();
  const timer = setInterval(() => {
    if (voice !== v) return;
    const s = app.settings;
    let level;
    if (analyser) {
      analyser.getFloatTimeDomainData(samples);
      level = levelOf(samples);
    } else level = s.mode === 'vad' ? 0 : 1;
    v.level = level;
    const me = app.me();
    const released = hold.releasedAt('ptt') || 0;
    const out = meterTick(state, {
      now: released > 1e12 ? Date.now() : performance.now(),
      level,
      mode: s.mode,
      vad: s.vad,
      pttDelay: s.pttDelay,
      pttHeld: hold.held('ptt'),
      pttReleasedAt: released,
      ptmHeld: hold.held('ptm'),
      muted: switches.muted,
      deafened: switches.deafened,
      serverMuted: !!me?.serverMuted,
      noVoice: !!me?.noVoice,
    });
    state = out.state;
    if (out.cue) app.playCue(out.cue);
    v.transmitting = out.transmit;
    if (v.sendTrack.enabled !== out.transmit) v.sendTrack.enabled = out.transmit;
    if (out.speakingChanged) {
      v.speaking = out.speaking;
      app.sendQuietly({ type: 'speaking', speaking: out.speaking });
      emit('change');
      app.refresh();
    }
  }, METER_MS);
  v.meter = {
    stop() {
      clearInterval(timer);
      try {
        source?.disconnect();
      } catch {
        // already disconnected
      }
    },
  };
}

// ---- mute and deafen ----

export function toggleMute() {
  if (switches.deafened) {
    switches.deafened = false;
    switches.muted = false;
    app.playCue('undeafen');
  } else {
    switches.muted = !switches.muted;
    app.playCue(switches.muted ? 'mute' : 'unmute');
  }
  afterSwitch();
}

export function toggleDeafen() {
  switches.deafened = !switches.deafened;
  app.playCue(switches.deafened ? 'deafen' : 'undeafen');
  afterSwitch();
}

function afterSwitch() {
  applyGuard();
  applyGains();
  if (voice?.sessionId) app.sendQuietly({ type: 'voice_state', muted: switches.muted || switches.deafened, deafened: switches.deafened });
  emit('change');
  app.refresh();
}

// ---- connection quality ----

async function sampleStats(v) {
  if (voice !== v || !v.ready) return;
  try {
    const report = await v.pc.getStats();
    const byId = new Map();
    report.forEach((s) => byId.set(s.id, s));
    let bytesSent = 0;
    let rtt = null;
    let fractionLost = null;
    let pairId = '';
    for (const s of byId.values()) {
      if (s.type === 'outbound-rtp') bytesSent += s.bytesSent || 0;
      else if (s.type === 'remote-inbound-rtp') {
        if (typeof s.roundTripTime === 'number') rtt = s.roundTripTime;
        if (typeof s.fractionLost === 'number') fractionLost = s.fractionLost;
      } else if (s.type === 'transport' && s.selectedCandidatePairId) pairId = s.selectedCandidatePairId;
    }
    const pair = byId.get(pairId) || [...byId.values()].find((s) => s.type === 'candidate-pair' && s.nominated && s.state === 'succeeded');
    const local = pair && byId.get(pair.localCandidateId);
    const jitters = [];
    let lost = 0;
    let received = 0;
    for (const r of v.receivers.values()) {
      const rs = await r.pc.getStats().catch(() => null);
      rs?.forEach((s) => {
        if (s.type !== 'inbound-rtp') return;
        if (typeof s.jitter === 'number') jitters.push(s.jitter);
        lost += Math.max(0, s.packetsLost || 0);
        received += s.packetsReceived || 0;
      });
    }
    if (voice !== v) return;
    const sample = { at: performance.now(), bytesSent, rtt, fractionLost, jitters, lost, received };
    v.quality = qualityOf(v.lastSample, sample, app.conn.ping);
    v.lastSample = sample;
    if (local?.protocol) v.protocol = String(local.protocol).toUpperCase();
    app.refresh();
  } catch {
    // a closing connection has no statistics
  }
}

// ---- entry refusals and knocking ----

async function entryDialogs(room, error, outcome, password) {
  if (outcome === 'password') {
    const given = await askText(TEXTS.passwordTitle(room.name), {
      text: error.message.includes('Неверный') || password ? TEXTS.passwordWrong : TEXTS.passwordAsk,
      label: TEXTS.passwordLabel,
      type: 'password',
      maxLength: 64,
      ok: TEXTS.enter,
    });
    if (given) {
      joinVoice(room.id, given);
      return;
    }
    if (room.knock && (await confirmAction(TEXTS.askKnock, { text: room.name, ok: TEXTS.knockButton }))) knock(room);
    return;
  }
  if (outcome === 'knock') {
    if (await confirmAction(TEXTS.refusedTitle(room.name), { text: TEXTS.refusedKnock(error.message), ok: TEXTS.knockButton })) knock(room);
    return;
  }
  notifyError(error.message);
}

async function knock(room) {
  try {
    await app.conn.request({ type: 'knock', channelId: room.id });
    notify(TEXTS.knockSent(room.name), { kind: 'success' });
  } catch (e) {
    notifyError(e.message);
  }
}

/** Withdraws the own knock on a room. */
export async function cancelKnock(roomId) {
  try {
    await app.conn.request({ type: 'cancel_knock', channelId: roomId });
  } catch (e) {
    notifyError(e.message);
  }
}

function onKnockAnswer(msg) {
  const room = String(msg.channelName || channelById(app.server, msg.channelId)?.name || '');
  if (!msg.allowed) {
    notifyError(TEXTS.knockRefused(room));
    return;
  }
  app.playCue('self-join', { important: true });
  if (!voice && !joiningRoom) joinVoice(msg.channelId);
  else notify(TEXTS.knockAdmitted(room), { kind: 'success', action: () => joinVoice(msg.channelId) });
}

function onJoinRequest(msg) {
  const req = msg.request || {};
  app.playCue('message', { important: true });
  notify(TEXTS.joinRequest(String(req.name || ''), String(msg.channelName || '')), { kind: 'info', action: () => app.openJoinRequests?.(req.channelId) });
}

function onMoved(msg) {
  const by = String(msg.by || '');
  if (msg.channelId) {
    const room = channelById(app.server, msg.channelId);
    notify(TEXTS.movedTo(by, room?.name || ''), { kind: 'info' });
    app.select(msg.channelId);
    joinVoice(msg.channelId);
  } else {
    cancelRejoin();
    stopVoice(false);
    notify(TEXTS.movedOut(by), { kind: 'warning' });
  }
}

// ---- following the server ----

function onState() {
  const v = voice;
  if (v?.ready) {
    const me = app.me();
    // Taken out of voice by the server (the room was deleted, another window joined).
    if (me && me.voiceSession !== v.sessionId) {
      stopVoice(false);
    } else {
      applyGuard(v);
      applyBitrate(v);
      syncSubscriptions();
      peopleCues(v);
      applyGains();
    }
  }
  if (resumeRoom && !voice && !joiningRoom && app.connected) {
    const room = channelById(app.server, resumeRoom);
    resumeRoom = '';
    if (room?.kind === 'voice') joinVoice(room.id);
  }
}

/** "join" when someone came into the own room, else "leave" when someone went. */
function peopleCues(v) {
  const selfId = app.welcome?.selfId;
  const now = new Set(app.server.members.filter((m) => m.voiceChannel === v.channelId && m.id !== selfId).map((m) => m.id));
  const before = v.roomPeers;
  v.roomPeers = now;
  if (!before) return;
  if ([...now].some((id) => !before.has(id))) app.playCue('join');
  else if ([...before].some((id) => !now.has(id))) app.playCue('leave');
}

function onOffline() {
  // After a lost connection the room is joined again once connected.
  resumeRoom = app.conn.reconnectAt ? voice?.channelId || joiningRoom || rejoin.room || resumeRoom : '';
  cancelRejoin();
  if (voice) app.playCue('self-leave');
  stopVoice(false);
}

/**
 * The speaking light of a member: others light up when the server says they
 * speak and they are not muted; the own light follows the meter at once.
 */
export function speakingLight(m) {
  if (m.id === app.welcome?.selfId) return !!voice?.ready && voice.speaking && m.voiceChannel === voice.channelId;
  return !!m.speaking && !m.muted;
}

/** Wires the voice client into the application, once. */
export function mountVoice(a) {
  if (app) return;
  app = a;
  app.hooks.state.push(onState);
  app.hooks.offline.push(onOffline);
  for (const [type, fn] of [
    ['moved', onMoved],
    ['knock_answer', onKnockAnswer],
    ['join_request', onJoinRequest],
  ])
    (app.hooks[type] ??= []).push(fn);
  app.conn.on('connecting', ({ automatic }) => {
    if (!automatic) resumeRoom = '';
  });
  window.addEventListener('pagehide', () => stopVoice(false));
}

