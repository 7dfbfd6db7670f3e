// Rows of the servers window's lists: a favourite with its live status, and
// an entry of the public list.
import { avatar, h, iconButton } from './dom.js';
import { favoriteTitle, hostOf, TEXTS as FAV_TEXTS } from './favorites.js';

const TEXTS = {
  removeTitle: 'Убрать из избранного',
  edit: 'Изменить',
  addFavorite: 'В избранное',
};

const str = (v) => (typeof v === 'string' ? v : '');

/**
 * @param {import('./favorites.js').Favorite} f
 * @param {{chosen: boolean, onChoose: () => void, onConnect: () => void, onEdit: () => void, onRemove: () => void}} on
 */
export function favoriteRow(f, { chosen, onChoose, onConnect, onEdit, onRemove }) {
  const title = favoriteTitle(f);
  return h(
    'li',
    {
      class: `server-row${chosen ? ' server-row-chosen' : ''}`,
      tabIndex: 0,
      dataset: { origin: f.origin },
      on: {
        click: onChoose,
        dblclick: onConnect,
        keydown: (ev) => {
          if (ev.key === 'Enter' && ev.target === ev.currentTarget) onConnect();
        },
      },
    },
    avatar(title, f.origin, 'avatar-server'),
    h('div', { class: 'server-row-text' }, h('div', { class: 'server-row-title', text: title }), h('div', { class: 'server-row-sub', text: hostOf(f.origin) })),
    h('span', { class: `server-row-status${f.status === FAV_TEXTS.noAnswer ? ' server-row-status-down' : ''}`, text: f.status || '' }),
    iconButton('edit', TEXTS.edit, (ev) => {
      ev.stopPropagation();
      onEdit();
    }, 'icon-button-small'),
    iconButton('trash', TEXTS.removeTitle, (ev) => {
      ev.stopPropagation();
      onRemove();
    }, 'icon-button-small icon-button-danger'),
  );
}

/**
 * @param {any} s  an entry of the public list, as it came
 * @param {{onPick: () => void, onConnect: () => void, onFavorite: () => void}} on
 */
export function directoryRow(s, { onPick, onConnect, onFavorite }) {
  const pic = str(s.avatar).startsWith('https://')
    ? h('img', { class: 'avatar avatar-server', src: s.avatar, alt: '', referrerPolicy: 'no-referrer', loading: 'lazy' })
    : avatar(str(s.name) || '?', str(s.address), 'avatar-server');
  return h(
    'li',
    { class: 'server-row', tabIndex: 0, on: { click: onPick, dblclick: onConnect } },
    pic,
    h('div', { class: 'server-row-text' }, h('div', { class: 'server-row-title', text: str(s.name) }), h('div', { class: 'server-row-sub', text: str(s.description) || str(s.address) })),
    h('span', { class: 'server-row-status', text: `${Number(s.users) || 0}/${Number(s.maxUsers) || 0}` }),
    iconButton('star', TEXTS.addFavorite, (ev) => {
      ev.stopPropagation();
      onFavorite();
    }, 'icon-button-small'),
  );
}
