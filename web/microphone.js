// Opening the microphone: capture constraints from the settings, the chosen
// device with a fall-back to the default, and the neural noise suppressor
// (RNNoise or GTCRN audio worklets) between the device and what is sent.
import { fallsBackToDefault } from './voice-logic.js';

export const TEXTS = {
  suppressorFailed: 'Нейросетевое шумоподавление не запустилось — работает без него',
};

const VENDOR = new URL('./vendor/noise-suppressor/', import.meta.url);

/** The capture constraints for the settings; `deviceId` exact when given. */
export function micConstraints(settings, deviceId = '') {
  /** @type {MediaTrackConstraints} */
  const audio = {
    channelCount: 1,
    echoCancellation: !!settings.echo,
    noiseSuppression: settings.noise === 'browser',
    autoGainControl: !!settings.agc,
  };
  if (deviceId) audio.deviceId = { exact: deviceId };
  return { audio, video: false };
}

async function captureRaw(settings) {
  const md = navigator.mediaDevices;
  if (settings.inputId) {
    try {
      return await md.getUserMedia(micConstraints(settings, settings.inputId));
    } catch (e) {
      if (!fallsBackToDefault(e)) throw e;
    }
  }
  return md.getUserMedia(micConstraints(settings));
}

// Each model is fetched once per page and kept; the module likewise.
const models = new Map();
let library = null;

function loadModel(kind) {
  if (!models.has(kind)) {
    const p = (async () => {
      const lib = await suppressorLibrary();
      return kind === 'gtcrn'
        ? lib.loadGtcrn({ url: new URL('gtcrn.wasm', VENDOR).href })
        : lib.loadRnnoise({ url: new URL('rnnoise.wasm', VENDOR).href, simdUrl: new URL('rnnoise_simd.wasm', VENDOR).href });
    })();
    // A failed fetch may succeed next time.
    p.catch(() => models.delete(kind));
    models.set(kind, p);
  }
  return models.get(kind);
}

function suppressorLibrary() {
  library ??= import(new URL('index.js', VENDOR).href).catch((e) => {
    library = null;
    throw e;
  });
  return library;
}

/**
 * Routes the raw stream through the suppressor of that kind; returns the
 * cleaned one-channel stream and how to stop it all.
 */
async function suppress(raw, kind) {
  const ctx = new AudioContext({ sampleRate: 48000, latencyHint: 'interactive' });
  try {
    const [lib, wasmBinary] = await Promise.all([suppressorLibrary(), loadModel(kind), ctx.audioWorklet.addModule(new URL(`${kind}/workletProcessor.js`, VENDOR).href)]);
    const Node = kind === 'gtcrn' ? lib.GtcrnWorkletNode : lib.RnnoiseWorkletNode;
    const node = new Node(ctx, { maxChannels: 1, wasmBinary });
    const source = ctx.createMediaStreamSource(raw);
    const dest = ctx.createMediaStreamDestination();
    dest.channelCount = 1;
    source.connect(node);
    node.connect(dest);
    ctx.resume().catch(() => {});
    return {
      stream: dest.stream,
      stop() {
        try {
          source.disconnect();
          node.disconnect();
          node.destroy?.();
        } catch {
          // already torn down
        }
        ctx.close().catch(() => {});
      },
    };
  } catch (e) {
    ctx.close().catch(() => {});
    throw e;
  }
}

/**
 * @typedef {object} Microphone
 * @property {MediaStream} stream   what is used and sent
 * @property {MediaStream} raw      the device's own stream
 * @property {boolean} cleaned      the neural suppressor runs
 * @property {() => void} close
 */

/**
 * Opens the microphone with the settings. Capture errors are thrown (see
 * micErrorText); a suppressor that fails only warns through `onWarning`.
 * @returns {Promise<Microphone>}
 */
export async function openMicrophone(settings, { onWarning = (_text) => {} } = {}) {
  const raw = await captureRaw(settings);
  const stopRaw = () => raw.getTracks().forEach((t) => t.stop());
  let cleaner = null;
  if (settings.noise === 'rnnoise' || settings.noise === 'gtcrn') {
    try {
      cleaner = await suppress(raw, settings.noise);
    } catch (e) {
      console.warn(`noise suppressor: ${e?.message || e}`);
      onWarning(TEXTS.suppressorFailed);
    }
  }
  return {
    stream: cleaner ? cleaner.stream : raw,
    raw,
    cleaned: !!cleaner,
    close() {
      cleaner?.stop();
      if (cleaner) cleaner.stream.getTracks().forEach((t) => t.stop());
      stopRaw();
    },
  };
}
