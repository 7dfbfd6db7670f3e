// The message list of the shown channel: one article per message, kept
// between renders while its content holds, day dividers, the channel start,
// paging back, jumping to a quoted message and editing in place.
import { renderAttachment } from './attachment-view.js';
import { mountMedia } from './attachments.js';
import {
  clock,
  fullTime,
  isForMe,
  loadsOlderOnScroll,
  MAX_MESSAGE,
  messageActionKinds,
  messageRows,
  replySnippet,
  scrollAfterRender,
} from './chat-model.js';
import { confirmAction } from './dialogs.js';
import { $, atBottom, autosize, h, icon, iconButton, roleColored, syncChildren } from './dom.js';
import { plainText, renderMarkdown } from './markdown.js';
import { lookAlikeMark, openMemberCard } from './member-card.js';
import { openMenu } from './menu.js';
import { channelById } from './model.js';
import { notify, notifyError } from './notices.js';
import { personAvatar } from './pictures.js';
import { charCount } from './util.js';

const TEXTS = {
  earlier: 'Показать сообщения раньше',
  loading: 'Загрузка…',
  start: (name) => `Это начало канала #${name}`,
  startNote: 'Напишите первое сообщение — его увидят все, кто может читать канал.',
  edited: ' (изменено)',
  editHint: 'Enter — сохранить · Shift+Enter — новая строка · Esc — отменить',
  deleteTitle: 'Удалить сообщение?',
  tooOld: 'Исходное сообщение слишком старое или удалено',
  badLength: 'Сообщение должно содержать от 1 до 4000 символов',
};

const ACTIONS = {
  reply: { label: 'Ответить', icon: 'reply' },
  copy: { label: 'Копировать текст', icon: 'copy' },
  edit: { label: 'Изменить', icon: 'edit' },
  remove: { label: 'Удалить', icon: 'trash', danger: true },
};

const JUMP_PAGES = 20;
// How close to the top of the list older history starts to load.
const OLDER_MARGIN_PX = 400;

/**
 * @param {import('./app.js').App} app
 * @param {{onReply: (m: any) => void, onEditDone: () => void, redraw: () => void}} hooks
 */
export function mountMessageList(app, { onReply, onEditDone, redraw }) {
  const list = $('messages');
  const media = app.media || mountMedia(app);

  /** @type {Map<string, {key: string, el: HTMLElement}>} */
  const cache = new Map();
  /** Nodes other than messages, kept between renders while their key holds. */
  const fixtures = new Map();
  let shownChannel = '';
  let firstShownId = '';
  let lastShownId = '';
  let editingId = '';

  const channel = () => channelById(app.server, app.selected);

  function fixture(key, build) {
    let node = fixtures.get(key);
    if (!node) {
      node = build();
      fixtures.set(key, node);
    }
    return node;
  }

  // ---- one message ----

  function messageActions(m) {
    const ch = channel();
    const kinds = messageActionKinds(m, { uid: app.uid, canReply: !!ch && app.can('text', ch.id), canManage: !!ch && app.can('manage_messages', ch.id) });
    const run = { reply: () => onReply(m), copy: () => app.copy(m.text), edit: () => startEdit(m.id), remove: () => removeMessage(m) };
    return kinds.map((k) => ({ ...ACTIONS[k], kind: k, action: run[k] }));
  }

  function quoteView(m) {
    const q = m.reply;
    const author = q.gone ? '' : q.authorUid ? app.shownName(app.memberByUid(q.authorUid) || { uid: q.authorUid, name: q.author }) : q.author || '';
    return h(
      'button',
      { class: `msg-quote${q.gone ? ' msg-quote-gone' : ''}`, type: 'button', on: { click: () => jumpTo(q.id) } },
      icon('reply', 'icon-small'),
      author ? h('b', { class: 'msg-quote-author', text: author }) : null,
      h('span', { class: 'msg-quote-text', text: replySnippet(q.gone ? q : { ...q, text: plainText(q.text || '') }) }),
    );
  }

  function messageKey(m, continuation, forMe) {
    const member = app.memberByUid(m.authorUid);
    // The action buttons follow the viewer's rights in the channel.
    const rights = [app.can('text', m.channelId), app.can('manage_messages', m.channelId)];
    const alike = app.lookAlikeNames().get(m.authorUid) || null;
    return JSON.stringify([m.text, m.edited, m.reply, m.file, continuation, forMe, app.shownName(member || { uid: m.authorUid, name: m.author }), member?.roleColor || '', member?.avatar || '', rights, alike]);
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
          roleColored(h('button', { class: 'msg-author', type: 'button', text: shown, on: { click: (ev) => openMemberCard(app, member || { uid: m.authorUid, name: m.author }, ev.clientX, ev.clientY) } }), member?.roleColor),
          lookAlikeMark(app, m.authorUid),
          shown !== m.author ? h('span', { class: 'msg-realname', text: m.author }) : null,
          time,
        );
    const body = h('div', { class: 'msg-text md' });
    if (m.text) body.appendChild(renderMarkdown(m.text, { headings: false, names: app.server.members.map((x) => x.name), self: app.me()?.name || app.welcome?.name || '' }));
    if (m.edited) body.appendChild(h('span', { class: 'msg-edited', text: TEXTS.edited }));
    const actions = h(
      'div',
      { class: 'msg-actions' },
      messageActions(m)
        .filter((a) => a.kind !== 'copy')
        .map((a) => iconButton(a.icon, a.label, a.action, a.danger ? 'icon-button-danger' : '')),
    );
    return h(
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
            if (ch && app.can('text', ch.id)) onReply(m);
          },
        },
      },
      h('div', { class: 'msg-gutter' }, continuation ? h('time', { class: 'msg-time msg-time-side', dateTime: m.at, title: fullTime(m.at), text: clock(m.at) }) : personAvatar(app, shown, m.authorUid)),
      h('div', { class: 'msg-main' }, head, m.reply ? quoteView(m) : null, body, m.file ? renderAttachment(app, m.file) : media.linkPreview(m, body)),
      actions,
    );
  }

  // ---- the list ----

  function reset() {
    shownChannel = '';
    cache.clear();
    fixtures.clear();
  }

  function render(ch) {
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
    const rows = messageRows(log.messages, {
      day: (label) => fixture(`day:${label}`, () => h('div', { class: 'day-divider', attrs: { role: 'separator' } }, h('span', { text: label }))),
      message: (m, continuation) => {
        live.add(m.id);
        if (m.id === editingId && cache.has(m.id)) return cache.get(m.id).el;
        const forMe = isForMe(m, { uid: app.uid, name });
        const key = messageKey(m, continuation, forMe);
        let entry = cache.get(m.id);
        if (!entry || entry.key !== key) {
          entry = { key, el: messageView(m, continuation, forMe) };
          cache.set(m.id, entry);
        }
        return entry.el;
      },
    });
    nodes.push(...rows);
    for (const id of [...cache.keys()]) if (!live.has(id)) cache.delete(id);
    if (editingId && !live.has(editingId)) editingId = '';
    syncChildren(list, nodes);

    // Stay at the bottom, or keep what is in view when older pages arrive.
    const firstId = log.messages[0]?.id || '';
    const last = log.messages.at(-1);
    const ownNew = !!last && last.id !== lastShownId && last.authorUid === app.uid;
    lastShownId = last?.id || '';
    const top = scrollAfterRender({
      stick: changedChannel || wasAtBottom || ownNew,
      olderArrived: firstId !== firstShownId,
      prevTop,
      prevHeight,
      height: list.scrollHeight,
    });
    if (top !== null) list.scrollTop = top;
    firstShownId = firstId;
    updateJumpButton();
  }

  function updateJumpButton() {
    $('jump-bottom').hidden = atBottom(list, 200);
  }

  // Older history comes by itself as the reader nears the top; the button
  // stays for keyboards and for lists too short to scroll.
  function loadOlderNearTop() {
    const log = shownChannel ? app.chats.get(shownChannel) : undefined;
    if (loadsOlderOnScroll(log, firstShownId, list.scrollTop, OLDER_MARGIN_PX)) app.loadOlder(shownChannel);
  }
  list.addEventListener('scroll', () => {
    updateJumpButton();
    loadOlderNearTop();
  });
  $('jump-bottom').addEventListener('click', () => list.scrollTo({ top: list.scrollHeight, behavior: 'smooth' }));

  /** Finds a message, loading up to 20 older pages, and shows it. */
  async function jumpTo(id) {
    const ch = channel();
    if (!ch) return;
    const log = app.chat(ch.id);
    for (let page = 0; ; page++) {
      if (log.get(id)) {
        render(ch);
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

  // ---- edits and deletes ----

  function startEdit(id) {
    const ch = channel();
    const m = ch && app.chats.get(ch.id)?.get(id);
    if (!m || m.authorUid !== app.uid) return;
    cancelEdit();
    editingId = id;
    const entry = cache.get(id);
    if (!entry) return;
    const editor = /** @type {HTMLTextAreaElement} */ (h('textarea', { class: 'msg-editor', value: m.text, maxLength: MAX_MESSAGE * 2, rows: 1, attrs: { 'aria-label': ACTIONS.edit.label } }));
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
        onEditDone();
      } else if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) {
        ev.preventDefault();
        const text = editor.value.trim();
        if (text === m.text.trim()) {
          cancelEdit();
          onEditDone();
          return;
        }
        if (charCount(text) > MAX_MESSAGE || (!text && !m.file)) {
          notifyError(TEXTS.badLength);
          return;
        }
        editor.disabled = true;
        try {
          await app.conn.request({ type: 'edit_message', messageId: id, text });
          if (editingId === id) cancelEdit();
          onEditDone();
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
    redraw();
  }

  async function removeMessage(m) {
    if (!(await confirmAction(TEXTS.deleteTitle, { ok: ACTIONS.remove.label, danger: true }))) return;
    try {
      await app.conn.request({ type: 'delete_message', messageId: m.id });
    } catch (e) {
      notifyError(e.message);
    }
  }

  return { render, reset, jumpTo, startEdit };
}
