// The conversation of the selected text channel (or a voice room's chat) and
// its composer: history paging, replies, editing, deleting, mentions, emoji.
import {
  clock,
  counterText,
  fitSize,
  formatSize,
  fullTime,
  insertMention,
  isForMe,
  layoutMessages,
  longDate,
  MAX_MESSAGE,
  mentionAt,
  replySnippet,
  sendable,
  suggestNames,
} from './chat-model.js';
import { confirmAction } from './dialogs.js';
import { $, atBottom, avatar, h, icon, iconButton, syncChildren } from './dom.js';
import { renderMarkdown } from './markdown.js';
import { openMenu } from './menu.js';
import { channelById } from './model.js';
import { notify, notifyError } from './notices.js';
import { roleColored } from './rooms-view.js';
import { EMOJI } from './emoji.js';
import { charCount } from './util.js';

const TEXTS = {
  earlier: 'Показать сообщения раньше',
  loading: 'Загрузка…',
  start: (name) => `Это начало канала #${name}`,
  startNote: 'Напишите первое сообщение — его увидят все, кто может читать канал.',
  noChannel: 'Выберите канал слева',
  offline: 'Подключитесь к серверу, чтобы читать и писать',
  cannotWrite: 'В этом канале вам нельзя писать',
  notConnected: 'Нет подключения к серверу',
  placeholder: (name) => `Написать в #${name}`,
  edited: ' (изменено)',
  editHint: 'Enter — сохранить · Shift+Enter — новая строка · Esc — отменить',
  deleteTitle: 'Удалить сообщение?',
  tooOld: 'Исходное сообщение слишком старое или удалено',
  gone: 'Файл удалён с сервера: закончилось место для хранения',
  pictureFailed: 'Картинка недоступна',
  download: (size) => `${size} · скачать`,
  reply: 'Ответить',
  copyText: 'Копировать текст',
  edit: 'Изменить',
  remove: 'Удалить',
  feedLater: 'Лента постов',
  feedNote: 'Посты и комментарии этого канала появятся здесь.',
};

const JUMP_PAGES = 20;

/** @param {import('./app.js').App} app */
export function mountChat(app) {
  const list = $('messages');
  const input = /** @type {HTMLTextAreaElement} */ ($('composer-input'));
  const suggestionsEl = $('suggestions');
  const emojiPanel = $('emoji-panel');

  /** @type {Map<string, {key: string, el: HTMLElement}>} */
  const cache = new Map();
  const drafts = new Map();
  let shownChannel = '';
  let firstShownId = '';
  let lastShownId = '';
  /** @type {null|{id: string, channelId: string, authorUid: string, author: string, text: string, file: boolean}} */
  let replyTarget = null;
  let editingId = '';
  let sending = false;
  /** @type {{start: number, items: Array<{uid: string, name: string, shown: string}>, index: number}|null} */
  let suggest = null;

  const channel = () => channelById(app.server, app.selected);

  // ---- one message ----

  function messageActions(m) {
    const ch = channel();
    const mine = m.authorUid === app.uid;
    const items = [];
    if (ch && app.can('text', ch.id)) items.push({ label: TEXTS.reply, icon: 'reply', action: () => startReply(m) });
    items.push({ label: TEXTS.copyText, icon: 'copy', action: () => app.copy(m.text) });
    if (mine && m.text) items.push({ label: TEXTS.edit, icon: 'edit', action: () => startEdit(m.id) });
    if (mine || (ch && app.can('manage_messages', ch.id))) items.push({ label: TEXTS.remove, icon: 'trash', danger: true, action: () => removeMessage(m) });
    return items;
  }

  function attachmentView(file) {
    if (file.gone) return h('div', { class: 'attachment attachment-gone' }, icon('alert', 'icon-small'), h('span', { text: TEXTS.gone }));
    const name = file.name || 'файл';
    const href = `/files/${encodeURIComponent(file.id)}/${encodeURIComponent(name)}`;
    // The desktop shell saves downloads itself.
    const viaShell = (ev) => {
      const download = app.bridge?.files?.download;
      if (!download) return;
      ev.preventDefault();
      download(new URL(href, app.origin || location.origin).href, name);
    };
    if (file.kind === 'image') {
      const size = fitSize(file.width, file.height);
      const img = h('img', { class: 'attachment-image', src: href, alt: name, loading: 'lazy', width: size.width, height: size.height });
      img.addEventListener('error', () => img.replaceWith(h('div', { class: 'attachment attachment-gone', text: TEXTS.pictureFailed })), { once: true });
      // The full-window picture viewer comes with the viewers; until then a new tab.
      img.addEventListener('click', () => (app.openPicture ? app.openPicture(href, name) : window.open(href, '_blank', 'noopener')));
      return img;
    }
    return h(
      'a',
      { class: 'attachment', href, download: name, attrs: { rel: 'noopener' }, on: { click: viaShell } },
      icon('export', 'attachment-icon'),
      h('span', { class: 'attachment-name', text: name }),
      h('span', { class: 'attachment-size', text: TEXTS.download(formatSize(file.size)) }),
    );
  }

  function quoteView(m) {
    const q = m.reply;
    const author = q.gone ? '' : q.authorUid ? app.shownName(app.memberByUid(q.authorUid) || { uid: q.authorUid, name: q.author }) : q.author || '';
    return h(
      'button',
      { class: `msg-quote${q.gone ? ' msg-quote-gone' : ''}`, type: 'button', on: { click: () => jumpTo(q.id) } },
      icon('reply', 'icon-small'),
      author ? h('b', { class: 'msg-quote-author', text: author }) : null,
      h('span', { class: 'msg-quote-text', text: replySnippet(q) }),
    );
  }

  function messageKey(m, continuation, forMe) {
    const member = app.memberByUid(m.authorUid);
    // The action buttons follow the viewer's rights in the channel.
    const rights = [app.can('text', m.channelId), app.can('manage_messages', m.channelId)];
    return JSON.stringify([m.text, m.edited, m.reply, m.file, continuation, forMe, app.shownName(member || { uid: m.authorUid, name: m.author }), member?.roleColor || '', rights]);
  }

  function messageView(m, continuation, forMe) {
    const member = app.memberByUid(m.authorUid);
    const shown = app.shownName(member || { uid: m.authorUid, name: m.author });
    const mine = m.authorUid === app.uid;
    const time = h('time', { class: 'msg-time', dateTime: m.at, title: fullTime(m.at), text: clock(m.at) });
    const head = continuation
      ? null
      : h(
          'header',
          { class: 'msg-head' },
          roleColored(h('span', { class: 'msg-author', text: shown }), member?.roleColor),
          shown !== m.author ? h('span', { class: 'msg-realname', text: m.author }) : null,
          time,
        );
    const body = h('div', { class: 'msg-text md' });
    if (m.text) body.appendChild(renderMarkdown(m.text, { headings: false }));
    if (m.edited) body.appendChild(h('span', { class: 'msg-edited', text: TEXTS.edited }));
    const actions = h(
      'div',
      { class: 'msg-actions' },
      messageActions(m)
        .filter((a) => a.icon !== 'copy')
        .map((a) => iconButton(a.icon, a.label, a.action, a.danger ? 'icon-button-danger' : '')),
    );
    const el = h(
      'article',
      {
        class: `msg${continuation ? ' msg-cont' : ''}${mine ? ' msg-mine' : ''}${forMe ? ' msg-for-me' : ''}`,
        dataset: { id: m.id },
        on: {
          contextmenu: (ev) => {
            if (ev.target instanceof Element && ev.target.closest('a, textarea')) return;
            ev.preventDefault();
            openMenu(ev.clientX, ev.clientY, messageActions(m));
          },
          dblclick: (ev) => {
            if (mine || editingId === m.id) return;
            if (ev.target instanceof Element && ev.target.closest('a, button, code, .md-spoiler, textarea')) return;
            const ch = channel();
            if (ch && app.can('text', ch.id)) startReply(m);
          },
        },
      },
      h('div', { class: 'msg-gutter' }, continuation ? h('time', { class: 'msg-time msg-time-side', dateTime: m.at, title: fullTime(m.at), text: clock(m.at) }) : avatar(shown, m.authorUid)),
      h('div', { class: 'msg-main' }, head, m.reply ? quoteView(m) : null, body, m.file ? attachmentView(m.file) : null),
      actions,
    );
    return el;
  }

  // ---- the list ----

  function emptyState(iconName, title, note) {
    return h('div', { class: 'empty-state' }, h('div', { class: 'empty-state-icon' }, icon(iconName)), h('h2', { text: title }), note ? h('p', { text: note }) : null);
  }

  /** Nodes other than messages, kept between renders while their key holds. */
  const fixtures = new Map();
  function fixture(key, build) {
    let node = fixtures.get(key);
    if (!node) {
      node = build();
      fixtures.set(key, node);
    }
    return node;
  }

  function renderList(ch) {
    const log = app.chats.get(ch.id);
    const changedChannel = shownChannel !== ch.id;
    const wasAtBottom = atBottom(list);
    const prevHeight = list.scrollHeight;
    const prevTop = list.scrollTop;
    if (changedChannel) {
      cache.clear();
      fixtures.clear();
    }
    shownChannel = ch.id;
    if (!log || !log.loaded) {
      syncChildren(list, [fixture('loading', () => h('div', { class: 'list-loading', text: TEXTS.loading }))]);
      firstShownId = '';
      return;
    }
    const nodes = [];
    if (log.more) {
      const busy = !!log.loadingOlder;
      nodes.push(
        fixture(`top:${busy}`, () =>
          h('div', { class: 'list-top' }, h('button', { class: 'button button-small', type: 'button', disabled: busy, on: { click: () => app.loadOlder(ch.id) } }, busy ? TEXTS.loading : TEXTS.earlier)),
        ),
      );
    } else {
      nodes.push(
        fixture(`start:${ch.name}:${ch.topic}`, () =>
          h('div', { class: 'channel-start' }, h('div', { class: 'channel-start-icon' }, icon(ch.kind === 'voice' ? 'voice' : 'hash')), h('h2', { text: TEXTS.start(ch.name) }), h('p', { text: ch.topic || TEXTS.startNote })),
        ),
      );
    }
    const name = app.me()?.name || app.welcome?.name || '';
    const live = new Set();
    for (const item of layoutMessages(log.messages)) {
      if (item.kind === 'day') {
        const label = longDate(item.at);
        nodes.push(fixture(`day:${label}`, () => h('div', { class: 'day-divider', attrs: { role: 'separator' } }, h('span', { text: label }))));
        continue;
      }
      const m = item.message;
      live.add(m.id);
      if (m.id === editingId && cache.has(m.id)) {
        nodes.push(cache.get(m.id).el);
        continue;
      }
      const forMe = isForMe(m, { uid: app.uid, name });
      const key = messageKey(m, item.continuation, forMe);
      let entry = cache.get(m.id);
      if (!entry || entry.key !== key) {
        entry = { key, el: messageView(m, item.continuation, forMe) };
        cache.set(m.id, entry);
      }
      nodes.push(entry.el);
    }
    for (const id of [...cache.keys()]) if (!live.has(id)) cache.delete(id);
    if (editingId && !live.has(editingId)) editingId = '';
    syncChildren(list, nodes);

    // Stay at the bottom, or keep what is in view when older pages arrive.
    const firstId = log.messages[0]?.id || '';
    const last = log.messages.at(-1);
    const ownNew = !!last && last.id !== lastShownId && last.authorUid === app.uid;
    lastShownId = last?.id || '';
    if (changedChannel || wasAtBottom || ownNew) list.scrollTop = list.scrollHeight;
    else if (firstId !== firstShownId) list.scrollTop = prevTop + (list.scrollHeight - prevHeight);
    firstShownId = firstId;
    updateJumpButton();
  }

  function updateJumpButton() {
    $('jump-bottom').hidden = atBottom(list, 200);
  }
  list.addEventListener('scroll', updateJumpButton);
  $('jump-bottom').addEventListener('click', () => list.scrollTo({ top: list.scrollHeight, behavior: 'smooth' }));

  /** Finds a message, loading up to 20 older pages, and shows it. */
  async function jumpTo(id) {
    const ch = channel();
    if (!ch) return;
    const log = app.chat(ch.id);
    for (let page = 0; ; page++) {
      if (log.get(id)) {
        renderList(ch);
        const el = list.querySelector(`[data-id="${CSS.escape(id)}"]`);
        el?.scrollIntoView({ block: 'center' });
        el?.classList.add('msg-flash');
        setTimeout(() => el?.classList.remove('msg-flash'), 1600);
        return;
      }
      if (!log.more || page >= JUMP_PAGES || app.selected !== ch.id) break;
      await app.loadOlder(ch.id);
    }
    notify(TEXTS.tooOld, { kind: 'warning' });
  }

  // ---- replies, edits, deletes ----

  function startReply(m) {
    replyTarget = { id: m.id, channelId: m.channelId, authorUid: m.authorUid, author: m.author, text: m.text, file: !!m.file };
    updateReplyBar();
    input.focus();
  }

  function updateReplyBar() {
    const bar = $('reply-bar');
    const ch = channel();
    const active = replyTarget && ch && replyTarget.channelId === ch.id;
    bar.hidden = !active;
    if (!active) return;
    const log = app.chats.get(ch.id);
    const current = log?.get(replyTarget.id);
    const member = app.memberByUid(replyTarget.authorUid);
    $('reply-bar-author').textContent = app.shownName(member || { uid: replyTarget.authorUid, name: replyTarget.author });
    $('reply-bar-snippet').textContent = log?.loaded && !current ? replySnippet({ gone: true }) : replySnippet(current || replyTarget);
  }
  $('reply-bar-close').addEventListener('click', () => {
    replyTarget = null;
    updateReplyBar();
    input.focus();
  });

  function startEdit(id) {
    const ch = channel();
    const m = ch && app.chats.get(ch.id)?.get(id);
    if (!m || m.authorUid !== app.uid) return;
    cancelEdit();
    editingId = id;
    const entry = cache.get(id);
    if (!entry) return;
    const editor = /** @type {HTMLTextAreaElement} */ (h('textarea', { class: 'msg-editor', value: m.text, maxLength: MAX_MESSAGE * 2, rows: 1, attrs: { 'aria-label': TEXTS.edit } }));
    const box = h('div', { class: 'msg-edit' }, editor, h('div', { class: 'msg-edit-hint', text: TEXTS.editHint }));
    const body = entry.el.querySelector('.msg-text');
    body.replaceWith(box);
    entry.el.classList.add('msg-editing');
    autosize(editor);
    editor.focus();
    editor.setSelectionRange(editor.value.length, editor.value.length);
    editor.addEventListener('input', () => autosize(editor));
    editor.addEventListener('keydown', async (ev) => {
      if (ev.key === 'Escape') {
        ev.preventDefault();
        cancelEdit();
        input.focus();
      } else if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) {
        ev.preventDefault();
        const text = editor.value.trim();
        if (text === m.text.trim()) {
          cancelEdit();
          input.focus();
          return;
        }
        if (charCount(text) > MAX_MESSAGE || (!text && !m.file)) {
          notifyError('Сообщение должно содержать от 1 до 4000 символов');
          return;
        }
        editor.disabled = true;
        try {
          await app.conn.request({ type: 'edit_message', messageId: id, text });
          if (editingId === id) cancelEdit();
          input.focus();
        } catch (e) {
          editor.disabled = false;
          notifyError(e.message);
        }
      }
    });
  }

  function cancelEdit() {
    if (!editingId) return;
    cache.delete(editingId);
    editingId = '';
    update();
  }

  async function removeMessage(m) {
    if (!(await confirmAction(TEXTS.deleteTitle, { ok: TEXTS.remove, danger: true }))) return;
    try {
      await app.conn.request({ type: 'delete_message', messageId: m.id });
    } catch (e) {
      notifyError(e.message);
    }
  }

  // ---- composer ----

  function autosize(el) {
    el.style.height = 'auto';
    el.style.height = `${el.scrollHeight}px`;
  }

  function updateCounter() {
    const t = counterText(input.value);
    const c = $('composer-counter');
    c.hidden = !t;
    c.textContent = t;
    c.classList.toggle('composer-counter-over', charCount(input.value) > MAX_MESSAGE);
  }

  async function send() {
    const ch = channel();
    if (!ch || sending) return;
    const text = input.value.trim();
    if (!sendable(text)) {
      if (charCount(text) > MAX_MESSAGE) notifyError('Сообщение должно содержать от 1 до 4000 символов');
      return;
    }
    const command = { type: 'message', channelId: ch.id, text, replyTo: replyTarget && replyTarget.channelId === ch.id ? replyTarget.id : '', fileId: '' };
    const uid = app.uid;
    const keptReply = replyTarget;
    input.value = '';
    replyTarget = null;
    drafts.delete(ch.id);
    afterInput();
    updateReplyBar();
    sending = true;
    try {
      // The server answers a new message only with its broadcast.
      await app.conn.request(command, { expect: 'message', match: (msg) => msg.message?.authorUid === uid && msg.message?.channelId === ch.id });
    } catch (e) {
      notifyError(e.message);
      if (!input.value && app.selected === ch.id) {
        input.value = text;
        replyTarget = keptReply;
        afterInput();
        updateReplyBar();
      }
    } finally {
      sending = false;
    }
  }

  function afterInput() {
    autosize(input);
    updateCounter();
    updateSuggestions();
  }

  function candidates() {
    return app.server.members.filter((m) => m.uid !== app.uid).map((m) => ({ uid: m.uid, name: m.name, shown: app.shownName(m) }));
  }

  function updateSuggestions() {
    const at = document.activeElement === input ? mentionAt(input.value, input.selectionStart) : null;
    const items = at ? suggestNames(candidates(), at.query) : [];
    if (!at || !items.length) {
      suggest = null;
      suggestionsEl.hidden = true;
      return;
    }
    const index = suggest && suggest.start === at.start ? Math.min(suggest.index, items.length - 1) : 0;
    suggest = { start: at.start, items, index };
    suggestionsEl.replaceChildren(
      ...items.map((p, i) =>
        h(
          'li',
          {
            class: `suggestion${i === index ? ' suggestion-active' : ''}`,
            attrs: { role: 'option', 'aria-selected': String(i === index) },
            on: {
              mousedown: (ev) => {
                ev.preventDefault();
                suggest.index = i;
                acceptSuggestion();
              },
            },
          },
          avatar(p.shown, p.uid, 'avatar-small'),
          h('span', { class: 'suggestion-name', text: p.shown }),
          p.shown !== p.name ? h('span', { class: 'suggestion-real', text: p.name }) : null,
        ),
      ),
    );
    suggestionsEl.hidden = false;
  }

  function acceptSuggestion() {
    if (!suggest) return;
    const p = suggest.items[suggest.index];
    const r = insertMention(input.value, suggest.start, input.selectionStart, p.name);
    input.value = r.text;
    input.setSelectionRange(r.caret, r.caret);
    suggest = null;
    afterInput();
  }

  input.addEventListener('input', () => {
    drafts.set(app.selected, input.value);
    afterInput();
  });
  input.addEventListener('click', updateSuggestions);
  input.addEventListener('blur', () => setTimeout(updateSuggestions, 100));
  input.addEventListener('keydown', (ev) => {
    if (ev.isComposing) return;
    if (suggest) {
      if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
        ev.preventDefault();
        const n = suggest.items.length;
        suggest.index = (suggest.index + (ev.key === 'ArrowDown' ? 1 : n - 1)) % n;
        updateSuggestions();
        return;
      }
      if (ev.key === 'Enter' || ev.key === 'Tab') {
        ev.preventDefault();
        acceptSuggestion();
        return;
      }
      if (ev.key === 'Escape') {
        ev.preventDefault();
        suggest = null;
        suggestionsEl.hidden = true;
        return;
      }
    }
    if (ev.key === 'Enter' && !ev.shiftKey) {
      ev.preventDefault();
      send();
    } else if (ev.key === 'ArrowUp' && !input.value) {
      const ch = channel();
      const own = ch && [...(app.chats.get(ch.id)?.messages || [])].reverse().find((m) => m.authorUid === app.uid && m.text);
      if (own) {
        ev.preventDefault();
        startEdit(own.id);
      }
    } else if (ev.key === 'Escape') {
      if (!emojiPanel.hidden) emojiPanel.hidden = true;
      else if (replyTarget) {
        replyTarget = null;
        updateReplyBar();
      }
    }
  });
  $('send-button').addEventListener('click', () => {
    send();
    input.focus();
  });

  // Emoji drawn by the system font.
  emojiPanel.replaceChildren(
    ...EMOJI.map((e) =>
      h('button', {
        class: 'emoji',
        type: 'button',
        text: e,
        on: {
          click: () => {
            const at = input.selectionStart ?? input.value.length;
            input.setRangeText(e, at, input.selectionEnd ?? at, 'end');
            drafts.set(app.selected, input.value);
            afterInput();
            input.focus();
          },
        },
      }),
    ),
  );
  $('emoji-button').addEventListener('click', () => {
    emojiPanel.hidden = !emojiPanel.hidden;
    input.focus();
  });
  document.addEventListener('pointerdown', (ev) => {
    if (!emojiPanel.hidden && ev.target instanceof Node && !emojiPanel.contains(ev.target) && !$('emoji-button').contains(ev.target)) emojiPanel.hidden = true;
  });

  // ---- the view ----

  let composerChannel = '';

  function update() {
    // While the connection is down the last conversation stays readable.
    const ch = channel();
    $('channel-header-icon').replaceChildren(ch ? icon(ch.kind === 'voice' ? 'voice' : ch.kind === 'posts' ? 'posts' : 'hash') : icon('chat'));
    $('channel-header-name').textContent = ch ? ch.name : 'PELMAR';
    $('channel-header-topic').textContent = ch ? ch.topic : '';

    const conversation = $('conversation');
    const composer = $('composer');
    const feed = $('feed');
    feed.hidden = !(ch && ch.kind === 'posts');
    conversation.hidden = !!(ch && ch.kind === 'posts');
    if (!ch) {
      composer.hidden = true;
      shownChannel = '';
      cache.clear();
      fixtures.clear();
      list.replaceChildren(app.connected ? emptyState('chat', TEXTS.noChannel, '') : emptyState('server', TEXTS.offline, ''));
      $('jump-bottom').hidden = true;
      return;
    }
    if (ch.kind === 'posts') {
      composer.hidden = true;
      feed.replaceChildren(emptyState('posts', TEXTS.feedLater, TEXTS.feedNote));
      return;
    }
    // The composer takes its place first so that the list scrolls to its real bottom.
    const canWrite = app.connected && app.can('text', ch.id);
    composer.hidden = false;
    composer.classList.toggle('composer-disabled', !canWrite);
    input.disabled = !canWrite;
    input.placeholder = canWrite ? TEXTS.placeholder(ch.name) : app.connected ? TEXTS.cannotWrite : TEXTS.notConnected;
    if (composerChannel !== ch.id) {
      composerChannel = ch.id;
      input.value = drafts.get(ch.id) || '';
      emojiPanel.hidden = true;
      afterInput();
    }
    updateReplyBar();
    renderList(ch);
  }

  return { update, startReply, jumpTo };
}
