// Link-preview cards under chat messages. The server fetches the page; the
// page asks once per address and remembers the answer, a missing preview
// included, so every message with the same link shares one request.
import { atBottom, h } from './dom.js';
import { compareVersions } from './util.js';
import { youtubeStart } from './youtube.js';

export const PREVIEW_TEXTS = {
  watch: 'Смотреть в PELMAR',
};

/** Servers before this version have no previews. */
export const FIRST_PREVIEW_VERSION = '0.8.0';
const PREVIEW_TIMEOUT_MS = 30000;

/**
 * Previews by address: absent (never asked), pending, none (the server has
 * none) or the record. No DOM.
 */
export class PreviewMap {
  /** @param {(url: string) => Promise<any>} ask  resolves with the record or null; rejects when it could not ask */
  constructor(ask) {
    this.ask = ask;
    /** @type {Map<string, {state: 'pending'|'none'|'ready', preview: any, wait: Promise<any>}>} */
    this.map = new Map();
  }

  /** @returns {'absent'|'pending'|'none'|'ready'} */
  state(url) {
    return this.map.get(url)?.state || 'absent';
  }

  /**
   * The preview of an address: asked on the first call, shared afterwards.
   * A failed request (offline, no answer) is forgotten so that a later
   * message asks again; resolves with null then.
   */
  get(url) {
    const known = this.map.get(url);
    if (known) return known.wait;
    const entry = { state: /** @type {const} */ ('pending'), preview: null, wait: Promise.resolve(null) };
    entry.wait = Promise.resolve()
      .then(() => this.ask(url))
      .then(
        (p) => {
          const ok = isPreview(p);
          Object.assign(entry, { state: ok ? 'ready' : 'none', preview: ok ? p : null });
          return entry.preview;
        },
        () => {
          this.map.delete(url);
          return null;
        },
      );
    this.map.set(url, entry);
    return entry.wait;
  }
}

const isPreview = (p) => !!p && typeof p === 'object' && typeof p.url === 'string';

/** The first http or https link of rendered Markdown that is not inside code or a spoiler. */
export function firstLink(body) {
  for (const a of body.querySelectorAll('a[href]')) {
    if (a.closest('code, .md-code, .md-spoiler')) continue;
    if (/^https?:\/\//i.test(a.getAttribute('href') || '')) return a.getAttribute('href');
  }
  return '';
}

/**
 * The preview slot of a message, or null when it gets none.
 * @param {import('./app.js').App} app
 * @param {{file?: any}} m
 * @param {HTMLElement} body      the rendered text
 * @param {{previews: PreviewMap, openYouTube: (id: string, start: number, title: string, url: string) => void, scroller?: HTMLElement|null}} ctx
 */
export function previewSlot(app, m, body, ctx) {
  if (m.file || !app.settings.linkPreviews) return null;
  if (compareVersions(app.welcome?.version || '0.0.0', FIRST_PREVIEW_VERSION) < 0) return null;
  const url = firstLink(body);
  if (!url) return null;
  const slot = h('div', { class: 'link-preview-slot' });
  ctx.previews.get(url).then((p) => {
    if (!p) return;
    const list = ctx.scroller || null;
    const stick = !!list && atBottom(list);
    slot.replaceChildren(previewCard(p, url, ctx.openYouTube));
    if (!stick || !list) return;
    list.scrollTop = list.scrollHeight;
    // The picture's height is known only once it has been decoded.
    slot.querySelector('img')?.addEventListener('load', () => (list.scrollTop = list.scrollHeight), { once: true });
  });
  return slot;
}

/** Asks the server for an address's preview (null when there is none). */
export function askServer(app) {
  return (url) => app.conn.request({ type: 'link_preview', url }, { expect: 'link_preview', timeoutMs: PREVIEW_TIMEOUT_MS }).then((r) => r?.preview ?? null);
}

function previewCard(p, linkURL, openYouTube) {
  const target = typeof p.url === 'string' && /^https?:\/\//i.test(p.url) ? p.url : linkURL;
  const text = (s) => (typeof s === 'string' ? s : '');
  const image = text(p.image).startsWith('data:image/') ? p.image : '';
  const video = typeof p.youtube === 'string' ? p.youtube : '';
  let picture = null;
  if (image) {
    const img = h('img', { class: 'link-preview-image', src: image, alt: '' });
    picture = video
      ? h(
          'button',
          { class: 'link-preview-picture link-preview-video', type: 'button', title: PREVIEW_TEXTS.watch, attrs: { 'aria-label': PREVIEW_TEXTS.watch }, on: { click: () => openYouTube(video, youtubeStart(linkURL), text(p.title), target) } },
          img,
          h('span', { class: 'media-play-sign', attrs: { 'aria-hidden': 'true' } }),
        )
      : h('a', { class: 'link-preview-picture', href: target, target: '_blank', attrs: { rel: 'noopener noreferrer' } }, img);
  }
  return h(
    'div',
    { class: 'link-preview', dataset: video ? { youtube: video } : {} },
    h(
      'div',
      { class: 'link-preview-text' },
      text(p.site) ? h('div', { class: 'link-preview-site', text: p.site }) : null,
      text(p.title) ? h('a', { class: 'link-preview-title', href: target, target: '_blank', text: p.title, attrs: { rel: 'noopener noreferrer' } }) : null,
      text(p.description) ? h('div', { class: 'link-preview-description', text: p.description }) : null,
      video && !image
        ? h('button', { class: 'button button-small', type: 'button', text: PREVIEW_TEXTS.watch, on: { click: () => openYouTube(video, youtubeStart(linkURL), text(p.title), target) } })
        : null,
    ),
    picture,
  );
}
