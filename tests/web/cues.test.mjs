import assert from 'node:assert/strict';
import { test } from 'node:test';

import { createCues, cueAllowed, scheduleCue } from '../../web/cues.js';
import { defaultSettings } from '../../web/settings.js';

test('the sound settings decide which cues play', () => {
  const on = defaultSettings().sounds; // message off by default
  const rows = [
    // name, sounds, important, plays
    ['mute', on, false, true],
    ['message', on, false, false],
    ['message', on, true, true],
    ['ptt-on', { ...on, ptt: false }, false, false],
    ['join', { ...on, people: false }, false, false],
    ['self-join', { ...on, self: false }, true, true],
    ['connected', { ...on, enabled: false }, true, false],
    ['connected', { ...on, volume: 0 }, false, false],
    ['no-such-cue', on, true, false],
  ];
  for (const [name, sounds, important, plays] of rows) assert.equal(cueAllowed(name, sounds, { important }), plays, `${name} ${JSON.stringify(sounds)}`);
});

// An audio context that records what is scheduled on it.
function recordingContext() {
  const notes = [];
  const param = () => {
    const events = [];
    return {
      events,
      set value(v) {
        events.push(['value', v]);
      },
      setValueAtTime: (v, t) => events.push(['set', v, t]),
      linearRampToValueAtTime: (v, t) => events.push(['linear', v, t]),
      exponentialRampToValueAtTime: (v, t) => events.push(['exp', v, t]),
    };
  };
  return {
    notes,
    state: 'running',
    currentTime: 2,
    destination: {},
    createOscillator() {
      const o = { type: '', frequency: param(), connect: () => {}, start: (t) => (o.startAt = t), stop: (t) => (o.stopAt = t) };
      notes.push(o);
      return o;
    },
    createGain() {
      const g = { gain: param(), connect: () => {} };
      notes.at(-1).gain = g;
      return g;
    },
  };
}

test('a cue is sine notes that start 10 ms on, rise to a quarter of the volume in 8 ms and follow at 0.8 of their length', () => {
  const ctx = recordingContext();
  scheduleCue(/** @type {any} */ (ctx), 'self-join', 80);
  assert.deepEqual(
    ctx.notes.map((n) => [n.type, n.frequency.events[0][1]]),
    [['sine', 440], ['sine', 554], ['sine', 659]],
  );
  const near = (a, b) => Math.abs(a - b) < 1e-9;
  ctx.notes.forEach((n, i) => {
    const at = 2.01 + i * 0.8 * 0.09;
    assert.ok(near(n.startAt, at), `note ${i} starts at ${n.startAt}`);
    const [set, rise, fall] = n.gain.gain.events;
    assert.deepEqual([set[0], set[1]], ['set', 0]);
    assert.equal(rise[0], 'linear');
    assert.ok(near(rise[1], 0.2) && near(rise[2], at + 0.008));
    assert.equal(fall[0], 'exp');
    assert.ok(near(fall[2], at + 0.09));
  });
});

test('the player reads the settings at each call and stays silent without a context', () => {
  const ctx = recordingContext();
  const sounds = { ...defaultSettings().sounds };
  let context = null;
  const play = createCues({ sounds: () => sounds, context: () => context });
  play('mute');
  context = ctx;
  play('message');
  play('message', { important: true });
  sounds.mute = false;
  play('unmute');
  assert.equal(ctx.notes.length, 2);
});
