// Sound cues: short sine tones made with Web Audio (no sound files), gated
// by the sound settings. The audio context is passed in, so the choice of
// cue and the shape of its notes run without a browser.

/** name → settings group, notes in Hz, note length in ms */
export const CUES = {
  mute: { group: 'mute', notes: [660, 440], ms: 90 },
  unmute: { group: 'mute', notes: [440, 660], ms: 90 },
  deafen: { group: 'mute', notes: [520, 330, 260], ms: 90 },
  undeafen: { group: 'mute', notes: [260, 330, 520], ms: 90 },
  'ptt-on': { group: 'ptt', notes: [880], ms: 45 },
  'ptt-off': { group: 'ptt', notes: [620], ms: 45 },
  join: { group: 'people', notes: [523, 784], ms: 90 },
  leave: { group: 'people', notes: [784, 523], ms: 90 },
  'self-join': { group: 'self', notes: [440, 554, 659], ms: 90 },
  'self-leave': { group: 'self', notes: [659, 554, 440], ms: 90 },
  message: { group: 'message', notes: [988, 1319], ms: 70 },
  connected: { group: 'server', notes: [392, 523, 784], ms: 80 },
  disconnected: { group: 'server', notes: [784, 523, 330], ms: 120 },
};

/**
 * Whether a cue plays: sounds are enabled and its group is on. An important
 * cue (knocking, being admitted, direct messages) ignores the group switch.
 * @param {string} name
 * @param {{enabled?: boolean, volume?: number} & Record<string, any>} sounds
 */
export function cueAllowed(name, sounds, { important = false } = {}) {
  const cue = CUES[name];
  if (!cue || !sounds?.enabled || !(Number(sounds.volume) > 0)) return false;
  return important || !!sounds[cue.group];
}

const START_S = 0.01; // a note starts 10 ms after the call
const RISE_S = 0.008;
const FLOOR = 0.0001; // exponential ramps cannot reach zero

/**
 * Schedules a cue's notes on an audio context: each rises to
 * 0.25 × volume / 100 in 8 ms and falls exponentially over its length;
 * notes follow each other at 0.8 × the length.
 * @param {BaseAudioContext} ctx
 * @param {string} name
 * @param {number} volume 0..100
 */
export function scheduleCue(ctx, name, volume) {
  const cue = CUES[name];
  if (!cue) return;
  const len = cue.ms / 1000;
  const peak = (0.25 * volume) / 100;
  const t0 = ctx.currentTime + START_S;
  cue.notes.forEach((hz, i) => {
    const at = t0 + i * 0.8 * len;
    const osc = ctx.createOscillator();
    osc.type = 'sine';
    osc.frequency.value = hz;
    const gain = ctx.createGain();
    gain.gain.setValueAtTime(0, at);
    gain.gain.linearRampToValueAtTime(peak, at + RISE_S);
    gain.gain.exponentialRampToValueAtTime(FLOOR, at + len);
    osc.connect(gain);
    gain.connect(ctx.destination);
    osc.start(at);
    osc.stop(at + len + 0.02);
  });
}

/**
 * The page's cue player.
 * @param {{sounds: () => any, context: () => BaseAudioContext|null}} env
 */
export function createCues({ sounds, context }) {
  return (name, opts = {}) => {
    const s = sounds();
    if (!cueAllowed(name, s, opts)) return;
    const ctx = context();
    if (!ctx) return;
    // A context made before any click starts suspended; cues are best effort.
    if (ctx.state === 'suspended') /** @type {AudioContext} */ (ctx).resume?.().catch(() => {});
    scheduleCue(ctx, name, Number(s.volume));
  };
}
