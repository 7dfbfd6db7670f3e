// The posts feed of a posts channel: the composer for those who may post,
// the posts newest first with paging back, each post's comments, editing and
// deleting. The loaded feeds live in app.feeds; the feed's events arrive
// through app.hooks.
import { createAttachment, filesOf, wireFilePicker } from './attach.js';
import { renderAttachment } from './attachment-view.js';
import { clock, dayKey, fullTime, longDate } from './chat-model.js';
import { ask, confirmAction } from './dialogs.js';
import { $, autosize, avatar, h, icon, iconButton, roleColored, syncChildren } from './dom.js';
import { renderMarkdown } from './markdown.js';
import { openMemberCard } from './member-card.js';
import { channelById } from './model.js';
import { notifyError } from './notices.js';
import { commentProblem, commentsLabel, MAX_COMMENT, MAX_POST_TEXT, MAX_TITLE, PostFeed, postProblem } from './posts-model.js';

const TEXTS = {
  earlier: 'Показать посты раньше',
  loading: 'Загрузка…',
  empty: 'Постов пока нет',
  emptyNote: 'Здесь появятся посты этого канала.',
  title: 'Заголовок',
  text: 'Текст (Markdown)',
  publish: 'Опубликовать',
  edited: ' · изменено',
  editTitle: 'Изменить пост',
  save: 'Сохранить',
  edit: 'Изменить',
  remove: 'Удалить',
  deleteTitle: 'Удалить пост?',
  deleteText: 'Вместе с комментариями.',
  commentPlaceholder: 'Комментарий…',
  commentHint: 'Enter — отправить · Shift+Enter — новая строка',
  removeComment: 'Удалить комментарий',
  noComments: 'Комментариев пока нет',
};

/** When a post or comment was written: the time today, else the date and time. */
function when(at) {
  return dayKey(at) === dayKey(new Date().toISOString()) ? clock(at) : `${longDate(at)}, ${clock(at)}`;
}

/** @param {import('./app.js').App} app */
export function mountPosts(app) {
  const root = $('feed');
  /** @type {Map<string, PostFeed>} */
  const feeds = new Map();
  app.feeds = feeds;
  const feedOf = (channelId) => {
    if (!feeds.has(channelId)) feeds.set(channelId, new PostFeed());
    return feeds.get(channelId);
  };
  /** The feed a post belongs to, among the loaded ones. */
  const feedOfPost = (postId) => [...feeds.values()].find((f) => f.get(postId) || f.threads.has(postId)) || null;

  // ---- the feed's events ----

  const on = (type, fn) => (app.hooks[type] ||= []).push(fn);
  on('welcome', () => feeds.clear());
  on('posts', (msg) => {
    feedOf(msg.channelId).addPage(msg);
    app.refresh();
  });
  on('post', (msg) => {
    const p = msg.post;
    if (!p || !p.channelId) return;
    const shown = feeds.get(p.channelId)?.put(p, { isNew: !!msg.new });
    if (msg.new && p.authorUid !== app.uid && p.channelId !== app.selected) {
      app.unread.add(p.channelId);
      app.unreadCounts.set(p.channelId, (app.unreadCounts.get(p.channelId) || 0) + 1);
      app.updateTitle();
      app.playCue('message');
    }
    if (shown || msg.new) app.refresh();
  });
  on('post_deleted', (msg) => {
    feeds.get(msg.channelId)?.remove(msg.postId);
    app.refresh();
  });
  on('comments', (msg) => {
    feedOfPost(msg.postId)?.setComments(msg.postId, msg.comments || []);
    app.refresh();
  });
  on('comment', (msg) => {
    const c = msg.comment;
    if (!c) return;
    (feeds.get(msg.channelId) || feedOfPost(c.postId))?.addComment(c);
    app.refresh();
  });
  on('comment_deleted', (msg) => {
    feedOfPost(msg.postId)?.removeComment(msg.postId, msg.commentId);
    app.refresh();
  });

  function loadFeed(channelId) {
    const feed = feedOf(channelId);
    if (feed.requested) return;
    feed.requested = true;
    app.sendQuietly({ type: 'posts', channelId, before: '' });
  }

  function loadOlder(channelId) {
    const feed = feedOf(channelId);
    const before = feed.oldest?.id;
    if (!before || feed.loadingBefore === before) return;
    feed.loadingBefore = before;
    app.sendQuietly({ type: 'posts', channelId, before });
    app.refresh();
  }

  // ---- the composer ----

  const titleInput = /** @type {HTMLInputElement} */ (
    h('input', { class: 'post-composer-title', maxLength: MAX_TITLE * 2, placeholder: TEXTS.title, attrs: { 'aria-label': TEXTS.title } })
  );
  const textInput = /** @type {HTMLTextAreaElement} */ (
    h('textarea', { class: 'post-composer-text', maxLength: MAX_POST_TEXT * 2, rows: 3, placeholder: TEXTS.text, attrs: { 'aria-label': TEXTS.text } })
  );
  textInput.addEventListener('input', () => autosize(textInput));
  const attachBar = h('div', { class: 'post-composer-attach' });
  const attachment = createAttachment(app, { bar: attachBar });
  const attachButton = iconButton('clip', 'Прикрепить файл', () => {});
  const publishButton = h('button', { class: 'button button-primary', type: 'button', text: TEXTS.publish, on: { click: () => publish() } });
  const composer = h(
    'section',
    { class: 'post-composer' },
    titleInput,
    textInput,
    attachBar,
    h('div', { class: 'post-composer-actions' }, attachButton, h('span', { class: 'toolbar-spacer' }), publishButton),
  );
  wireFilePicker(attachButton, (f) => attachment.put(f));
  for (const field of [titleInput, textInput])
    field.addEventListener('paste', (ev) => {
      const files = filesOf(ev.clipboardData);
      if (!files.length) return;
      ev.preventDefault();
      attachment.put(files[0], { pasted: true });
    });
  let publishing = false;

  async function publish() {
    const ch = channelById(app.server, app.selected);
    if (!ch || publishing || attachment.busy) return;
    const title = titleInput.value.trim();
    const text = textInput.value.trim();
    const problem = postProblem({ title, text, hasFile: !!attachment.pending });
    if (problem) return notifyError(problem);
    publishing = true;
    publishButton.disabled = true;
    try {
      const up = await attachment.upload();
      if (!up.ok) return;
      const uid = app.uid;
      // A new post is answered only with its broadcast.
      await app.conn.request(
        { type: 'create_post', channelId: ch.id, title, text, fileId: up.id },
        { expect: 'post', match: (m) => m.new && m.post?.authorUid === uid && m.post?.channelId === ch.id },
      );
      titleInput.value = '';
      textInput.value = '';
      autosize(textInput);
      attachment.clear();
    } catch (e) {
      notifyError(e.message);
    } finally {
      publishing = false;
      publishButton.disabled = false;
    }
  }

  // ---- one post ----

  /** Per post: the article with its parts, and the comment field, kept between renders. */
  const views = new Map();

  function mayChange(post, perm = 'manage_messages') {
    return post.authorUid === app.uid || app.can(perm, post.channelId);
  }

  function authorLine(x, extra) {
    const member = app.memberByUid(x.authorUid);
    const person = member || { uid: x.authorUid, name: x.author };
    const shown = app.shownName(person);
    return h(
      'header',
      { class: 'post-head' },
      avatar(shown, x.authorUid, 'avatar-small'),
      roleColored(h('button', { class: 'msg-author', type: 'button', text: shown, on: { click: (ev) => openMemberCard(app, person, ev.clientX, ev.clientY) } }), member?.roleColor),
      h('time', { class: 'msg-time', dateTime: x.at, title: fullTime(x.at), text: when(x.at) + (extra || '') }),
    );
  }

  function postBody(post) {
    const head = authorLine(post, post.edited ? TEXTS.edited : '');
    if (mayChange(post))
      head.append(
        h(
          'span',
          { class: 'post-actions' },
          iconButton('edit', TEXTS.edit, () => editPost(post.id)),
          iconButton('trash', TEXTS.remove, () => deletePost(post.id), 'icon-button-danger'),
        ),
      );
    const names = app.server.members.map((m) => m.name);
    const self = app.me()?.name || app.welcome?.name || '';
    return [
      head,
      post.title ? h('h2', { class: 'post-title', text: post.title }) : null,
      post.text ? h('div', { class: 'post-text md' }, renderMarkdown(post.text, { headings: true, names, self })) : null,
      post.file ? h('div', { class: 'post-file' }, renderAttachment(app, post.file)) : null,
    ];
  }

  function commentView(c, post) {
    const names = app.server.members.map((m) => m.name);
    const head = authorLine(c);
    if (c.authorUid === app.uid || app.can('manage_messages', post.channelId))
      head.append(iconButton('trash', TEXTS.removeComment, () => deleteComment(c.id), 'icon-button-small icon-button-danger post-comment-delete'));
    return h('li', { class: 'post-comment', dataset: { id: c.id } }, head, h('div', { class: 'post-comment-text md' }, renderMarkdown(c.text, { headings: false, names })));
  }

  function viewOf(post) {
    let v = views.get(post.id);
    if (v) return v;
    const field = /** @type {HTMLTextAreaElement} */ (
      h('textarea', { class: 'post-comment-input', rows: 1, maxLength: MAX_COMMENT * 2, placeholder: TEXTS.commentPlaceholder, title: TEXTS.commentHint, attrs: { 'aria-label': TEXTS.commentPlaceholder } })
    );
    field.addEventListener('input', () => autosize(field));
    field.addEventListener('keydown', (ev) => {
      if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) {
        ev.preventDefault();
        sendComment(post.id, field);
      }
    });
    v = {
      el: h('article', { class: 'post', dataset: { id: post.id } }),
      body: h('div', { class: 'post-body' }),
      toggle: h('button', { class: 'post-comments-toggle', type: 'button', on: { click: () => toggleComments(post.id) } }),
      comments: h('ul', { class: 'post-comments' }),
      field,
      keys: { body: '', toggle: '', comments: '' },
    };
    v.el.append(v.body, v.toggle, v.comments, h('div', { class: 'post-comment-box' }, field));
    views.set(post.id, v);
    return v;
  }

  function drawPost(post, feed) {
    const v = viewOf(post);
    const member = app.memberByUid(post.authorUid);
    const bodyKey = JSON.stringify([post.title, post.text, post.edited, post.file, post.at, app.shownName(member || { uid: post.authorUid, name: post.author }), member?.roleColor, mayChange(post)]);
    if (v.keys.body !== bodyKey) {
      v.keys.body = bodyKey;
      v.body.replaceChildren(...postBody(post).filter(Boolean));
    }
    const thread = feed.threads.get(post.id);
    const open = !!thread?.open;
    const toggleKey = `${post.comments}:${open}`;
    if (v.keys.toggle !== toggleKey) {
      v.keys.toggle = toggleKey;
      v.toggle.replaceChildren(icon('chat', 'icon-small'), h('span', { text: commentsLabel(post.comments || 0) }));
      v.toggle.setAttribute('aria-expanded', String(open));
    }
    const canComment = app.connected && app.can('text', post.channelId);
    v.comments.hidden = !open;
    v.field.parentElement.hidden = !open || !canComment;
    if (open) {
      const commentsKey = JSON.stringify([thread.loaded, thread.list.map((c) => [c.id, c.text]), app.can('manage_messages', post.channelId)]);
      if (v.keys.comments !== commentsKey) {
        v.keys.comments = commentsKey;
        v.comments.replaceChildren(
          ...(!thread.loaded ? [h('li', { class: 'list-loading', text: TEXTS.loading })] : thread.list.length ? thread.list.map((c) => commentView(c, post)) : [h('li', { class: 'empty-note', text: TEXTS.noComments })]),
        );
      }
    }
    return v.el;
  }

  function toggleComments(postId) {
    const feed = feedOfPost(postId);
    if (!feed) return;
    const t = feed.thread(postId);
    t.open = !t.open;
    if (t.open && !t.requested) {
      t.requested = true;
      app.sendQuietly({ type: 'comments', postId });
    }
    app.refresh();
    if (t.open) requestAnimationFrame(() => views.get(postId)?.field.focus());
  }

  async function sendComment(postId, field) {
    const text = field.value.trim();
    const problem = commentProblem(text);
    if (problem) return notifyError(problem);
    const uid = app.uid;
    field.disabled = true;
    try {
      await app.conn.request({ type: 'comment', postId, text }, { expect: 'comment', match: (m) => m.comment?.postId === postId && m.comment?.authorUid === uid });
      field.value = '';
      autosize(field);
    } catch (e) {
      notifyError(e.message);
    } finally {
      field.disabled = false;
      field.focus();
    }
  }

  async function editPost(postId) {
    const post = feedOfPost(postId)?.get(postId);
    if (!post) return;
    let values = [post.title, post.text];
    for (;;) {
      const r = await ask({
        title: TEXTS.editTitle,
        fields: [
          { label: TEXTS.title, value: values[0], maxLength: MAX_TITLE * 2 },
          { label: TEXTS.text, value: values[1], multiline: true, maxLength: MAX_POST_TEXT * 2 },
        ],
        ok: TEXTS.save,
      });
      if (!r) return;
      values = r;
      const [title, text] = r.map((x) => x.trim());
      const problem = postProblem({ title, text, hasFile: !!post.file });
      if (problem) {
        notifyError(problem);
        continue;
      }
      try {
        await app.conn.request({ type: 'update_post', postId, title, text });
        return;
      } catch (e) {
        // The form comes back with what was written.
        notifyError(e.message);
      }
    }
  }

  async function deletePost(postId) {
    if (!(await confirmAction(TEXTS.deleteTitle, { text: TEXTS.deleteText, ok: TEXTS.remove, danger: true }))) return;
    try {
      await app.conn.request({ type: 'delete_post', postId });
    } catch (e) {
      notifyError(e.message);
    }
  }

  async function deleteComment(commentId) {
    try {
      await app.conn.request({ type: 'delete_comment', commentId });
    } catch (e) {
      notifyError(e.message);
    }
  }

  // ---- the feed ----

  const list = h('div', { class: 'post-list' });
  const emptyNode = h('div', { class: 'empty-state' }, h('div', { class: 'empty-state-icon' }, icon('posts')), h('h2', { text: TEXTS.empty }), h('p', { text: TEXTS.emptyNote }));
  const loadingNode = h('div', { class: 'list-loading', text: TEXTS.loading });
  const earlierButton = h('button', { class: 'button button-small', type: 'button', text: TEXTS.earlier, on: { click: () => loadOlder(app.selected) } });
  const earlierRow = h('div', { class: 'list-top post-earlier' }, earlierButton);
  let shownChannel = '';

  /** Draws the feed of a posts channel into the main pane. */
  function render(ch) {
    if (app.connected) loadFeed(ch.id);
    const feed = feedOf(ch.id);
    if (shownChannel !== ch.id) {
      shownChannel = ch.id;
      views.clear();
      root.scrollTop = 0;
    }
    composer.hidden = !(app.connected && app.can('post', ch.id));
    const nodes = [];
    if (!feed.loaded) nodes.push(loadingNode);
    else if (!feed.posts.length) nodes.push(emptyNode);
    const live = new Set();
    for (const post of feed.posts) {
      live.add(post.id);
      nodes.push(drawPost(post, feed));
    }
    for (const id of [...views.keys()]) if (!live.has(id)) views.delete(id);
    if (feed.loaded && feed.more) {
      const busy = feed.loadingBefore === feed.oldest?.id;
      earlierButton.disabled = busy;
      earlierButton.textContent = busy ? TEXTS.loading : TEXTS.earlier;
      nodes.push(earlierRow);
    }
    syncChildren(list, nodes);
    if (root.firstChild !== composer || root.lastChild !== list) root.replaceChildren(composer, list);
  }

  return {
    render,
    /** A file dropped on the main pane while a feed is shown. */
    attach: (file) => {
      const ch = channelById(app.server, app.selected);
      if (ch && app.connected && app.can('post', ch.id)) attachment.put(file);
    },
  };
}
