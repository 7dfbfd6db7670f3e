// The desktop shell's tray and system-wide hotkeys. A plain browser has no
// bridge: every call here is then a no-op, and nothing is drawn.

export const TRAY_KINDS = /** @type {const} */ (['offline', 'idle', 'talk', 'muted', 'deafened']);

export const TEXTS = {
  hotkeysLocal: 'Не удалось включить горячие клавиши вне окна PELMAR: они работают, только когда окно активно.',
};

/**
 * @typedef {object} TrayFacts
 * @property {boolean} connected
 * @property {string} serverName
 * @property {boolean} muted
 * @property {boolean} deafened
 * @property {boolean} speaking
 * @property {string} room      the voice room's name, empty out of voice
 * @property {boolean} sharing  the own screen is shown
 */

/** @param {TrayFacts} f */
export function trayKind(f) {
  if (!f.connected) return 'offline';
  if (f.deafened) return 'deafened';
  if (f.muted) return 'muted';
  return f.speaking ? 'talk' : 'idle';
}

const TOOLTIP_STATE = { talk: 'говорите', muted: 'микрофон выключен', deafened: 'звук выключен' };

/** @param {TrayFacts} f */
export function trayState(f) {
  const kind = trayKind(f);
  let tooltip = 'PELMAR — ';
  if (kind === 'offline') tooltip += 'не подключено';
  else tooltip += TOOLTIP_STATE[kind] || f.serverName;
  if (f.connected && f.room) tooltip += ` · ${f.room}`;
  if (f.connected && f.sharing) tooltip += ' · вы показываете экран';
  return { kind, tooltip, muted: !!f.muted, deafened: !!f.deafened, sharing: !!f.sharing, inVoice: !!f.room };
}

/**
 * The bridge calls, guarded.
 * @param {any} bridge  window.pelmarDesktop, or null in a browser
 * @param {{warn: (text: string) => void, onHotkey: (id: string, down: boolean) => void, onCommand: (cmd: string) => void, drawIcons: () => Record<string, string>}} env
 */
export function createDesktop(bridge, env) {
  const tray = bridge?.tray;
  const keys = bridge?.hotkeys;
  let lastState = '';
  let configureSeq = 0;
  const desktop = {
    present: !!bridge,
    /** Whether the system-wide hook took bindings (then focus loss releases nothing). */
    hookActive: false,

    /** Hands the bindings to the system-wide hook; resolves with how many it took. */
    async configureHotkeys(bindings) {
      if (typeof keys?.configure !== 'function') return 0;
      const seq = ++configureSeq;
      let taken = 0;
      try {
        taken = Number(await keys.configure(bindings)) || 0;
      } catch {
        taken = 0;
      }
      if (seq !== configureSeq) return taken; // a newer list was handed over meanwhile
      desktop.hookActive = taken > 0;
      if (bindings.length && !taken) env.warn(TEXTS.hotkeysLocal);
      return taken;
    },

    /** @param {TrayFacts} facts */
    setState(facts) {
      if (typeof tray?.setState !== 'function') return;
      const state = trayState(facts);
      const key = JSON.stringify(state);
      if (key === lastState) return;
      lastState = key;
      tray.setState(state);
    },
  };
  if (!bridge) return desktop;
  if (typeof tray?.setIcons === 'function') tray.setIcons(env.drawIcons());
  if (typeof tray?.onCommand === 'function') tray.onCommand((cmd) => env.onCommand(String(cmd)));
  if (typeof keys?.onEvent === 'function') keys.onEvent((id, down) => env.onHotkey(String(id), !!down));
  return desktop;
}

/**
 * The five 32×32 tray icons as PNG data URLs.
 * @param {() => HTMLCanvasElement} makeCanvas
 */
export function drawTrayIcons(makeCanvas) {
  /** @type {Record<string, string>} */
  const icons = {};
  for (const kind of TRAY_KINDS) {
    const canvas = makeCanvas();
    canvas.width = 32;
    canvas.height = 32;
    const g = /** @type {CanvasRenderingContext2D} */ (canvas.getContext('2d'));
    DRAW[kind](g);
    icons[kind] = canvas.toDataURL('image/png');
  }
  return icons;
}

const disc = (g, r, color) => {
  g.beginPath();
  g.arc(16, 16, r, 0, Math.PI * 2);
  g.fillStyle = color;
  g.fill();
};

const strike = (g) => {
  g.strokeStyle = '#fff';
  g.lineWidth = 2.5;
  g.lineCap = 'round';
  g.beginPath();
  g.moveTo(8, 8);
  g.lineTo(24, 24);
  g.stroke();
};

const DRAW = {
  offline(g) {
    g.beginPath();
    g.arc(16, 16, 11, 0, Math.PI * 2);
    g.strokeStyle = '#8a8f98';
    g.lineWidth = 4;
    g.stroke();
  },
  idle(g) {
    disc(g, 13, '#1f5f3a');
    disc(g, 6, '#2e8b57');
  },
  talk(g) {
    disc(g, 15, 'rgba(67, 230, 120, 0.35)');
    disc(g, 11, '#36d46a');
    disc(g, 5, '#b8ffd0');
  },
  muted(g) {
    disc(g, 14, '#d33a3a');
    // microphone: a capsule, its holder and foot
    g.fillStyle = '#fff';
    g.beginPath();
    g.roundRect?.(13, 7, 6, 11, 3);
    g.fill();
    g.strokeStyle = '#fff';
    g.lineWidth = 1.8;
    g.beginPath();
    g.arc(16, 15, 6, 0, Math.PI);
    g.moveTo(16, 21);
    g.lineTo(16, 25);
    g.stroke();
    strike(g);
  },
  deafened(g) {
    disc(g, 14, '#a8336b');
    // speaker: a box and a cone
    g.fillStyle = '#fff';
    g.beginPath();
    g.moveTo(8, 13);
    g.lineTo(12, 13);
    g.lineTo(18, 8);
    g.lineTo(18, 24);
    g.lineTo(12, 19);
    g.lineTo(8, 19);
    g.closePath();
    g.fill();
    strike(g);
  },
};
