// A member's card, opened by a click on a name: the picture in its colour,
// the names, the role, the short key fingerprint, and a warning when the
// name looks like another online name.
import { h, icon, roleColored } from './dom.js';
import { personAvatar } from './pictures.js';
import { shortFingerprint } from './identity.js';

const TEXTS = {
  fingerprint: 'Отпечаток ключа',
  fingerprintNote: 'Одинаковые имена бывают у разных людей; отпечаток ключа у каждого свой.',
  lookAlike: (names) => `Имя похоже на ${names.map((n) => `«${n}»`).join(', ')}: буквы выглядят одинаково, но это другой человек.`,
  realName: (name) => `Имя: ${name}`,
  owner: 'Владелец сервера',
  directMessage: 'Написать лично',
  actions: 'Действия',
};

let card = null;

/**
 * Opens the card of a member (or of an author who left, by uid and name) at
 * a point; a click elsewhere or Escape closes it.
 * @param {import('./app.js').App} app
 * @param {{uid: string, name: string, alias?: string, roleName?: string, roleColor?: string, owner?: boolean}} person
 * @param {number} x
 * @param {number} y
 */
export function openMemberCard(app, person, x, y) {
  card?.remove();
  const shown = app.shownName(person);
  const alike = app.lookAlikeNames().get(person.uid);
  card = h(
    'div',
    { class: 'member-card', attrs: { popover: 'auto', role: 'dialog', 'aria-label': shown }, dataset: { uid: person.uid } },
    h(
      'div',
      { class: 'member-card-head' },
      personAvatar(app, shown, person.uid, 'avatar-large'),
      h(
        'div',
        { class: 'member-card-names' },
        roleColored(h('div', { class: 'member-card-name', text: shown }), person.roleColor),
        shown !== person.name ? h('div', { class: 'member-card-sub', text: TEXTS.realName(person.name) }) : null,
        person.owner || person.roleName ? h('div', { class: 'member-card-sub', text: person.owner ? TEXTS.owner : person.roleName }) : null,
      ),
    ),
    alike ? h('p', { class: 'member-card-warning' }, icon('alert', 'icon-small'), h('span', { text: TEXTS.lookAlike(alike) })) : null,
    h('div', { class: 'member-card-label', text: TEXTS.fingerprint }),
    h('code', { class: 'member-card-fingerprint', text: shortFingerprint(person.uid) }),
    h('p', { class: 'member-card-note', text: TEXTS.fingerprintNote }),
    // A direct conversation is one click away; everything else is in the member's menu.
    app.openDirect && person.uid && person.uid !== app.uid
      ? h('button', { class: 'button button-small member-card-dm', type: 'button', text: TEXTS.directMessage, on: { click: () => (card?.hidePopover(), app.openDirect(person)) } })
      : null,
    app.openUserMenu
      ? h('button', {
          class: 'button button-small member-card-actions',
          type: 'button',
          text: TEXTS.actions,
          on: {
            click: (ev) => {
              // The menu opens on the page, below the card's top layer: the card goes first.
              card?.hidePopover();
              app.openUserMenu(person, ev.clientX, ev.clientY);
            },
          },
        })
      : null,
  );
  document.body.appendChild(card);
  const el = card;
  el.addEventListener('toggle', (ev) => /** @type {any} */ (ev).newState === 'closed' && el.remove());
  el.showPopover();
  // Placed at the point, kept inside the window.
  const r = el.getBoundingClientRect();
  el.style.left = `${Math.max(8, Math.min(x, window.innerWidth - r.width - 8))}px`;
  el.style.top = `${Math.max(8, Math.min(y, window.innerHeight - r.height - 8))}px`;
}

/** A small mark beside a name that looks like another online name. */
export function lookAlikeMark(app, uid) {
  const alike = app.lookAlikeNames().get(uid);
  if (!alike) return null;
  const text = TEXTS.lookAlike(alike);
  return h('span', { class: 'lookalike-mark', title: text, attrs: { role: 'img', 'aria-label': text } }, icon('alert', 'icon-small'));
}
