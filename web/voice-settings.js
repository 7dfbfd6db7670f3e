// The voice tab of the settings window: transmission mode, threshold and
// push-to-talk tail, input and output devices, echo, noise and gain
// settings, and the microphone test with its level (outside voice only).
import { $, h } from './dom.js';
import { openMicrophone } from './microphone.js';
import { notify } from './notices.js';
import { deviceChoices, levelOf, micErrorText, vadDbText } from './voice-logic.js';
import { applyOutputDevice, currentVoice, joiningVoiceRoom, onVoiceEvent, restartMicrophone } from './voice.js';

const TEXTS = {
  mode: 'Передача голоса',
  modes: { vad: 'По голосу', ptt: 'Push-to-talk', open: 'Всегда' },
  threshold: 'Порог включения',
  pttDelay: (ms) => `Задержка отпускания: ${ms} мс`,
  input: 'Микрофон',
  output: 'Динамики',
  echo: 'Подавление эха',
  agc: 'Автоматическая громкость',
  noise: 'Шумоподавление',
  noises: { rnnoise: 'RNNoise (нейросеть)', gtcrn: 'GTCRN (нейросеть)', browser: 'Браузерное', off: 'Выключено' },
  testCleaned: 'проверка: после шумоподавления',
  testRaw: 'проверка микрофона',
  inVoice: 'Уровень в голосовом канале',
};

const TEST_MS = 50;

/** @param {import('./app.js').App} app */
export function mountVoiceSettings(app) {
  const panel = $('voice-settings');
  let shown = false;
  let test = null; // {mic, timer, ctx}
  let testRun = 0;

  const mode = h(
    'div',
    { class: 'segmented', attrs: { role: 'radiogroup', 'aria-label': TEXTS.mode } },
    Object.entries(TEXTS.modes).map(([value, label]) => h('button', { type: 'button', dataset: { value }, text: label, on: { click: () => save({ mode: value }) } })),
  );
  const vad = h('input', { type: 'range', min: '0', max: '100', step: '1', id: 'voice-vad' });
  vad.addEventListener('input', () => save({ vad: Number(vad.value) }));
  const vadText = h('span', { class: 'field-label' });
  const pttDelay = h('input', { type: 'range', min: '0', max: '1000', step: '50', id: 'voice-ptt-delay' });
  pttDelay.addEventListener('input', () => save({ pttDelay: Number(pttDelay.value) }));
  const pttText = h('span', { class: 'field-label' });
  const input = h('select', { id: 'voice-input' });
  const output = h('select', { id: 'voice-output' });
  const canChooseOutput = typeof (/** @type {any} */ (AudioContext.prototype).setSinkId) === 'function';
  input.addEventListener('change', () => save({ inputId: input.value }, true));
  output.addEventListener('change', () => {
    save({ outputId: output.value });
    applyOutputDevice();
  });
  const noise = h('select', { id: 'voice-noise' }, Object.entries(TEXTS.noises).map(([value, label]) => h('option', { value, text: label })));
  noise.addEventListener('change', () => save({ noise: noise.value }, true));
  const toggle = (key, label) => {
    const box = h('input', { type: 'checkbox', id: `voice-${key}` });
    box.addEventListener('change', () => save({ [key]: box.checked }, true));
    return { box, row: h('label', { class: 'switch' }, box, h('span', { class: 'switch-track' }), label) };
  };
  const echo = toggle('echo', TEXTS.echo);
  const agc = toggle('agc', TEXTS.agc);
  const fill = h('div', { class: 'meter-fill' });
  const mark = h('div', { class: 'meter-threshold' });
  const note = h('div', { class: 'meter-note', id: 'voice-test-note' });
  const field = (label, control) => h('label', { class: 'field field-grow' }, typeof label === 'string' ? h('span', { class: 'field-label', text: label }) : label, control);

  panel.replaceChildren(
    h('h3', { class: 'panel-title', text: TEXTS.mode }),
    mode,
    field(vadText, vad),
    h('div', { class: 'meter', id: 'voice-meter' }, fill, mark),
    note,
    field(pttText, pttDelay),
    h('div', { class: 'field-row' }, field(TEXTS.input, input), field(TEXTS.output, output)),
    field(TEXTS.noise, noise),
    echo.row,
    agc.row,
  );

  /** Saves settings; a change of the capture restarts the test or the voice microphone. */
  function save(patch, capture = false) {
    app.saveSettings(patch);
    draw();
    if (!capture) return;
    if (currentVoice()) restartMicrophone();
    else if (shown) startTest();
  }

  async function refreshDevices() {
    let devices = [];
    try {
      devices = await navigator.mediaDevices.enumerateDevices();
    } catch {
      devices = [];
    }
    for (const [select, kind, key] of [
      [input, 'audioinput', 'inputId'],
      [output, 'audiooutput', 'outputId'],
    ]) {
      const { options, selected } = deviceChoices(devices, /** @type {any} */ (kind), app.settings[key]);
      select.replaceChildren(...options.map((o) => h('option', { value: o.id, text: o.label })));
      select.value = selected;
    }
    output.disabled = !canChooseOutput;
  }

  function draw() {
    const s = app.settings;
    for (const b of mode.querySelectorAll('button')) {
      const on = b.dataset.value === s.mode;
      b.classList.toggle('segmented-on', on);
      b.setAttribute('role', 'radio');
      b.setAttribute('aria-checked', String(on));
    }
    vad.value = String(s.vad);
    vadText.textContent = `${TEXTS.threshold}: ${vadDbText(s.vad)}`;
    mark.style.left = `${s.vad}%`;
    pttDelay.value = String(s.pttDelay);
    pttText.textContent = TEXTS.pttDelay(s.pttDelay);
    noise.value = s.noise;
    echo.box.checked = !!s.echo;
    agc.box.checked = !!s.agc;
  }

  function drawLevel(level) {
    fill.style.width = `${Math.round(level * 100)}%`;
  }

  async function startTest() {
    stopTest();
    const run = ++testRun;
    note.textContent = '';
    let mic;
    try {
      mic = await openMicrophone(app.settings, { onWarning: (text) => notify(text, { kind: 'warning' }) });
    } catch (e) {
      if (run === testRun) note.textContent = micErrorText(e);
      return;
    }
    if (run !== testRun || !shown || currentVoice()) {
      mic.close();
      return;
    }
    note.textContent = app.settings.noise === 'rnnoise' || app.settings.noise === 'gtcrn' ? TEXTS.testCleaned : TEXTS.testRaw;
    const ctx = new AudioContext();
    const source = ctx.createMediaStreamSource(mic.stream);
    const analyser = ctx.createAnalyser();
    analyser.fftSize = 1024;
    source.connect(analyser);
    const samples = new Float32Array(1024);
    const timer = setInterval(() => {
      analyser.getFloatTimeDomainData(samples);
      drawLevel(levelOf(samples));
    }, TEST_MS);
    test = { mic, timer, ctx };
  }

  function stopTest() {
    testRun++;
    if (!test) return;
    clearInterval(test.timer);
    test.ctx.close().catch(() => {});
    test.mic.close();
    test = null;
    drawLevel(0);
  }

  // In voice the bar shows the meter's own level instead.
  let voiceLevelTimer = null;
  function followVoice() {
    clearInterval(voiceLevelTimer);
    voiceLevelTimer = null;
    if (!shown || !currentVoice()) return;
    note.textContent = TEXTS.inVoice;
    voiceLevelTimer = setInterval(() => drawLevel(currentVoice()?.level || 0), TEST_MS);
  }

  onVoiceEvent((kind) => {
    if (kind === 'joining') stopTest();
    if (kind === 'ready' || kind === 'stopped') followVoice();
    // Out of voice with the window open: the test runs again.
    if (kind === 'stopped') queueMicrotask(() => shown && !currentVoice() && !joiningVoiceRoom() && startTest());
  });
  navigator.mediaDevices?.addEventListener?.('devicechange', () => shown && refreshDevices());

  return {
    async show() {
      if (shown) return;
      shown = true;
      draw();
      if (currentVoice()) followVoice();
      else await startTest();
      // Labels are given once the microphone was allowed.
      await refreshDevices();
    },
    hide() {
      shown = false;
      stopTest();
      followVoice();
    },
  };
}
