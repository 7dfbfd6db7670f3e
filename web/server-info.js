// The server's card, opened from the server header: banner, picture, name,
// address, how many are online, the description, and for those who manage
// the server a way into the administration (app.openAdmin, provided by the
// administration screens).
import { closeDialog, openDialog } from './dialogs.js';
import { avatar, h, iconButton } from './dom.js';
import { renderMarkdown } from './markdown.js';

const TEXTS = {
  title: 'О сервере',
  close: 'Закрыть',
  online: (n) => `${n} в сети`,
  noDescription: 'Администратор пока не написал описание.',
  admin: 'Администрирование',
};

/** The address of a server picture of a version; '' when there is none. */
export function serverPictureURL(kind, version) {
  return version ? `/server/${kind}?v=${encodeURIComponent(version)}` : '';
}

/**
 * What the card says about the server: the description, else the welcome
 * text, else a note that there is none.
 * @param {{description?: string, welcome?: string}} server
 */
export function aboutText(server) {
  return (server.description || '').trim() || (server.welcome || '').trim() || TEXTS.noDescription;
}

/** @param {import('./app.js').App} app */
export function mountServerInfo(app) {
  const body = h('div', { class: 'server-info' });
  const dialog = /** @type {HTMLDialogElement} */ (
    h(
      'dialog',
      { class: 'dialog dialog-server-info', id: 'server-info-dialog', attrs: { 'aria-label': TEXTS.title } },
      h('div', { class: 'server-info-close' }, iconButton('x', TEXTS.close, () => closeDialog(dialog))),
      body,
    )
  );
  document.body.appendChild(dialog);

  function draw() {
    const s = app.server;
    const banner = serverPictureURL('banner', s.serverBanner);
    const picture = serverPictureURL('avatar', s.serverAvatar);
    let host = '';
    try {
      host = new URL(app.origin || location.origin).host;
    } catch {
      host = '';
    }
    const name = s.serverName || 'PELMAR';
    body.replaceChildren(
      h('div', { class: `server-info-banner${banner ? '' : ' server-info-banner-none'}` }, banner ? h('img', { src: banner, alt: '' }) : null),
      h(
        'div',
        { class: 'server-info-head' },
        picture ? h('img', { class: 'server-info-picture', src: picture, alt: '' }) : avatar(name, name, 'server-info-picture'),
        h('div', { class: 'server-info-names' }, h('h2', { class: 'server-info-name', text: name }), h('span', { class: 'server-info-host', text: host })),
        h('span', { class: 'server-info-online', text: app.connected ? TEXTS.online(s.members.length) : '' }),
      ),
      h('div', { class: 'server-info-about md' }, renderMarkdown(aboutText(s), { headings: true })),
      app.connected && app.can('manage_server')
        ? h(
            'div',
            { class: 'dialog-actions' },
            h('span', { class: 'toolbar-spacer' }),
            h('button', {
              class: 'button button-primary server-info-admin',
              type: 'button',
              text: TEXTS.admin,
              on: {
                click: () => {
                  closeDialog(dialog);
                  app.openAdmin?.();
                },
              },
            }),
          )
        : null,
    );
  }

  app.openServerInfo = () => {
    draw();
    openDialog(dialog);
  };
  // An open card follows the server's changes.
  (app.hooks.state ||= []).push(() => dialog.open && draw());
}
