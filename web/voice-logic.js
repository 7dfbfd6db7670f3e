// The decisions of the voice client that need no browser: the level meter
// and when to transmit, which receiving connections to make, drop or try
// again, how loud each person plays, connection quality, the microphone's
// error texts and the room-entry refusals. voice.js applies them; the tests
// call them.

export const METER_MS = 40;
export const VOICED_HOLD_MS = 350;
export const STATS_MS = 2000;
export const GATHER_LIMIT_MS = 14000;
export const DEFAULT_BITRATE_KBPS = 48;

export const TEXTS = {
  micDenied: 'Доступ к микрофону запрещён. Разрешите его в настройках Windows.',
  micMissing: 'Микрофон не найден. Подключите его и повторите.',
  micBusy: 'Микрофон занят другой программой или недоступен.',
  micFailed: 'Не удалось открыть микрофон',
  lossTail: (loss) => ` · потери ${loss}%`,
  delay: (ms) => `${ms} мс`,
};

/**
 * The level of a block of time-domain samples: RMS in dBFS mapped so that
 * -60 dBFS and below is 0 and full scale is 1.
 * @param {ArrayLike<number>} samples  -1..1
 */
export function levelOf(samples) {
  let sum = 0;
  for (let i = 0; i < samples.length; i++) sum += samples[i] * samples[i];
  const rms = samples.length ? Math.sqrt(sum / samples.length) : 0;
  return levelFromDb(rms > 0 ? 20 * Math.log10(rms) : -Infinity);
}

export function levelFromDb(db) {
  return Math.min(1, Math.max(0, (db + 60) / 60));
}

/** The voice-activation threshold as the settings show it: "−35 дБ" for 42. */
export function vadDbText(vad) {
  const db = Math.round(vad * 0.6 - 60);
  return `${db < 0 ? '−' : ''}${Math.abs(db)} дБ`;
}

/**
 * @typedef {object} MeterInput
 * @property {number} now           ms
 * @property {number} level         0..1
 * @property {'vad'|'ptt'|'open'} mode
 * @property {number} vad           threshold, 0..100
 * @property {number} pttDelay      ms of transmission after the key is released
 * @property {boolean} pttHeld
 * @property {number} pttReleasedAt ms, 0 when never
 * @property {boolean} ptmHeld
 * @property {boolean} muted
 * @property {boolean} deafened
 * @property {boolean} serverMuted
 * @property {boolean} noVoice
 *
 * @typedef {{lastLoud: number, ptt: boolean, speaking: boolean}} MeterState
 */

export function newMeterState() {
  return { lastLoud: -Infinity, ptt: false, speaking: false };
}

/**
 * One tick of the meter. Returns the new state and what changed: whether to
 * transmit, whether the speaking report changed, and the push-to-talk cue
 * to play ('ptt-on', 'ptt-off' or '').
 * @param {MeterState} state
 * @param {MeterInput} x
 */
export function meterTick(state, x) {
  const lastLoud = x.level * 100 >= x.vad ? x.now : state.lastLoud;
  const voiced = x.now - lastLoud < VOICED_HOLD_MS;
  const ptt = x.pttHeld || (x.pttReleasedAt > 0 && x.now - x.pttReleasedAt < x.pttDelay);
  const open = x.mode === 'ptt' ? ptt : x.mode === 'open' ? true : voiced;
  const silent = x.muted || x.deafened || x.ptmHeld || x.serverMuted || x.noVoice;
  const transmit = open && !silent;
  const speaking = transmit && (x.mode !== 'open' || voiced);
  let cue = '';
  if (x.mode === 'ptt' && ptt !== state.ptt && !x.muted && !x.deafened) cue = ptt ? 'ptt-on' : 'ptt-off';
  return {
    state: { lastLoud, ptt, speaking },
    transmit,
    speaking,
    speakingChanged: speaking !== state.speaking,
    cue,
  };
}

/** Whether the sender must carry nothing at all (no packets, not even silence). */
export function senderDetached({ muted, deafened, serverMuted, noVoice }) {
  return !!(muted || deafened || serverMuted || noVoice);
}

/**
 * Which receiving connections to drop and which members to subscribe to:
 * one connection per other member of the room, made anew when that member's
 * voice session changes.
 * @param {Map<string, {session: string}>} receivers  by member connection id
 * @param {Array<{id: string, voiceChannel: string, voiceSession: string}>} members
 * @param {string} selfId
 * @param {string} room
 * @returns {{drop: string[], add: Array<{id: string, voiceSession: string}>}}
 */
export function diffSubscriptions(receivers, members, selfId, room) {
  const peers = new Map();
  if (room) for (const m of members) if (m.id !== selfId && m.voiceChannel === room) peers.set(m.id, m);
  const drop = [];
  for (const [id, r] of receivers) {
    const m = peers.get(id);
    if (!m || m.voiceSession !== r.session) drop.push(id);
  }
  const add = [...peers.values()].filter((m) => !receivers.has(m.id) || drop.includes(m.id));
  return { drop, add };
}

/**
 * How a failed voice connection is made again: after `firstMs`, then twice
 * as long each time up to `capMs`, `tries` times in all (for a receiving
 * connection, per voice session of its member; it then rests until that
 * member's state changes). A receiving connection that is not up
 * `connectMs` after it was made counts as failed (its offer alone may take
 * up to the gathering limit).
 */
export const VOICE_RETRY = { firstMs: 1000, capMs: 8000, tries: 5, connectMs: GATHER_LIMIT_MS + 10000 };

/**
 * What follows the failure of a voice connection (a receiving one, or the
 * publisher, which is made anew by joining again).
 * @param {number} failures  failures in a row for this voice session of the member, this one included
 * @returns {{retryInMs: number} | {giveUp: true}}
 */
export function retryAfterFailure(failures, policy = VOICE_RETRY) {
  if (!(failures >= 1) || failures > policy.tries) return { giveUp: true };
  return { retryInMs: Math.min(policy.capMs, policy.firstMs * 2 ** (failures - 1)) };
}

/**
 * Whether a receiving connection has failed: the browser says so, it was
 * closed under us, or it never came up within the deadline.
 * @param {{state: string, connectedOnce: boolean, ageMs: number}} r
 */
export function receiverFailed({ state, connectedOnce, ageMs }, policy = VOICE_RETRY) {
  if (state === 'failed' || state === 'closed') return true;
  return !connectedOnce && state !== 'connected' && ageMs > policy.connectMs;
}

/**
 * What of a member a listener that gave up on them watches: when any of it
 * changes, their voice is tried again.
 * @param {{muted?: boolean, deafened?: boolean, speaking?: boolean, serverMuted?: boolean, noVoice?: boolean, screen?: string, hand?: boolean}} m
 */
export function memberMark(m) {
  return [m.muted, m.deafened, m.speaking, m.serverMuted, m.noVoice, m.hand].map((x) => (x ? 1 : 0)).join('') + (m.screen || '');
}

/**
 * The receivers that gave up and whose member has changed since: they are
 * tried again.
 * @param {Map<string, {session: string, restingOn?: string|null}>} receivers  by member connection id
 * @param {Array<{id: string, voiceSession: string}>} members
 * @returns {string[]}
 */
export function revivedReceivers(receivers, members) {
  const byId = new Map(members.map((m) => [m.id, m]));
  const out = [];
  for (const [id, r] of receivers) {
    if (r.restingOn == null) continue;
    const m = byId.get(id);
    if (m && m.voiceSession === r.session && memberMark(m) !== r.restingOn) out.push(id);
  }
  return out;
}

/**
 * The gain of a person's voice: silent when deafened or muted locally, else
 * the chosen volume (0..200 percent).
 */
export function voiceGain({ deafened, localMuted, volume }) {
  if (deafened || localMuted) return 0;
  const v = Number.isFinite(volume) ? volume : 100;
  return Math.min(200, Math.max(0, v)) / 100;
}

/**
 * The figures of one statistics sample.
 * @typedef {object} StatsSample
 * @property {number} at               ms
 * @property {number} bytesSent
 * @property {number|null} rtt         seconds, null before the first report
 * @property {number|null} fractionLost 0..1 from the remote report
 * @property {number[]} jitters        seconds, one per receiving track
 * @property {number} lost             packets lost, summed over receivers
 * @property {number} received         packets received, summed over receivers
 *
 * @typedef {object} Quality
 * @property {'good'|'ok'|'bad'} level
 * @property {number|null} delay       ms
 * @property {number} loss             percent
 * @property {number} kbps
 * @property {number} jitter           ms
 */

/**
 * Quality from two samples (the previous may be null) and the WebSocket
 * ping, used as the delay when no round-trip time is known yet.
 * @param {StatsSample|null} prev
 * @param {StatsSample} cur
 * @param {number|null} ping
 * @returns {Quality}
 */
export function qualityOf(prev, cur, ping) {
  const seconds = prev ? (cur.at - prev.at) / 1000 : 0;
  const kbps = prev && seconds > 0 ? Math.max(0, Math.round(((cur.bytesSent - prev.bytesSent) * 8) / seconds / 1000)) : 0;
  const sendLoss = cur.fractionLost != null ? cur.fractionLost * 100 : 0;
  const lost = prev ? Math.max(0, cur.lost - prev.lost) : 0;
  const received = prev ? Math.max(0, cur.received - prev.received) : 0;
  const recvLoss = lost + received > 0 ? (lost / (lost + received)) * 100 : 0;
  const jitter = cur.jitters.length ? (cur.jitters.reduce((a, b) => a + b, 0) / cur.jitters.length) * 1000 : 0;
  const delay = cur.rtt != null ? Math.round(cur.rtt * 1000) : ping;
  const loss = Math.round(Math.max(sendLoss, recvLoss) * 10) / 10;
  return { level: gradeQuality({ delay, loss, jitter }), delay, loss, kbps, jitter: Math.round(jitter) };
}

/** "bad" above 300 ms or 5 % loss, "ok" above 150 ms, 1.5 % or 40 ms jitter. */
export function gradeQuality({ delay, loss, jitter }) {
  const d = delay ?? 0;
  if (d > 300 || loss > 5) return 'bad';
  if (d > 150 || loss > 1.5 || jitter > 40) return 'ok';
  return 'good';
}

/** The strip's text: the delay, and the loss above half a percent. */
export function qualityText(q) {
  if (!q) return '';
  const delay = q.delay != null ? TEXTS.delay(q.delay) : '';
  return delay + (q.loss > 0.5 ? TEXTS.lossTail(q.loss) : '');
}

/** Whether opening a chosen input device should be retried with the default one. */
export function fallsBackToDefault(error) {
  return ['NotFoundError', 'OverconstrainedError', 'DevicesNotFoundError', 'ConstraintNotSatisfiedError'].includes(error?.name);
}

/** The text shown when the microphone cannot be opened. */
export function micErrorText(error) {
  switch (error?.name) {
    case 'NotAllowedError':
    case 'PermissionDeniedError':
    case 'SecurityError':
      return TEXTS.micDenied;
    case 'NotFoundError':
    case 'DevicesNotFoundError':
    case 'OverconstrainedError':
      return TEXTS.micMissing;
    case 'NotReadableError':
    case 'TrackStartError':
    case 'AbortError':
      return TEXTS.micBusy;
    default:
      return (error && error.message) || TEXTS.micFailed;
  }
}

/**
 * What a refused room entry leads to: 'password' (ask for it), 'knock'
 * (offer to knock), or 'text' (show the refusal). Errors without an entry
 * code are not refusals: null.
 * @param {{code?: string, knock?: boolean}} error
 */
export function entryOutcome(error) {
  if (!error?.code || !['no_access', 'password', 'full'].includes(error.code)) return null;
  if (error.code === 'password') return 'password';
  return error.knock ? 'knock' : 'text';
}

/** The maximum bitrate of the sender for a room, in bit/s. */
export function roomBitrate(room) {
  const kbps = room && Number.isFinite(room.bitrate) && room.bitrate > 0 ? room.bitrate : DEFAULT_BITRATE_KBPS;
  return kbps * 1000;
}

/**
 * The choices of a device list: "Как в системе" (the default, an empty id)
 * and the devices of that kind except the browser's "default" and
 * "communications" aliases; a saved device that is gone shows as the default.
 * @param {Array<{kind: string, deviceId: string, label: string}>} devices
 * @param {'audioinput'|'audiooutput'} kind
 * @param {string} saved
 */
export function deviceChoices(devices, kind, saved) {
  const options = [{ id: '', label: 'Как в системе' }];
  for (const d of devices) {
    if (d.kind !== kind || !d.deviceId || d.deviceId === 'default' || d.deviceId === 'communications') continue;
    options.push({ id: d.deviceId, label: d.label || 'Устройство без названия' });
  }
  return { options, selected: options.some((o) => o.id === saved) ? saved : '' };
}
