// The conversation of the selected text channel (or a voice room's chat):
// the channel header, the message list and the composer; the feed of a posts
// channel; files dropped on the main pane.
import { filesOf } from './attach.js';
import { mountComposer } from './chat-composer.js';
import { mountMessageList } from './chat-list.js';
import { $, h, icon } from './dom.js';
import { forwardMessages, lazyPart } from './lazy.js';
import { installMarkdownBehaviour, onCopy } from './markdown.js';
import { channelById } from './model.js';
import { notifyError } from './notices.js';
import { mountServerInfo } from './server-info.js';

const TEXTS = {
  noChannel: 'Выберите канал слева',
  offline: 'Подключитесь к серверу, чтобы читать и писать',
};

function emptyState(iconName, title, note) {
  return h('div', { class: 'empty-state' }, h('div', { class: 'empty-state-icon' }, icon(iconName)), h('h2', { text: title }), note ? h('p', { text: note }) : null);
}

/** @param {import('./app.js').App} app */
export function mountChat(app) {
  onCopy((text) => app.copy(text));
  installMarkdownBehaviour($('messages'));
  const list = mountMessageList(app, {
    onReply: (m) => composer.startReply(m),
    onEditDone: () => composer.focus(),
    redraw: () => update(),
  });
  const composer = mountComposer(app, { onEditLast: (id) => list.startEdit(id) });
  // Post feeds load with the first feed shown or the first post event.
  const posts = lazyPart(
    () =>
      import('./posts-view.js').then((m) => {
        const view = m.mountPosts(app);
        app.refresh();
        return view;
      }),
    (e) => notifyError(e.message),
  );
  forwardMessages(app.hooks, ['posts', 'post', 'post_deleted', 'comments', 'comment', 'comment_deleted'], posts);
  let feedAsked = '';
  mountServerInfo(app);

  // A file dropped anywhere on the main pane: to the post composer on a feed,
  // else to the message composer.
  const main = $('main');
  const carriesFiles = (ev) => !!ev.dataTransfer && [...ev.dataTransfer.types].includes('Files');
  main.addEventListener('dragover', (ev) => {
    if (!carriesFiles(ev)) return;
    ev.preventDefault();
    main.classList.add('main-drop');
  });
  main.addEventListener('dragleave', (ev) => {
    if (!(ev.relatedTarget instanceof Node && main.contains(ev.relatedTarget))) main.classList.remove('main-drop');
  });
  // A file dropped elsewhere must not make the browser leave for it.
  for (const type of ['dragover', 'drop']) window.addEventListener(type, (ev) => carriesFiles(ev) && ev.preventDefault());
  main.addEventListener('drop', (ev) => {
    main.classList.remove('main-drop');
    const files = filesOf(ev.dataTransfer);
    if (!files.length) return;
    ev.preventDefault();
    const ch = channelById(app.server, app.selected);
    if (!ch) return;
    if (ch.kind === 'posts') posts.use((p) => p.attach(files[0]));
    else if (app.connected && app.can('text', ch.id)) composer.attach(files[0]);
  });

  function update() {
    // A direct conversation has its own view (dm.js).
    if (app.selected.startsWith('dm:')) {
      for (const id of ['conversation', 'feed', 'composer', 'jump-bottom']) $(id).hidden = true;
      return;
    }
    // While the connection is down the last conversation stays readable.
    const ch = channelById(app.server, app.selected);
    $('channel-header-icon').replaceChildren(ch ? icon(ch.kind === 'voice' ? 'voice' : ch.kind === 'posts' ? 'posts' : 'hash') : icon('chat'));
    $('channel-header-name').textContent = ch ? ch.name : 'PELMAR';
    $('channel-header-topic').textContent = ch ? ch.topic : '';

    const feed = $('feed');
    feed.hidden = !(ch && ch.kind === 'posts');
    $('conversation').hidden = !!(ch && ch.kind === 'posts');
    // The composer takes its place first so that the list scrolls to its real bottom.
    composer.update(ch);
    if (!ch) {
      list.reset();
      $('messages').replaceChildren(app.connected ? emptyState('chat', TEXTS.noChannel, '') : emptyState('server', TEXTS.offline, ''));
      $('jump-bottom').hidden = true;
      return;
    }
    if (ch.kind === 'posts') {
      if (posts.current) posts.current.render(ch);
      // Once per visit to a feed, so that a failed load is not retried (and reported) at every redraw.
      else if (feedAsked !== ch.id) {
        feedAsked = ch.id;
        posts.load();
      }
      return;
    }
    feedAsked = '';
    list.render(ch);
  }

  return { update, startReply: (m) => composer.startReply(m), jumpTo: (id) => list.jumpTo(id) };
}
