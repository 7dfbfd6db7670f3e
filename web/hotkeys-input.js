// The window's keys and mouse buttons 3 to 5 for the bindings, and the
// capture of a new combination for the settings window.
import { Capture, mouseCode } from './hotkeys.js';

const NOT_TEXT = new Set(['checkbox', 'radio', 'range', 'button', 'submit', 'reset', 'color', 'file', 'image']);

/** Whether typing into this element makes characters. */
export function isTextField(el) {
  if (!(el instanceof Element)) return false;
  if (/** @type {HTMLElement} */ (el).isContentEditable || el instanceof HTMLTextAreaElement) return true;
  return el instanceof HTMLInputElement && !NOT_TEXT.has(el.type);
}

const withCode = (ev, code) => ({ code, key: '', ctrlKey: ev.ctrlKey, shiftKey: ev.shiftKey, altKey: ev.altKey, metaKey: ev.metaKey, repeat: false });

/**
 * @param {import('./hotkeys.js').HotkeyRouter} router
 * @param {{hookActive: () => boolean}} env  whether the system-wide hook holds the bindings
 */
export function mountHotkeyInput(router, { hookActive }) {
  /** @type {{capture: Capture, done: (r: {cancel?: boolean, combo?: object}) => void}|null} */
  let capturing = null;

  function captured(ev, result) {
    ev.preventDefault();
    ev.stopPropagation();
    if (!result || !capturing) return;
    const { done } = capturing;
    capturing = null;
    done(result);
  }

  // Capture phase: a binding is seen before any other handler of the page.
  window.addEventListener(
    'keydown',
    (ev) => {
      if (capturing) return captured(ev, capturing.capture.keyDown(ev));
      if (router.keyDown(ev, { inText: isTextField(ev.target) })) ev.preventDefault();
    },
    true,
  );
  window.addEventListener(
    'keyup',
    (ev) => {
      if (capturing) return captured(ev, capturing.capture.keyUp(ev));
      router.keyUp(ev);
    },
    true,
  );
  window.addEventListener(
    'mousedown',
    (ev) => {
      const code = mouseCode(ev.button);
      if (!code) return;
      if (capturing) return captured(ev, capturing.capture.mouseDown(ev));
      if (router.keyDown(withCode(ev, code), { inText: isTextField(ev.target) })) ev.preventDefault();
    },
    true,
  );
  // The back and forward buttons navigate on release: a bound one must not.
  const bound = (code) => router.bindings().some((b) => b.code === code);
  window.addEventListener(
    'mouseup',
    (ev) => {
      const code = mouseCode(ev.button);
      if (!code) return;
      router.keyUp({ code });
      if (bound(code)) ev.preventDefault();
    },
    true,
  );
  window.addEventListener('auxclick', (ev) => bound(mouseCode(ev.button)) && ev.preventDefault(), true);
  window.addEventListener('blur', () => {
    if (!hookActive()) router.releaseAll();
  });

  return {
    /**
     * Takes the next combination for a binding: `done` gets {combo} or
     * {cancel}. Returns a function that stops waiting.
     */
    capture(done) {
      router.releaseAll();
      const mine = { capture: new Capture(), done };
      capturing = mine;
      return () => {
        if (capturing === mine) capturing = null;
      };
    },
  };
}
