// The page's one audio context: voices and sound cues play through it, and
// its output follows the chosen speaker. Sound cues need it long before the
// voice client loads, so it lives apart from it.

/** @type {AudioContext|null} */
let playback = null;
let chosenDevice = () => '';

/** Where the chosen speaker's id is read from (the settings). */
export function setOutputSource(deviceId) {
  chosenDevice = deviceId;
}

/** The page's audio context; made (or woken) inside a click so that it may play. */
export function audioOutput() {
  if (!playback || playback.state === 'closed') {
    playback = new AudioContext({ latencyHint: 'interactive' });
    applyOutputDevice();
  }
  if (playback.state === 'suspended') playback.resume().catch(() => {});
  return playback;
}

/** The chosen speaker, or the default one when it cannot be set. */
export function applyOutputDevice() {
  const ctx = /** @type {any} */ (playback);
  if (!ctx || typeof ctx.setSinkId !== 'function') return;
  ctx.setSinkId(chosenDevice() || '').catch(() => ctx.setSinkId('').catch(() => {}));
}
