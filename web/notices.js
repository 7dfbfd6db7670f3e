// Small notices at the bottom of the page and the system notifications.
import { $, h, icon } from './dom.js';

const LIFETIME = { error: 9000, warning: 7000, success: 4500, info: 4500 };
const ICONS = { error: 'alert', warning: 'alert', success: 'check', info: 'chat' };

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
    setTimeout(() => el.remove(), 180);
  };
  el.addEventListener('click', () => {
    close();
    action?.();
  });
  box.appendChild(el);
  while (box.children.length > 5) box.firstElementChild.remove();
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
