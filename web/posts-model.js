// A posts channel without DOM: the loaded posts (newest first) with paging,
// live changes, the comments of each post and their counts, and the limits
// of what may be sent.
import { charCount } from './util.js';

/**
 * @typedef {object} Attachment
 * @property {string} id
 * @property {string} [name]
 * @property {string} [mime]
 * @property {string} [kind]
 * @property {number} [size]
 * @property {number} [width]
 * @property {number} [height]
 * @property {boolean} [gone]
 *
 * @typedef {object} Post
 * @property {string} id
 * @property {string} channelId
 * @property {string} authorUid
 * @property {string} author
 * @property {string} title
 * @property {string} text
 * @property {Attachment} [file]
 * @property {string} at
 * @property {boolean} edited
 * @property {number} comments
 *
 * @typedef {object} Comment
 * @property {string} id
 * @property {string} postId
 * @property {string} authorUid
 * @property {string} author
 * @property {string} text
 * @property {string} at
 */

export const MAX_TITLE = 120;
export const MAX_POST_TEXT = 20000;
export const MAX_COMMENT = 4000;

export const TEXTS = {
  badPost: 'Заголовок — до 120 символов, текст — до 20 000',
  badComment: 'Комментарий — от 1 до 4000 символов',
};

const time = (x) => Date.parse(x.at) || 0;
const newestFirst = (a, b) => time(b) - time(a);

/**
 * The error text of a post that cannot be sent, or '' (title and text are
 * trimmed as the server does; a post needs a title, a text or a file).
 */
export function postProblem({ title = '', text = '', hasFile = false }) {
  const t = title.trim();
  const x = text.trim();
  if (charCount(t) > MAX_TITLE || charCount(x) > MAX_POST_TEXT || (!t && !x && !hasFile)) return TEXTS.badPost;
  return '';
}

/** The error text of a comment that cannot be sent, or ''. */
export function commentProblem(text) {
  const n = charCount(String(text || '').trim());
  return n >= 1 && n <= MAX_COMMENT ? '' : TEXTS.badComment;
}

/** The label of a post's comments link. */
export const commentsLabel = (n) => (n > 0 ? `Комментарии · ${n}` : 'Комментировать');

/** The comments of one post as far as they are loaded. */
class Thread {
  constructor() {
    /** @type {Comment[]} */
    this.list = [];
    this.loaded = false;
    this.requested = false;
    this.open = false;
  }
}

/** The loaded posts of one feed. */
export class PostFeed {
  constructor() {
    /** @type {Post[]} */
    this.posts = [];
    this.more = false;
    this.loaded = false;
    this.requested = false;
    /** @type {Map<string, Thread>} */
    this.threads = new Map();
  }

  /**
   * Takes a "posts" reply. The newest page decides "more" only while nothing
   * older is loaded; an older page decides it when it continues the oldest.
   */
  addPage({ posts = [], before = '', more = false }) {
    const oldest = this.oldest?.id || '';
    const had = this.posts.length;
    this.merge(posts, { front: !before });
    if (before ? before === oldest || !had : !this.loaded) this.more = !!more;
    this.loaded = true;
  }

  /**
   * Merges posts by id, newest first. Posts of the same instant keep the
   * server's order (ids are random): pages come in that order, newer ones
   * go in front, and the sort is stable.
   */
  merge(incoming, { front = false } = {}) {
    const byId = new Map(incoming.filter((p) => p && p.id).map((p) => [p.id, p]));
    const kept = this.posts.map((p) => byId.get(p.id) || p);
    const known = new Set(this.posts.map((p) => p.id));
    const fresh = [...byId.values()].filter((p) => !known.has(p.id));
    this.posts = (front ? [...fresh, ...kept] : [...kept, ...fresh]).sort(newestFirst);
  }

  /**
   * Takes a "post" event: a new post is added (when the newest page is
   * loaded), an edited one replaces the loaded copy. Returns whether it was
   * shown.
   */
  put(post, { isNew = false } = {}) {
    if (!post || !post.id) return false;
    const known = this.get(post.id);
    if (!known && !(isNew && this.loaded)) return false;
    const thread = this.threads.get(post.id);
    // While the comments are loaded, their count is what is loaded.
    this.merge([thread?.loaded ? { ...post, comments: thread.list.length } : post], { front: true });
    return true;
  }

  remove(postId) {
    this.posts = this.posts.filter((p) => p.id !== postId);
    this.threads.delete(postId);
  }

  get(id) {
    return this.posts.find((p) => p.id === id) || null;
  }

  get oldest() {
    return this.posts.at(-1) || null;
  }

  thread(postId) {
    if (!this.threads.has(postId)) this.threads.set(postId, new Thread());
    return this.threads.get(postId);
  }

  /** Takes a "comments" reply: the whole thread, oldest first. */
  setComments(postId, comments = []) {
    const t = this.thread(postId);
    const byId = new Map(comments.filter((c) => c && c.id).map((c) => [c.id, c]));
    // Comments that arrived live while the list was on its way stay.
    for (const c of t.list) if (!byId.has(c.id)) byId.set(c.id, c);
    t.list = [...byId.values()].sort((a, b) => time(a) - time(b));
    t.loaded = true;
    this.setCount(postId, t.list.length);
  }

  /** Takes a "comment" event; the count goes up once per comment. */
  addComment(c) {
    if (!c || !c.id || !c.postId) return;
    const t = this.thread(c.postId);
    if (t.list.some((x) => x.id === c.id)) return;
    t.list = [...t.list, c].sort((a, b) => time(a) - time(b));
    const post = this.get(c.postId);
    if (t.loaded) this.setCount(c.postId, t.list.length);
    else if (post) this.setCount(c.postId, (post.comments || 0) + 1);
  }

  /** Takes a "comment_deleted" event. */
  removeComment(postId, commentId) {
    const t = this.threads.get(postId);
    if (t) t.list = t.list.filter((c) => c.id !== commentId);
    const post = this.get(postId);
    if (!post) return;
    this.setCount(postId, t?.loaded ? t.list.length : Math.max(0, (post.comments || 0) - 1));
  }

  setCount(postId, n) {
    this.posts = this.posts.map((p) => (p.id === postId && p.comments !== n ? { ...p, comments: n } : p));
  }
}
