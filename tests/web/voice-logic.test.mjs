import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  deviceChoices,
  diffSubscriptions,
  entryOutcome,
  fallsBackToDefault,
  gradeQuality,
  levelOf,
  memberMark,
  meterTick,
  micErrorText,
  newMeterState,
  qualityOf,
  qualityText,
  receiverFailed,
  retryAfterFailure,
  revivedReceivers,
  roomBitrate,
  senderDetached,
  vadDbText,
  VOICE_RETRY,
  voiceGain,
} from '../../web/voice-logic.js';

/** A block of 1024 samples of a sine wave whose RMS is `db` dBFS. */
const sineAt = (db) => {
  const amp = Math.SQRT2 * 10 ** (db / 20);
  return Float32Array.from({ length: 1024 }, (_, i) => amp * Math.sin((2 * Math.PI * 440 * i) / 48000));
};

test('the level maps -60..0 dBFS onto 0..1, and the threshold reads in decibels', () => {
  for (const [samples, level] of [
    [new Float32Array(1024), 0],
    [sineAt(-70), 0],
    [sineAt(-30), 0.5],
    [Float32Array.from({ length: 1024 }, (_, i) => (i % 2 ? 1 : -1)), 1],
  ])
    assert.ok(Math.abs(levelOf(samples) - level) < 0.01, `${level}`);
  for (const [vad, text] of [
    [42, '−35 дБ'],
    [0, '−60 дБ'],
    [100, '0 дБ'],
    [50, '−30 дБ'],
  ])
    assert.equal(vadDbText(vad), text);
});

const base = {
  level: 0,
  mode: 'vad',
  vad: 42,
  pttDelay: 200,
  pttHeld: false,
  pttReleasedAt: 0,
  ptmHeld: false,
  muted: false,
  deafened: false,
  serverMuted: false,
  noVoice: false,
};

/** Runs the meter over [time, changes] steps; returns each tick's result. */
function run(steps, start = {}) {
  let state = newMeterState();
  let input = { ...base, ...start };
  return steps.map(([now, change]) => {
    input = { ...input, ...change, now };
    const out = meterTick(state, input);
    state = out.state;
    return out;
  });
}

const level = (db) => (db + 60) / 60;

test('voice activation opens at the threshold and closes 350 ms after the voice falls below it', () => {
  const out = run([
    [0, { level: level(-30) }],
    [40, { level: level(-35) }], // -35 dBFS is under the -34.8 of vad 42
    [349, {}],
    [350, {}],
  ]);
  assert.deepEqual(
    out.map((o) => [o.transmit, o.speaking]),
    [
      [true, true],
      [true, true],
      [true, true],
      [false, false],
    ],
  );
  assert.deepEqual(
    out.map((o) => o.speakingChanged),
    [true, false, false, true],
  );
  // Exactly at the threshold counts as loud.
  assert.equal(run([[0, { level: 0.42 }]])[0].transmit, true);
});

test('push-to-talk transmits while held and for the delay after release, with its cues', () => {
  const out = run(
    [
      [0, {}],
      [40, { pttHeld: true }],
      [1000, { pttHeld: false, pttReleasedAt: 1000 }],
      [1199, {}],
      [1200, {}],
    ],
    { mode: 'ptt' },
  );
  assert.deepEqual(
    out.map((o) => [o.transmit, o.cue]),
    [
      [false, ''],
      [true, 'ptt-on'],
      [true, ''],
      [true, ''],
      [false, 'ptt-off'],
    ],
  );
  // Muted: no cue, nothing sent.
  const muted = run([[0, { pttHeld: true }]], { mode: 'ptt', muted: true });
  assert.deepEqual([muted[0].transmit, muted[0].cue], [false, '']);
});

test('every silencing switch stops transmission on the next tick and ends the speaking report', () => {
  for (const change of [{ muted: true }, { deafened: true }, { ptmHeld: true }, { serverMuted: true }, { noVoice: true }]) {
    const [first, second] = run([[0, {}], [40, change]], { level: level(-20) });
    assert.equal(first.speaking, true);
    assert.deepEqual([second.transmit, second.speaking, second.speakingChanged], [false, false, true], JSON.stringify(change));
  }
  // Open microphone: always transmitting, speaking only when voiced.
  const open = run([[0, {}], [40, { level: level(-20) }]], { mode: 'open' });
  assert.deepEqual(open.map((o) => [o.transmit, o.speaking]), [[true, false], [true, true]]);
  assert.equal(senderDetached({ muted: false, deafened: false, serverMuted: false, noVoice: false }), false);
  for (const k of ['muted', 'deafened', 'serverMuted', 'noVoice']) assert.equal(senderDetached({ [k]: true }), true, k);
});

test('subscriptions: one per other member of the room, renewed when their voice session changes', () => {
  const receivers = new Map([
    ['b', { session: 's-b' }],
    ['c', { session: 's-c1' }],
    ['gone', { session: 's-g' }],
    ['moved', { session: 's-m' }],
  ]);
  const members = [
    { id: 'me', voiceChannel: 'r1', voiceSession: 's-me' },
    { id: 'b', voiceChannel: 'r1', voiceSession: 's-b' },
    { id: 'c', voiceChannel: 'r1', voiceSession: 's-c2' }, // rejoined
    { id: 'd', voiceChannel: 'r1', voiceSession: 's-d' }, // new
    { id: 'moved', voiceChannel: 'r2', voiceSession: 's-m' },
    { id: 'idle', voiceChannel: '', voiceSession: '' },
  ];
  const { drop, add } = diffSubscriptions(receivers, members, 'me', 'r1');
  assert.deepEqual(drop.sort(), ['c', 'gone', 'moved']);
  assert.deepEqual(add.map((m) => m.id).sort(), ['c', 'd']);
  // Out of voice: everything goes.
  assert.deepEqual(diffSubscriptions(receivers, members, 'me', '').add, []);
  assert.equal(diffSubscriptions(receivers, members, 'me', '').drop.length, 4);
});

test('a failed connection is tried again after 1, 2, 4, 8, 8 s, then given up on', () => {
  for (const [failures, want] of [
    [1, { retryInMs: 1000 }],
    [2, { retryInMs: 2000 }],
    [3, { retryInMs: 4000 }],
    [4, { retryInMs: 8000 }],
    [5, { retryInMs: 8000 }],
    [6, { giveUp: true }],
    [60, { giveUp: true }],
    [0, { giveUp: true }],
    [NaN, { giveUp: true }],
  ])
    assert.deepEqual(retryAfterFailure(failures), want, `${failures}`);
  // The whole cycle stays bounded: under half a minute of waiting, five offers.
  let waited = 0;
  let offers = 0;
  for (let n = 1; 'retryInMs' in retryAfterFailure(n); n++, offers++) waited += retryAfterFailure(n).retryInMs;
  assert.equal(offers, VOICE_RETRY.tries);
  assert.ok(waited < 30000, `${waited}`);
});

test('a receiving connection has failed when the browser says so, when it was closed, or when it never came up in time', () => {
  const late = VOICE_RETRY.connectMs + 1;
  for (const [r, failed] of [
    [{ state: 'failed', connectedOnce: true, ageMs: 10 }, true],
    [{ state: 'closed', connectedOnce: true, ageMs: 10 }, true],
    [{ state: 'closed', connectedOnce: false, ageMs: 0 }, true],
    [{ state: 'new', connectedOnce: false, ageMs: 1000 }, false],
    [{ state: 'connecting', connectedOnce: false, ageMs: late }, true],
    [{ state: 'new', connectedOnce: false, ageMs: late }, true],
    [{ state: 'connected', connectedOnce: true, ageMs: late }, false],
    // Up once and briefly away: the browser's own recovery gets its chance.
    [{ state: 'disconnected', connectedOnce: true, ageMs: late }, false],
  ])
    assert.equal(receiverFailed(r), failed, JSON.stringify(r));
});

test('a member given up on is tried again when their state changes, not before, and not in another voice session', () => {
  const a = { id: 'a', voiceSession: 'va', muted: false, speaking: false };
  const b = { id: 'b', voiceSession: 'vb', muted: true };
  const receivers = new Map([
    ['a', { session: 'va', restingOn: memberMark(a) }],
    ['b', { session: 'vb', restingOn: memberMark(b) }],
    ['c', { session: 'vc', restingOn: null }], // still trying
    ['d', { session: 'vd', restingOn: '000000' }], // gone: the state drops it
  ]);
  assert.deepEqual(revivedReceivers(receivers, [a, b, { id: 'c', voiceSession: 'vc', muted: true }]), []);
  for (const [members, want] of [
    [[{ ...a, speaking: true }, b], ['a']],
    [[a, { ...b, muted: false }], ['b']],
    [[a, { ...b, screen: 's1' }], ['b']],
    [[{ ...a, voiceSession: 'va2', speaking: true }, b], []],
    [[{ ...a, hand: true }, { ...b, deafened: true }], ['a', 'b']],
  ])
    assert.deepEqual(revivedReceivers(receivers, members), want, JSON.stringify(members));
});

test('a voice plays at the person\'s volume, silent when deafened or muted locally', () => {
  for (const [input, gain] of [
    [{ volume: 100 }, 1],
    [{ volume: 0 }, 0],
    [{ volume: 200 }, 2],
    [{ volume: 350 }, 2],
    [{ volume: 150, deafened: true }, 0],
    [{ volume: 150, localMuted: true }, 0],
    [{}, 1],
  ])
    assert.equal(voiceGain(input), gain, JSON.stringify(input));
});

test('connection quality: figures from two samples, graded by delay, loss and jitter', () => {
  const prev = { at: 0, bytesSent: 0, rtt: null, fractionLost: null, jitters: [], lost: 0, received: 0 };
  const cur = { at: 2000, bytesSent: 12000, rtt: 0.04, fractionLost: 0, jitters: [0.01, 0.03], lost: 3, received: 97 };
  assert.deepEqual(qualityOf(prev, cur, 70), { level: 'ok', delay: 40, loss: 3, kbps: 48, jitter: 20 });
  // No round-trip time yet: the WebSocket ping stands in; the sender's loss counts when larger.
  const q = qualityOf(null, { ...cur, rtt: null, fractionLost: 0.06 }, 70);
  assert.deepEqual([q.delay, q.loss, q.level, q.kbps], [70, 6, 'bad', 0]);
  for (const [figures, grade] of [
    [{ delay: 20, loss: 0, jitter: 5 }, 'good'],
    [{ delay: 151, loss: 0, jitter: 0 }, 'ok'],
    [{ delay: 20, loss: 1.6, jitter: 0 }, 'ok'],
    [{ delay: 20, loss: 0, jitter: 41 }, 'ok'],
    [{ delay: 301, loss: 0, jitter: 0 }, 'bad'],
    [{ delay: 20, loss: 5.1, jitter: 0 }, 'bad'],
    [{ delay: null, loss: 0, jitter: 0 }, 'good'],
  ])
    assert.equal(gradeQuality(figures), grade, JSON.stringify(figures));
  assert.equal(qualityText({ delay: 40, loss: 0.5 }), '40 мс');
  assert.equal(qualityText({ delay: 40, loss: 3 }), '40 мс · потери 3%');
});

test('microphone errors: the texts, and which ones fall back to the default device', () => {
  const err = (name, message = '') => Object.assign(new Error(message), { name });
  for (const [e, text, fallBack] of [
    [err('NotAllowedError'), 'Доступ к микрофону запрещён. Разрешите его в настройках Windows.', false],
    [err('NotFoundError'), 'Микрофон не найден. Подключите его и повторите.', true],
    [err('OverconstrainedError'), 'Микрофон не найден. Подключите его и повторите.', true],
    [err('NotReadableError'), 'Микрофон занят другой программой или недоступен.', false],
    [err('TypeError', 'плохо'), 'плохо', false],
    [err('TypeError'), 'Не удалось открыть микрофон', false],
  ]) {
    assert.equal(micErrorText(e), text, e.name);
    assert.equal(fallsBackToDefault(e), fallBack, e.name);
  }
});

test('a refused room entry asks for the password, offers knocking, or shows the text', () => {
  for (const [error, outcome] of [
    [{ code: 'password', knock: true }, 'password'],
    [{ code: 'password', knock: false }, 'password'],
    [{ code: 'full', knock: true }, 'knock'],
    [{ code: 'no_access', knock: true }, 'knock'],
    [{ code: 'full', knock: false }, 'text'],
    [{ code: '' }, null],
    [{ code: 'something_else', knock: true }, null],
  ])
    assert.equal(entryOutcome(error), outcome, JSON.stringify(error));
  assert.equal(roomBitrate({ bitrate: 96 }), 96000);
  assert.equal(roomBitrate({}), 48000);
  assert.equal(roomBitrate(undefined), 48000);
});

test('device lists: the default first, aliases left out, unnamed devices named, a gone device shown as the default', () => {
  const devices = [
    { kind: 'audioinput', deviceId: 'default', label: 'Default' },
    { kind: 'audioinput', deviceId: 'communications', label: 'Comms' },
    { kind: 'audioinput', deviceId: 'm1', label: 'USB' },
    { kind: 'audioinput', deviceId: 'm2', label: '' },
    { kind: 'audiooutput', deviceId: 's1', label: 'Колонки' },
    { kind: 'videoinput', deviceId: 'c1', label: 'Камера' },
  ];
  const inputs = deviceChoices(devices, 'audioinput', 'm2');
  assert.deepEqual(inputs.options, [
    { id: '', label: 'Как в системе' },
    { id: 'm1', label: 'USB' },
    { id: 'm2', label: 'Устройство без названия' },
  ]);
  assert.equal(inputs.selected, 'm2');
  assert.equal(deviceChoices(devices, 'audioinput', 'unplugged').selected, '');
  assert.deepEqual(deviceChoices(devices, 'audiooutput', '').options.map((o) => o.id), ['', 's1']);
});
