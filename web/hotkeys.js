// Key and mouse bindings without the DOM: which binding an event matches,
// which bindings are held, and capturing a new combination. The window's
// input layer (hotkeys-input.js) feeds events in; tests feed plain objects.

/**
 * @typedef {object} Binding
 * @property {string} id       "h-" and 8 characters of a random UUID
 * @property {string} action   one of ACTIONS
 * @property {string} code     a keyboard event code, or "Mouse3".."Mouse5"
 * @property {boolean} [ctrl]
 * @property {boolean} [shift]
 * @property {boolean} [alt]
 * @property {boolean} [meta]
 *
 * @typedef {object} KeyInput  the fields of a keyboard or mouse event that matter
 * @property {string} code
 * @property {string} [key]
 * @property {boolean} [ctrlKey]
 * @property {boolean} [shiftKey]
 * @property {boolean} [altKey]
 * @property {boolean} [metaKey]
 * @property {boolean} [repeat]
 */

/** The actions in the order the settings list them; `hold` ones act while held. */
export const ACTIONS = [
  { action: 'ptt', label: 'Push-to-talk (удерживать)', hold: true },
  { action: 'mute', label: 'Включить / выключить микрофон', hold: false },
  { action: 'deafen', label: 'Включить / выключить звук', hold: false },
  { action: 'ptm', label: 'Удерживать — микрофон выключен', hold: true },
  { action: 'screen', label: 'Показать экран / остановить', hold: false },
  { action: 'leave', label: 'Выйти из голосового канала', hold: false },
  { action: 'music', label: 'Музыка: играть / пауза', hold: false },
];

const HOLD = new Set(ACTIONS.filter((a) => a.hold).map((a) => a.action));
export const isHoldAction = (action) => HOLD.has(action);
export const actionLabel = (action) => ACTIONS.find((a) => a.action === action)?.label || action;

const FLAGS = /** @type {const} */ (['ctrl', 'shift', 'alt', 'meta']);

/** The modifier flag that a key code is itself, if any. */
const OWN_FLAG = {
  ControlLeft: 'ctrl',
  ControlRight: 'ctrl',
  ShiftLeft: 'shift',
  ShiftRight: 'shift',
  AltLeft: 'alt',
  AltRight: 'alt',
  MetaLeft: 'meta',
  MetaRight: 'meta',
  OSLeft: 'meta',
  OSRight: 'meta',
};
export const isModifierCode = (code) => code in OWN_FLAG;

/** MouseEvent.button of the middle, back and forward buttons → binding code. */
const MOUSE = { 1: 'Mouse3', 3: 'Mouse4', 4: 'Mouse5' };
export const mouseCode = (button) => MOUSE[button] || '';

/** A fresh binding id. */
export function newBindingId(uuid = () => crypto.randomUUID()) {
  return `h-${uuid().replace(/-/g, '').slice(0, 8)}`;
}

/**
 * Whether a binding matches an event: the same code, and every modifier flag
 * equal to the event's except the one the bound key itself is (holding
 * Right Ctrl sets ctrlKey).
 * @param {Binding} b
 * @param {KeyInput} ev
 */
export function matches(b, ev) {
  if (!b.code || b.code !== ev.code) return false;
  const own = OWN_FLAG[b.code];
  return FLAGS.every((f) => f === own || !!b[f] === !!ev[`${f}Key`]);
}

/** A binding without Ctrl, Alt or Meta: typing in a text field must win over it. */
const isPlain = (b) => !b.ctrl && !b.alt && !b.meta;
/** Whether the key types a character (its key value is one character). */
const typesCharacter = (ev) => typeof ev.key === 'string' && [...ev.key].length === 1;

/**
 * The held bindings and what presses and releases do. `onPress(action)` runs
 * for actions that act at once; `onHold(action, held)` when a hold action
 * becomes held or released (released: no binding of it held any more).
 */
export class HotkeyRouter {
  /**
   * @param {{bindings: () => Binding[], onPress: (action: string) => void, onHold?: (action: string, held: boolean) => void, now?: () => number}} opts
   */
  constructor({ bindings, onPress, onHold = () => {}, now = () => Date.now() }) {
    this.bindings = bindings;
    this.onPress = onPress;
    this.onHold = onHold;
    this.now = now;
    /** @type {Map<string, Binding>} binding id → binding, while held */
    this.down = new Map();
    /** action → when its last held binding was released */
    this.releases = new Map();
  }

  /** Whether some binding of this action is held. */
  held(action) {
    for (const b of this.down.values()) if (b.action === action) return true;
    return false;
  }

  /** When the last binding of a hold action was released (0: never). */
  releasedAt(action) {
    return this.releases.get(action) || 0;
  }

  /**
   * A key or mouse button went down. Returns whether the page should prevent
   * its default action.
   * @param {KeyInput} ev
   * @param {{inText?: boolean}} [where]
   */
  keyDown(ev, { inText = false } = {}) {
    const hit = this.bindings().filter((b) => matches(b, ev) && !(inText && isPlain(b) && typesCharacter(ev)));
    if (!ev.repeat) for (const b of hit) this.press(b);
    return hit.length > 0 && !inText;
  }

  /** A key or mouse button went up: every held binding on that code is released. */
  keyUp(ev) {
    for (const b of [...this.down.values()]) if (b.code === ev.code) this.release(b.id);
  }

  /** An event of the system-wide hook: a binding by id went down or up. */
  hookEvent(id, isDown) {
    if (!isDown) return this.release(id);
    const b = this.bindings().find((x) => x.id === id);
    if (b) this.press(b);
  }

  /** Releases every held binding (the window lost focus). */
  releaseAll() {
    for (const id of [...this.down.keys()]) this.release(id);
  }

  press(b) {
    if (this.down.has(b.id)) return; // a held binding fires once
    this.down.set(b.id, b);
    if (isHoldAction(b.action)) {
      if (this.countHeld(b.action) === 1) this.onHold(b.action, true);
    } else {
      this.onPress(b.action);
    }
  }

  release(id) {
    const b = this.down.get(id);
    if (!b) return;
    this.down.delete(id);
    if (isHoldAction(b.action) && !this.held(b.action)) {
      this.releases.set(b.action, this.now());
      this.onHold(b.action, false);
    }
  }

  countHeld(action) {
    let n = 0;
    for (const b of this.down.values()) if (b.action === action) n++;
    return n;
  }
}

/**
 * Capturing a new combination. Feed it key-down, key-up and mouse-down
 * events; each returns null while waiting, {cancel: true} for Escape, or
 * {combo} with the code and modifier flags of the new binding. A modifier
 * alone counts when it is released without another key.
 */
export class Capture {
  constructor() {
    this.pendingModifier = '';
  }

  /** @param {KeyInput} ev */
  keyDown(ev) {
    if (ev.repeat) return null;
    if (ev.code === 'Escape') return { cancel: true };
    if (isModifierCode(ev.code)) {
      this.pendingModifier = ev.code;
      return null;
    }
    return { combo: comboOf(ev) };
  }

  /** @param {KeyInput} ev */
  keyUp(ev) {
    if (!this.pendingModifier || ev.code !== this.pendingModifier) return null;
    return { combo: comboOf(ev) };
  }

  /** @param {{button: number} & Omit<KeyInput, 'code'>} ev */
  mouseDown(ev) {
    const code = mouseCode(ev.button);
    return code ? { combo: comboOf({ ...ev, code }) } : null;
  }
}

/** The code and flags of an event, without the flag the key itself is. */
function comboOf(ev) {
  const own = OWN_FLAG[ev.code];
  const combo = { code: ev.code, ctrl: false, shift: false, alt: false, meta: false };
  for (const f of FLAGS) combo[f] = f !== own && !!ev[`${f}Key`];
  return combo;
}

const KEY_NAMES = {
  ControlLeft: 'Левый Ctrl',
  ControlRight: 'Правый Ctrl',
  ShiftLeft: 'Левый Shift',
  ShiftRight: 'Правый Shift',
  AltLeft: 'Левый Alt',
  AltRight: 'Правый Alt',
  MetaLeft: 'Левый Win',
  MetaRight: 'Правый Win',
  Mouse3: 'Средняя кнопка мыши',
  Mouse4: 'Кнопка мыши «назад»',
  Mouse5: 'Кнопка мыши «вперёд»',
  Space: 'Пробел',
  Backquote: '`',
};

/** How a binding's combination reads: "Ctrl + Shift + K". */
export function comboLabel(b) {
  if (!b.code) return 'не назначено';
  const parts = [];
  if (b.ctrl) parts.push('Ctrl');
  if (b.shift) parts.push('Shift');
  if (b.alt) parts.push('Alt');
  if (b.meta) parts.push('Win');
  parts.push(KEY_NAMES[b.code] || b.code.replace(/^Key|^Digit/, '').replace(/^Numpad/, 'Num '));
  return parts.join(' + ');
}

/** The bindings the system-wide hook gets: those that have a code. */
export function hookBindings(bindings) {
  return bindings
    .filter((b) => b && b.code)
    .map((b) => ({ id: b.id, action: b.action, code: b.code, ctrl: !!b.ctrl, shift: !!b.shift, alt: !!b.alt, meta: !!b.meta }));
}
