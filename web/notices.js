// Small notices at the top right of the page and the system notifications.
import { $, h, icon } from './dom.js';

const LIFETIME = { error: 9000, warning: 7000, success: 4500, info: 4500 };
const ICONS = { error: 'alert', warning: 'alert', success: 'check', info: 'chat' };

/**
 * The notices live in the top layer, raised again with each new notice, so
 * that they show above a modal window (an error of the settings window would
 * otherwise sit under its dimmed backdrop). While a modal window is open
 * they move into it: the rest of the page is inert then, and so would they be.
 */
function raise(box) {
  if (typeof box.showPopover !== 'function') return;
  const modal = [...document.querySelectorAll('dialog[open]')].filter((d) => d.matches(':modal')).at(-1);
  const home = modal || document.body;
  if (box.matches(':popover-open')) box.hidePopover();
  if (box.parentElement !== home) home.appendChild(box);
  if (box.children.length) box.showPopover();
}

function settle(box) {
  if (!box.children.length && typeof box.hidePopover === 'function' && box.matches(':popover-open')) box.hidePopover();
}

// A closing window hands its notices back to the page (or the window below).
document.addEventListener(
  'close',
  (ev) => {
    const box = $('notices');
    if (box && ev.target instanceof HTMLDialogElement && ev.target.contains(box)) raise(box);
  },
  true,
);

/**
 * Shows a notice; a click closes it and runs its action.
 * @param {string} text
 * @param {{kind?: 'error'|'warning'|'success'|'info', action?: () => void}} [options]
 */
export function notify(text, { kind = 'info', action } = {}) {
  const box = $('notices');
  const el = h('div', { class: `notice notice-${kind}`, attrs: { role: kind === 'error' ? 'alert' : 'status' } }, icon(ICONS[kind]), h('span', { class: 'notice-text', text }));
  const close = () => {
    el.classList.add('notice-leaving');
    setTimeout(() => {
      el.remove();
      settle(box);
    }, 180);
  };
  el.addEventListener('click', () => {
    close();
    action?.();
  });
  box.appendChild(el);
  while (box.children.length > 4) box.firstElementChild.remove();
  raise(box);
  setTimeout(close, LIFETIME[kind] ?? 4500);
  return el;
}

export const notifyError = (text) => notify(text, { kind: 'error' });

/**
 * A silent system notification, cut to 180 characters and tagged by
 * conversation; nothing when the page may not show them.
 * @param {{title: string, body: string, tag: string, onClick?: () => void}} n
 */
export function systemNotify({ title, body, tag, onClick }) {
  if (typeof Notification === 'undefined' || Notification.permission !== 'granted') return;
  try {
    const cut = [...body].length > 180 ? [...body].slice(0, 179).join('') + '…' : body;
    const note = new Notification(title, { body: cut, tag, silent: true, icon: 'favicon.svg' });
    note.onclick = () => {
      window.focus();
      window.pelmarDesktop?.window?.show?.();
      onClick?.();
      note.close();
    };
  } catch {
    // notifications unavailable here
  }
}
