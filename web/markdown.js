// A small Markdown renderer for what people write. Text is parsed into a plain
// tree (no DOM), and the tree is built into DOM nodes: foreign text only ever
// becomes text nodes, links with checked http(s) addresses, and code.

/**
 * Inline nodes.
 * @typedef {{t: 'text', v: string}
 *   | {t: 'code', v: string}
 *   | {t: 'link', href: string, v: string}
 *   | {t: 'strong'|'em'|'del'|'spoiler', c: Inline[]}} Inline
 *
 * Block nodes.
 * @typedef {{t: 'p', c: Inline[]}
 *   | {t: 'codeblock', lang: string, v: string}
 *   | {t: 'quote', c: Block[]}
 *   | {t: 'list', ordered: boolean, start: number, items: Inline[][]}
 *   | {t: 'h', level: number, c: Inline[]}} Block
 */

export const TEXTS = {
  copy: 'Копировать',
  copyTitle: 'Скопировать код',
  copied: 'Скопировано',
  inlineTitle: 'Нажмите, чтобы скопировать',
  spoilerTitle: 'Спойлер — нажмите, чтобы показать',
};

export const HIGHLIGHT_LIMIT = 30000;

const FENCE_OPEN = /^[ \t]*```[ \t]*([A-Za-z0-9_+#.-]{0,20})[ \t]*$/;
const FENCE_CLOSE = /^[ \t]*```[ \t]*$/;
const LIST_ITEM = /^\s*(?:([-*•])|(\d{1,3})[.)])\s+(.*)$/;
const HEADING = /^(#{1,3})\s+(.*)$/;
const BLANK = /^\s*$/;

/**
 * Parses text into blocks.
 * @param {string} text
 * @param {{headings?: boolean}} [options]
 * @returns {Block[]}
 */
export function parseMarkdown(text, { headings = true } = {}) {
  return parseBlocks(String(text ?? '').split(/\r\n|\r|\n/), headings);
}

/** @returns {Block[]} */
function parseBlocks(lines, headings) {
  /** @type {Block[]} */
  const blocks = [];
  let para = [];
  const flush = () => {
    if (para.length) blocks.push({ t: 'p', c: parseInline(para.join('\n')) });
    para = [];
  };
  let i = 0;
  while (i < lines.length) {
    const line = lines[i];
    const fence = FENCE_OPEN.exec(line);
    // A fence alone on the last line stays text.
    if (fence && i + 1 < lines.length) {
      flush();
      let j = i + 1;
      while (j < lines.length && !FENCE_CLOSE.test(lines[j])) j++;
      blocks.push({ t: 'codeblock', lang: fence[1], v: lines.slice(i + 1, j).join('\n') });
      i = j + 1;
      continue;
    }
    if (line.startsWith('>')) {
      flush();
      const inner = [];
      while (i < lines.length && lines[i].startsWith('>')) inner.push(lines[i++].replace(/^> ?/, ''));
      blocks.push({ t: 'quote', c: parseBlocks(inner, headings) });
      continue;
    }
    const item = LIST_ITEM.exec(line);
    if (item) {
      flush();
      const ordered = !item[1];
      const start = ordered ? parseInt(item[2], 10) : 1;
      const items = [];
      while (i < lines.length) {
        const m = LIST_ITEM.exec(lines[i]);
        if (!m || !m[1] !== ordered) break;
        items.push(parseInline(m[3]));
        i++;
      }
      blocks.push({ t: 'list', ordered, start, items });
      continue;
    }
    const heading = headings ? HEADING.exec(line) : null;
    if (heading) {
      flush();
      blocks.push({ t: 'h', level: heading[1].length + 2, c: parseInline(heading[2]) });
      i++;
      continue;
    }
    if (BLANK.test(line)) flush();
    else para.push(line);
    i++;
  }
  flush();
  return blocks;
}

const INLINE_CODE = /`([^`\n]+)`/y;
const LINK = /\[([^\]\n]{1,300})\]\((https?:\/\/[^\s)]+)\)/y;
const BARE_URL = /https?:\/\/[^\s<>"']+/y;
const URL_TRAIL = /[.,;:!?)\]]+$/;
const SPACE = /\s/;
const WORD = /[\p{L}\p{N}]/u;

/** Only http and https addresses become links. */
export function safeHref(href) {
  try {
    const u = new URL(href);
    return u.protocol === 'http:' || u.protocol === 'https:' ? u.href : null;
  } catch {
    return null;
  }
}

/**
 * Content between an opening and a closing marker: it may not start or end
 * with white space; with `oneLine` it may not cross a line break.
 */
function delimited(text, i, marker, { oneLine = false, skipDouble = false, closeOk = null } = {}) {
  const start = i + marker.length;
  if (start >= text.length || SPACE.test(text[start])) return null;
  for (let j = start + 1; j < text.length; j++) {
    if (oneLine && text[j] === '\n') return null;
    if (!text.startsWith(marker, j)) continue;
    // A single-star italic steps over "**" so that bold can nest inside it.
    if (skipDouble && text[j + 1] === marker) {
      j++;
      continue;
    }
    if (SPACE.test(text[j - 1])) continue;
    if (closeOk && !closeOk(j + marker.length)) continue;
    return { inner: text.slice(start, j), end: j + marker.length };
  }
  return null;
}

function sticky(re, text, i) {
  re.lastIndex = i;
  return re.exec(text);
}

/** The inline rules at one position, in their order; the first match wins. */
function matchAt(text, i) {
  const c = text[i];
  if (c === '`') {
    const m = sticky(INLINE_CODE, text, i);
    if (m) return { node: { t: 'code', v: m[1] }, end: i + m[0].length };
  }
  if (c === '[') {
    const m = sticky(LINK, text, i);
    const href = m && safeHref(m[2]);
    if (href) return { node: { t: 'link', href, v: m[1] }, end: i + m[0].length };
  }
  if (c === 'h') {
    const m = sticky(BARE_URL, text, i);
    if (m) {
      const raw = m[0].replace(URL_TRAIL, '');
      const href = /^https?:\/\/./.test(raw) ? safeHref(raw) : null;
      if (href) return { node: { t: 'link', href, v: raw }, end: i + raw.length };
    }
  }
  const pairs = [
    ['**', 'strong', {}],
    ['~~', 'del', {}],
    ['||', 'spoiler', {}],
    ['*', 'em', { oneLine: true, skipDouble: true }],
  ];
  for (const [marker, t, opts] of pairs) {
    if (!text.startsWith(marker, i)) continue;
    const d = delimited(text, i, marker, opts);
    if (d) return { node: { t, c: parseInline(d.inner) }, end: d.end };
  }
  if (c === '_' && !(i > 0 && WORD.test(text[i - 1]))) {
    const d = delimited(text, i, '_', { oneLine: true, closeOk: (after) => !(after < text.length && WORD.test(text[after])) });
    if (d) return { node: { t: 'em', c: parseInline(d.inner) }, end: d.end };
  }
  return null;
}

const TRIGGERS = new Set(['`', '[', 'h', '*', '~', '|', '_']);

/**
 * Parses inline Markdown.
 * @param {string} text
 * @returns {Inline[]}
 */
export function parseInline(text) {
  /** @type {Inline[]} */
  const out = [];
  let buf = '';
  let i = 0;
  while (i < text.length) {
    if (TRIGGERS.has(text[i])) {
      const m = matchAt(text, i);
      if (m) {
        if (buf) out.push({ t: 'text', v: buf });
        buf = '';
        out.push(m.node);
        i = m.end;
        continue;
      }
    }
    buf += text[i++];
  }
  if (buf) out.push({ t: 'text', v: buf });
  return out;
}

/**
 * The first http(s) link of a tree that is not inside code or a spoiler (the
 * link that gets a preview).
 * @param {Array<Block|Inline>} nodes
 * @returns {string|null}
 */
export function firstLink(nodes) {
  for (const n of nodes) {
    if (n.t === 'link') return n.href;
    if (n.t === 'spoiler' || n.t === 'code' || n.t === 'codeblock') continue;
    const kids = n.t === 'list' ? n.items.flat() : n.c;
    const found = kids ? firstLink(kids) : null;
    if (found) return found;
  }
  return null;
}

const ALIASES = {
  js: 'javascript',
  ts: 'typescript',
  py: 'python',
  sh: 'bash',
  shell: 'bash',
  ps: 'powershell',
  ps1: 'powershell',
  yml: 'yaml',
  html: 'xml',
  cs: 'csharp',
  'c++': 'cpp',
  golang: 'go',
  rs: 'rust',
  kt: 'kotlin',
  md: 'markdown',
};

/** The highlighter's name for a fence's language word. */
export function languageName(word) {
  const w = String(word || '').toLowerCase();
  return ALIASES[w] || w;
}

// ---- DOM -----------------------------------------------------------------

let copyHandler = (text) => globalThis.navigator?.clipboard?.writeText(text);

/** Sets what copying does (the page also shows a notice). */
export function onCopy(handler) {
  copyHandler = handler;
}

let highlighter = null;

/** Loads the highlighter on first use; failure leaves code as plain text. */
function loadHighlighter() {
  highlighter ??= import('./code-highlight.js').catch(() => null);
  return highlighter;
}

function highlightLater(doc, codeEl, labelEl, text, word) {
  if (text.length > HIGHLIGHT_LIMIT || !text) return;
  loadHighlighter()
    .then((mod) => mod?.highlightCode(doc, codeEl, text, languageName(word)))
    .then(
      (detected) => {
        if (detected && !labelEl.textContent) labelEl.textContent = detected;
      },
      () => {
        // plain text stays
      },
    );
}

/** What a spoiler shows in plain text: its content stays hidden. */
export const SPOILER_PLAIN = '•••';

function inlinePlain(nodes) {
  return nodes.map((n) => (n.t === 'text' || n.t === 'code' || n.t === 'link' ? n.v : n.t === 'spoiler' ? SPOILER_PLAIN : inlinePlain(n.c))).join('');
}

function blocksPlain(blocks) {
  return blocks
    .map((b) => (b.t === 'codeblock' ? b.v : b.t === 'quote' ? blocksPlain(b.c) : b.t === 'list' ? b.items.map(inlinePlain).join(' ') : inlinePlain(b.c)))
    .join(' ');
}

/**
 * The text a reader sees, without the Markdown markers: for one-line quotes
 * of a message. Spoilers stay hidden.
 * @param {string} text
 */
export function plainText(text) {
  return blocksPlain(parseMarkdown(text, { headings: false }));
}

/**
 * Splits a text at mentions of known names: an at sign at the start or after
 * a non-word character, then a name (compared without case; the longest
 * wins) not followed by a letter or digit.
 * @param {string} text
 * @param {string[]} names
 * @returns {Array<{text: string} | {mention: string}>}
 */
export function splitMentions(text, names) {
  const out = [];
  if (!names.length || !text.includes('@')) return [{ text }];
  const lower = text.toLocaleLowerCase('ru');
  const sorted = [...new Set(names.filter(Boolean).map((n) => n.toLocaleLowerCase('ru')))].sort((a, b) => b.length - a.length);
  let from = 0;
  for (let i = text.indexOf('@'); i >= 0; i = text.indexOf('@', i + 1)) {
    if (i > 0 && WORD.test(text[i - 1])) continue;
    const name = sorted.find((n) => lower.startsWith(n, i + 1) && !WORD.test(text[i + 1 + n.length] || ''));
    if (!name) continue;
    if (i > from) out.push({ text: text.slice(from, i) });
    out.push({ mention: text.slice(i, i + 1 + name.length) });
    from = i + 1 + name.length;
    i = from - 1;
  }
  if (from < text.length) out.push({ text: text.slice(from) });
  return out;
}

// Names styled as mentions while a text renders (set by renderMarkdown).
let mentionNames = [];
let ownName = '';

function el(doc, tag, className, text) {
  const e = doc.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

/** Text with its line breaks as <br>. */
function appendText(doc, parent, text) {
  const parts = text.split('\n');
  parts.forEach((part, k) => {
    if (k) parent.appendChild(doc.createElement('br'));
    if (part) parent.appendChild(doc.createTextNode(part));
  });
}

function appendWithMentions(doc, parent, text) {
  for (const part of splitMentions(text, mentionNames)) {
    if ('text' in part) appendText(doc, parent, part.text);
    else parent.appendChild(el(doc, 'span', part.mention.slice(1).toLocaleLowerCase('ru') === ownName ? 'md-mention md-mention-me' : 'md-mention', part.mention));
  }
}

function buildInline(doc, parent, nodes) {
  for (const n of nodes) {
    switch (n.t) {
      case 'text':
        appendWithMentions(doc, parent, n.v);
        break;
      case 'code': {
        const c = el(doc, 'code', 'md-inline-code', n.v);
        c.tabIndex = 0;
        c.setAttribute('role', 'button');
        c.title = TEXTS.inlineTitle;
        parent.appendChild(c);
        break;
      }
      case 'link': {
        const a = el(doc, 'a', 'md-link', n.v);
        a.href = n.href;
        a.target = '_blank';
        a.rel = 'noopener noreferrer';
        a.referrerPolicy = 'no-referrer';
        parent.appendChild(a);
        break;
      }
      case 'spoiler': {
        const s = el(doc, 'span', 'md-spoiler');
        s.tabIndex = 0;
        s.setAttribute('role', 'button');
        s.title = TEXTS.spoilerTitle;
        buildInline(doc, s, n.c);
        parent.appendChild(s);
        break;
      }
      default: {
        const e = el(doc, n.t === 'strong' ? 'strong' : n.t === 'em' ? 'em' : 'del');
        buildInline(doc, e, n.c);
        parent.appendChild(e);
      }
    }
  }
}

function buildBlocks(doc, parent, blocks) {
  for (const b of blocks) {
    switch (b.t) {
      case 'p': {
        const p = el(doc, 'p', 'md-p');
        buildInline(doc, p, b.c);
        parent.appendChild(p);
        break;
      }
      case 'h': {
        const h = el(doc, `h${b.level}`, 'md-h');
        buildInline(doc, h, b.c);
        parent.appendChild(h);
        break;
      }
      case 'quote': {
        const q = el(doc, 'blockquote', 'md-quote');
        buildBlocks(doc, q, b.c);
        parent.appendChild(q);
        break;
      }
      case 'list': {
        const l = el(doc, b.ordered ? 'ol' : 'ul', 'md-list');
        if (b.ordered && b.start !== 1) l.setAttribute('start', String(b.start));
        for (const item of b.items) {
          const li = el(doc, 'li');
          buildInline(doc, li, item);
          l.appendChild(li);
        }
        parent.appendChild(l);
        break;
      }
      case 'codeblock': {
        const box = el(doc, 'div', 'md-code');
        const head = el(doc, 'div', 'md-code-head');
        const label = el(doc, 'span', 'md-code-lang', b.lang);
        const copy = el(doc, 'button', 'md-copy', TEXTS.copy);
        copy.type = 'button';
        copy.title = TEXTS.copyTitle;
        head.append(label, copy);
        const pre = el(doc, 'pre', 'md-pre');
        const code = el(doc, 'code', 'md-code-text', b.v);
        pre.appendChild(code);
        box.append(head, pre);
        parent.appendChild(box);
        highlightLater(doc, code, label, b.v, b.lang);
        break;
      }
    }
  }
}

/**
 * Renders Markdown into a document fragment; "@name" of one of `names` is
 * marked as a mention, more strongly when it is `self`.
 * @param {string} text
 * @param {{headings?: boolean, document?: Document, names?: string[], self?: string}} [options]
 */
export function renderMarkdown(text, { headings = true, document: doc = globalThis.document, names = [], self = '' } = {}) {
  const frag = doc.createDocumentFragment();
  mentionNames = self ? [...names, self] : names;
  ownName = self.toLocaleLowerCase('ru');
  try {
    buildBlocks(doc, frag, parseMarkdown(text, { headings }));
  } finally {
    mentionNames = [];
    ownName = '';
  }
  return frag;
}

/**
 * Renders inline Markdown (one line of formatting, no blocks) into nodes.
 * @param {string} text
 * @param {Document} [doc]
 * @returns {Node[]}
 */
export function renderInline(text, doc = globalThis.document) {
  const frag = doc.createDocumentFragment();
  buildInline(doc, frag, parseInline(String(text ?? '')));
  return [...frag.childNodes];
}

function flash(target, className, ms, restore) {
  target.classList.add(className);
  setTimeout(() => {
    target.classList.remove(className);
    restore?.();
  }, ms);
}

function activate(target) {
  if (target.classList.contains('md-spoiler')) {
    target.classList.add('md-revealed');
    target.removeAttribute('title');
    target.removeAttribute('role');
    target.tabIndex = -1;
    return true;
  }
  if (target.classList.contains('md-inline-code')) {
    copyHandler(target.textContent);
    flash(target, 'md-copied', 900);
    return true;
  }
  if (target.classList.contains('md-copy')) {
    const code = target.closest('.md-code')?.querySelector('.md-code-text');
    if (!code) return false;
    copyHandler(code.textContent);
    target.textContent = TEXTS.copied;
    flash(target, 'md-copied', 1500, () => (target.textContent = TEXTS.copy));
    return true;
  }
  return false;
}

/** Click and key handling for copyable code and spoilers under a container. */
export function installMarkdownBehaviour(container) {
  const find = (ev) => ev.target instanceof Element && ev.target.closest('.md-spoiler:not(.md-revealed), .md-inline-code, .md-copy');
  container.addEventListener('click', (ev) => {
    const t = find(ev);
    if (t && activate(t)) {
      ev.preventDefault();
      ev.stopPropagation();
    }
  });
  container.addEventListener('keydown', (ev) => {
    if (ev.key !== 'Enter' && ev.key !== ' ') return;
    const t = find(ev);
    // Buttons answer Enter and Space by themselves with a click.
    if (t && !t.classList.contains('md-copy') && activate(t)) ev.preventDefault();
  });
}
