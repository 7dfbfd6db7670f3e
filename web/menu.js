// Context menus: a list of actions at the pointer, closed by a choice, a
// click elsewhere, Escape, scrolling or resizing.
import { $, h, icon } from './dom.js';

/**
 * @typedef {{label: string, icon?: string, action: () => void, danger?: boolean}} MenuItem
 */

let closeCurrent = null;

/**
 * @param {number} x
 * @param {number} y
 * @param {Array<MenuItem|null>} items  null draws a separator
 */
export function openMenu(x, y, items) {
  closeMenu();
  const menu = $('context-menu');
  const buttons = [];
  menu.replaceChildren(
    ...items.map((item) => {
      if (!item) return h('div', { class: 'menu-separator', attrs: { role: 'separator' } });
      const b = h(
        'button',
        {
          class: `menu-item${item.danger ? ' menu-item-danger' : ''}`,
          type: 'button',
          attrs: { role: 'menuitem' },
          on: {
            click: () => {
              closeMenu();
              item.action();
            },
          },
        },
        item.icon ? icon(item.icon, 'icon-small') : null,
        h('span', { text: item.label }),
      );
      buttons.push(b);
      return b;
    }),
  );
  menu.hidden = false;
  const r = menu.getBoundingClientRect();
  const left = Math.max(4, Math.min(x, window.innerWidth - r.width - 4));
  const top = Math.max(4, Math.min(y, window.innerHeight - r.height - 4));
  menu.style.left = `${left}px`;
  menu.style.top = `${top}px`;
  const onDown = (ev) => {
    if (!menu.contains(ev.target)) closeMenu();
  };
  const onKey = (ev) => {
    if (ev.key === 'Escape') closeMenu();
    if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
      ev.preventDefault();
      const i = buttons.indexOf(/** @type {any} */ (document.activeElement));
      const next = ev.key === 'ArrowDown' ? i + 1 : i - 1;
      buttons[(next + buttons.length) % buttons.length]?.focus();
    }
  };
  const onAway = () => closeMenu();
  setTimeout(() => {
    document.addEventListener('pointerdown', onDown, true);
    document.addEventListener('keydown', onKey, true);
    window.addEventListener('blur', onAway);
    window.addEventListener('resize', onAway);
    document.addEventListener('scroll', onAway, true);
  });
  closeCurrent = () => {
    document.removeEventListener('pointerdown', onDown, true);
    document.removeEventListener('keydown', onKey, true);
    window.removeEventListener('blur', onAway);
    window.removeEventListener('resize', onAway);
    document.removeEventListener('scroll', onAway, true);
    menu.hidden = true;
    menu.replaceChildren();
  };
  buttons[0]?.focus({ preventScroll: true });
}

export function closeMenu() {
  const c = closeCurrent;
  closeCurrent = null;
  c?.();
}
