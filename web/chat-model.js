// The text chat without DOM: loaded messages per channel, grouping by day and
// author, mentions, name suggestions, and the small texts of the composer.
import { charCount } from './util.js';

/** @typedef {import('./protocol.js').ChatMessage} ChatMessage */

export const MAX_MESSAGE = 4000;
export const COUNTER_FROM = 3500;
export const CONTINUE_MS = 5 * 60 * 1000;
export const MAX_SUGGESTIONS = 6;

export const TEXTS = {
  deleted: 'сообщение удалено',
  file: 'файл',
  edited: ' (изменено)',
};

const time = (m) => Date.parse(m.at) || 0;

/**
 * Loaded messages of one channel: merged by id, sorted by time, with the
 * "more" flag of the oldest page.
 */
export class ChannelLog {
  constructor() {
    /** @type {ChatMessage[]} */
    this.messages = [];
    this.more = false;
    this.loaded = false; // the newest page has arrived
    this.requested = false; // the newest page was asked for
  }

  /**
   * Takes a page of history. A page without "before" is the newest one and
   * decides "more" only when nothing older is loaded yet.
   * @param {import('./protocol.js').HistoryMessage} page
   */
  addPage(page) {
    const had = this.messages.length;
    const oldestBefore = had ? this.messages[0].id : '';
    this.merge(page.messages || []);
    if (page.before) {
      if (page.before === oldestBefore || !had) this.more = !!page.more;
    } else if (!this.loaded) {
      this.more = !!page.more;
    }
    this.loaded = true;
  }

  /** @param {ChatMessage[]} incoming */
  merge(incoming) {
    const byId = new Map(this.messages.map((m) => [m.id, m]));
    for (const m of incoming) if (m && m.id) byId.set(m.id, m);
    this.messages = [...byId.values()].sort((a, b) => time(a) - time(b));
  }

  /** @param {ChatMessage} m */
  add(m) {
    this.merge([m]);
  }

  /** Takes an edited message; quotes of it show the new text. */
  edit(m) {
    if (this.messages.some((x) => x.id === m.id)) this.merge([m]);
    this.messages = this.messages.map((x) => (x.reply && !x.reply.gone && x.reply.id === m.id ? { ...x, reply: { ...x.reply, text: m.text } } : x));
  }

  /** Removes a message; quotes of it become marked gone. */
  remove(id) {
    this.messages = this.messages
      .filter((m) => m.id !== id)
      .map((m) => (m.reply && m.reply.id === id ? { ...m, reply: { id, gone: true } } : m));
  }

  get(id) {
    return this.messages.find((m) => m.id === id) || null;
  }

  get oldest() {
    return this.messages[0] || null;
  }
}

/** The local calendar day of a time, as a key. */
export function dayKey(at) {
  const d = new Date(at);
  return `${d.getFullYear()}-${d.getMonth() + 1}-${d.getDate()}`;
}

/**
 * The message list with day dividers; a message continues the group of the
 * previous one by the same person less than five minutes earlier.
 * @param {ChatMessage[]} messages
 * @returns {Array<{kind: 'day', at: string} | {kind: 'message', message: ChatMessage, continuation: boolean}>}
 */
export function layoutMessages(messages) {
  const out = [];
  let prev = null;
  for (const m of messages) {
    const newDay = !prev || dayKey(prev.at) !== dayKey(m.at);
    if (newDay) out.push({ kind: 'day', at: m.at });
    const continuation = !newDay && prev.authorUid === m.authorUid && time(m) - time(prev) < CONTINUE_MS && time(m) >= time(prev);
    out.push({ kind: 'message', message: m, continuation });
    prev = m;
  }
  return out;
}

/**
 * The rows of a message list, oldest first: a day divider before each day's
 * first message, then the messages. The caller makes (or reuses) the nodes:
 * `day` gets the day's label, `message` a message and whether it continues
 * the group above.
 * @template N
 * @param {ChatMessage[]} messages
 * @param {{day: (label: string) => N, message: (m: ChatMessage, continuation: boolean) => N}} make
 * @returns {N[]}
 */
export function messageRows(messages, { day, message }) {
  return layoutMessages(messages).map((item) => (item.kind === 'day' ? day(longDate(item.at)) : message(item.message, item.continuation)));
}

const WORD_CHAR = /[\p{L}\p{N}_]/u;

/**
 * Whether a text mentions a name: the at sign and the name, compared without
 * case, not followed directly by a letter or digit.
 */
export function mentions(text, name) {
  if (!name) return false;
  const hay = String(text || '').toLocaleLowerCase('ru');
  const needle = '@' + name.toLocaleLowerCase('ru');
  for (let i = hay.indexOf(needle); i >= 0; i = hay.indexOf(needle, i + 1)) {
    const after = hay[i + needle.length];
    if (after === undefined || !WORD_CHAR.test(after)) return true;
  }
  return false;
}

/**
 * Whether a message is highlighted for the viewer: it mentions the viewer's
 * name or replies to the viewer's message.
 * @param {ChatMessage} m
 */
export function isForMe(m, { uid, name }) {
  if (m.authorUid === uid) return false;
  return mentions(m.text, name) || (!!m.reply && m.reply.authorUid === uid);
}

/**
 * The word being typed after an at sign at the caret, or null.
 * @returns {{start: number, query: string}|null}
 */
export function mentionAt(text, caret) {
  const before = text.slice(0, caret);
  const m = /(?:^|\s)@([^\s@]*)$/u.exec(before);
  if (!m) return null;
  return { start: caret - m[1].length - 1, query: m[1] };
}

/**
 * Up to six people whose name or shown name starts with the query.
 * @param {Array<{uid: string, name: string, shown: string}>} people
 */
export function suggestNames(people, query) {
  const q = query.toLocaleLowerCase('ru');
  const seen = new Set();
  const out = [];
  for (const p of people) {
    if (seen.has(p.uid)) continue;
    if (p.name.toLocaleLowerCase('ru').startsWith(q) || p.shown.toLocaleLowerCase('ru').startsWith(q)) {
      seen.add(p.uid);
      out.push(p);
      if (out.length === MAX_SUGGESTIONS) break;
    }
  }
  return out;
}

/** Inserts "@name " for the typed word. */
export function insertMention(text, start, caret, name) {
  const insert = `@${name} `;
  return { text: text.slice(0, start) + insert + text.slice(caret), caret: start + insert.length };
}

/** The one-line snippet of a replied-to message or quote. */
export function replySnippet(m) {
  if (!m || m.gone) return TEXTS.deleted;
  const t = String(m.text || '').replace(/\s+/g, ' ').trim();
  if (t) return t;
  return m.file ? TEXTS.file : '';
}

/** The counter above the composer, shown from 3500 characters on. */
export function counterText(text) {
  const n = charCount(text);
  return n > COUNTER_FROM ? `${n} / ${MAX_MESSAGE}` : '';
}

/** Whether a composer text may be sent (trimmed, 1 to 4000 characters). */
export function sendable(text) {
  const n = charCount(String(text || '').trim());
  return n >= 1 && n <= MAX_MESSAGE;
}

const LONG_DATE = new Intl.DateTimeFormat('ru-RU', { day: 'numeric', month: 'long', year: 'numeric' });
const CLOCK = new Intl.DateTimeFormat('ru-RU', { hour: '2-digit', minute: '2-digit' });
const FULL = new Intl.DateTimeFormat('ru-RU', { dateStyle: 'long', timeStyle: 'short' });

/** The Russian long date of a day divider: "5 марта 2025 г.". */
export const longDate = (at) => LONG_DATE.format(new Date(at));
/** Hours and minutes. */
export const clock = (at) => CLOCK.format(new Date(at));
/** Date and time for a tooltip. */
export const fullTime = (at) => FULL.format(new Date(at));

/**
 * The shown size of a picture that fits a box, never enlarged; unknown sizes
 * get the box.
 */
export function fitSize(width, height, maxW = 420, maxH = 320) {
  const w = Number(width) || 0;
  const h = Number(height) || 0;
  if (w <= 0 || h <= 0) return { width: maxW, height: maxH };
  const k = Math.min(1, maxW / w, maxH / h);
  return { width: Math.max(1, Math.round(w * k)), height: Math.max(1, Math.round(h * k)) };
}

/**
 * A size in КБ (at least 1) below 1 MiB, else in МБ with one decimal.
 * @param {number} bytes
 */
export function formatSize(bytes) {
  const n = Math.max(0, Number(bytes) || 0);
  if (n < 1024 * 1024) return `${Math.max(1, Math.round(n / 1024))} КБ`;
  return `${(n / (1024 * 1024)).toFixed(1).replace('.', ',')} МБ`;
}

/**
 * What a viewer may do with a message, in menu order: reply where they may
 * write, copy always, edit their own text, delete their own or any with the
 * right to manage messages.
 * @param {ChatMessage} m
 * @param {{uid: string, canReply: boolean, canManage: boolean}} viewer
 * @returns {Array<'reply'|'copy'|'edit'|'remove'>}
 */
export function messageActionKinds(m, { uid, canReply, canManage }) {
  const mine = m.authorUid === uid;
  const out = [];
  if (canReply) out.push('reply');
  out.push('copy');
  if (mine && m.text) out.push('edit');
  if (mine || canManage) out.push('remove');
  return out;
}

/**
 * Where the list scrolls after a render: to the bottom when it sticks there,
 * by the added height when older messages arrived above (what was in view
 * stays in view), else nowhere (null).
 * @param {{stick: boolean, olderArrived: boolean, prevTop: number, prevHeight: number, height: number}} s
 * @returns {number|null}
 */
export function scrollAfterRender({ stick, olderArrived, prevTop, prevHeight, height }) {
  if (stick) return height;
  if (olderArrived) return prevTop + (height - prevHeight);
  return null;
}

/**
 * Whether a scroll of the list asks for the older page by itself: only near
 * the top of the list as drawn. A page arrives a frame before it is drawn, and
 * the scroll reported in between belongs to what it replaces (the loading
 * placeholder, or the channel before, both left at the top), not to a reader
 * who went up.
 * @param {ChannelLog|undefined} log
 * @param {string} drawnFirstId  the oldest message the list shows ('' for none)
 * @param {number} scrollTop
 * @param {number} margin  how near the top counts, in pixels
 */
export function loadsOlderOnScroll(log, drawnFirstId, scrollTop, margin) {
  if (!log || !log.loaded || !log.more || log.loadingOlder) return false;
  return !!drawnFirstId && log.messages[0]?.id === drawnFirstId && scrollTop < margin;
}
