// The composer under the conversation: drafts per channel, the reply bar,
// name suggestions after an at sign, the emoji panel, the counter, the
// pending attachment and sending.
import { createAttachment, filesOf, wireFilePicker } from './attach.js';
import { counterText, insertMention, MAX_MESSAGE, mentionAt, replySnippet, sendable, suggestNames } from './chat-model.js';
import { $, autosize, avatar, h } from './dom.js';
import { lazyPart } from './lazy.js';
import { plainText } from './markdown.js';
import { channelById } from './model.js';
import { notify, notifyError } from './notices.js';
import { charCount } from './util.js';

const TEXTS = {
  cannotWrite: 'В этом канале вам нельзя писать',
  notConnected: 'Нет подключения к серверу',
  placeholder: (name) => `Написать в #${name}`,
  badLength: 'Сообщение должно содержать от 1 до 4000 символов',
  emojiSearch: 'Найти эмодзи',
  emojiNone: 'Ничего не нашлось',
  pasteCut: (kept, all) => `Вставлено ${kept} символов из ${all}: остальное не поместилось. В сообщении не больше 4000 символов.`,
  pasteLong: 'Текст длиннее 4000 символов: сократите его, чтобы отправить.',
};

/**
 * @param {import('./app.js').App} app
 * @param {{onEditLast: (id: string) => void}} hooks
 */
export function mountComposer(app, { onEditLast }) {
  const input = /** @type {HTMLTextAreaElement} */ ($('composer-input'));
  const suggestionsEl = $('suggestions');
  const emojiPanel = $('emoji-panel');

  const drafts = new Map();
  /** @type {null|{id: string, channelId: string, authorUid: string, author: string, text: string, file: boolean}} */
  let replyTarget = null;
  let sending = false;
  /** @type {{start: number, items: Array<{uid: string, name: string, shown: string}>, index: number}|null} */
  let suggest = null;
  let composerChannel = '';

  const channel = () => channelById(app.server, app.selected);

  const attachBar = h('div', { class: 'composer-attach' });
  $('reply-bar').before(attachBar);
  const attachment = createAttachment(app, { bar: attachBar });
  wireFilePicker($('attach-button'), (f) => attachment.put(f));

  // ---- replies ----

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
    const shown = current || replyTarget;
    $('reply-bar-snippet').textContent = log?.loaded && !current ? replySnippet({ gone: true }) : replySnippet({ ...shown, text: plainText(shown.text || '') });
  }
  $('reply-bar-close').addEventListener('click', () => {
    replyTarget = null;
    updateReplyBar();
    input.focus();
  });

  // ---- typing and sending ----

  function updateCounter() {
    const t = counterText(input.value);
    const c = $('composer-counter');
    c.hidden = !t;
    c.textContent = t;
    c.classList.toggle('composer-counter-over', charCount(input.value) > MAX_MESSAGE);
  }

  async function send() {
    const ch = channel();
    // A picture still being prepared goes with the message, so wait for it.
    if (!ch || sending || attachment.busy) return;
    const text = input.value.trim();
    const withFile = !!attachment.pending;
    if (withFile ? charCount(text) > MAX_MESSAGE : !sendable(text)) {
      if (charCount(text) > MAX_MESSAGE) notifyError(TEXTS.badLength);
      return;
    }
    // The file goes first; a failed upload keeps it, and the text, for another try.
    let fileId = '';
    if (withFile) {
      sending = true;
      const up = await attachment.upload().finally(() => (sending = false));
      if (!up.ok || app.selected !== ch.id) return;
      fileId = up.id;
    }
    const command = { type: 'message', channelId: ch.id, text, replyTo: replyTarget && replyTarget.channelId === ch.id ? replyTarget.id : '', fileId };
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
      if (fileId && attachment.pending?.fileId === fileId) attachment.clear();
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

  // ---- name suggestions ----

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
        onEditLast(own.id);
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

  // ---- emoji, drawn by the system font, found by name ----

  const emojiSearch = /** @type {HTMLInputElement} */ (
    h('input', { class: 'emoji-search', type: 'search', placeholder: TEXTS.emojiSearch, attrs: { 'aria-label': TEXTS.emojiSearch } })
  );
  const emojiGrid = h('div', { class: 'emoji-grid' });
  function insertEmoji(e) {
    const at = input.selectionStart ?? input.value.length;
    input.setRangeText(e, at, input.selectionEnd ?? at, 'end');
    drafts.set(app.selected, input.value);
    afterInput();
    input.focus();
  }
  // The emoji table loads when the panel first opens.
  const emoji = lazyPart(() => import('./emoji.js'), (e) => notifyError(e.message));
  function fillEmoji() {
    if (!emoji.current) return void emoji.use(fillEmoji);
    const found = emoji.current.searchEmoji(emojiSearch.value);
    emojiGrid.replaceChildren(
      ...found.map(([e, name]) => h('button', { class: 'emoji', type: 'button', text: e, title: name, attrs: { 'aria-label': name }, on: { click: () => insertEmoji(e) } })),
      found.length ? null : h('p', { class: 'emoji-none', text: TEXTS.emojiNone }),
    );
  }
  emojiSearch.addEventListener('input', fillEmoji);
  emojiSearch.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape') {
      ev.preventDefault();
      emojiPanel.hidden = true;
      input.focus();
    } else if (ev.key === 'Enter') {
      ev.preventDefault();
      emoji.use((m) => {
        const first = m.searchEmoji(emojiSearch.value)[0];
        if (first) insertEmoji(first[0]);
      });
    }
  });
  emojiPanel.replaceChildren(emojiSearch, emojiGrid);
  $('emoji-button').addEventListener('click', () => {
    emojiPanel.hidden = !emojiPanel.hidden;
    if (emojiPanel.hidden) return input.focus();
    emojiSearch.value = '';
    fillEmoji();
    emojiSearch.focus();
  });

  // A paste the field cannot hold whole is cut by the browser: say so. A
  // text over the message limit is kept, with the reason it cannot be sent.
  input.addEventListener('paste', (ev) => {
    const files = filesOf(ev.clipboardData);
    if (files.length) {
      ev.preventDefault();
      if (app.connected && channel() && app.can('text', channel().id)) attachment.put(files[0], { pasted: true });
      return;
    }
    const pasted = ev.clipboardData?.getData('text/plain') || '';
    const room = input.maxLength - (input.value.length - ((input.selectionEnd ?? 0) - (input.selectionStart ?? 0)));
    if (pasted.length > room) notify(TEXTS.pasteCut(charCount(pasted.slice(0, Math.max(0, room))), charCount(pasted)), { kind: 'warning' });
    else if (charCount(input.value) - charCount(input.value.slice(input.selectionStart ?? 0, input.selectionEnd ?? 0)) + charCount(pasted) > MAX_MESSAGE) notify(TEXTS.pasteLong, { kind: 'warning' });
  });
  document.addEventListener('pointerdown', (ev) => {
    if (!emojiPanel.hidden && ev.target instanceof Node && !emojiPanel.contains(ev.target) && !$('emoji-button').contains(ev.target)) emojiPanel.hidden = true;
  });

  /** Shows the composer for a channel; a channel change brings back its draft. */
  function update(ch) {
    const composer = $('composer');
    if (!ch || ch.kind === 'posts') {
      composer.hidden = true;
      return;
    }
    const canWrite = app.connected && app.can('text', ch.id);
    composer.hidden = false;
    composer.classList.toggle('composer-disabled', !canWrite);
    input.disabled = !canWrite;
    $('attach-button').hidden = !canWrite;
    input.placeholder = canWrite ? TEXTS.placeholder(ch.name) : app.connected ? TEXTS.cannotWrite : TEXTS.notConnected;
    if (composerChannel !== ch.id) {
      composerChannel = ch.id;
      input.value = drafts.get(ch.id) || '';
      emojiPanel.hidden = true;
      afterInput();
    }
    updateReplyBar();
  }

  return { update, startReply, focus: () => input.focus(), attach: (file) => attachment.put(file) };
}
