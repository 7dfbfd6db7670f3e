// DOM construction helpers. Every value from data goes in as text or as a
// property, never as markup.

/**
 * Builds an element.
 * props: class, text, title, hidden, on: {event: fn}, attrs: {name: value},
 * dataset: {key: value}; any other key is set as a property.
 * @param {string} tag
 * @param {Record<string, any>|null} [props]
 * @param {...(Node|string|number|null|undefined|false|Array<any>)} children
 * @returns {HTMLElement}
 */
export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v === undefined || v === null) continue;
    if (k === 'class') el.className = v;
    else if (k === 'text') el.textContent = v;
    else if (k === 'on') for (const [ev, fn] of Object.entries(v)) el.addEventListener(ev, fn);
    else if (k === 'attrs') for (const [a, av] of Object.entries(v)) av !== false && av != null && el.setAttribute(a, av === true ? '' : String(av));
    else if (k === 'dataset') Object.assign(el.dataset, v);
    else el[k] = v;
  }
  append(el, children);
  return el;
}

function append(el, children) {
  for (const c of children) {
    if (c === null || c === undefined || c === false) continue;
    if (Array.isArray(c)) append(el, c);
    else el.append(c instanceof Node ? c : String(c));
  }
}

const SVG = 'http://www.w3.org/2000/svg';

/** An icon from the page's sprite. */
export function icon(name, className = '') {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('class', `icon ${className}`.trim());
  svg.setAttribute('aria-hidden', 'true');
  const use = document.createElementNS(SVG, 'use');
  use.setAttribute('href', `#i-${name}`);
  svg.appendChild(use);
  return svg;
}

/** A button with an icon and an accessible name. */
export function iconButton(name, title, onClick, className = '') {
  return h('button', { class: `icon-button ${className}`.trim(), type: 'button', title, attrs: { 'aria-label': title }, on: { click: onClick } }, icon(name));
}

export const $ = (id) => /** @type {HTMLElement} */ (document.getElementById(id));

/** Shows or hides an element. */
export function show(el, visible) {
  el.hidden = !visible;
}

// Soft, readable colours for initials; one per person, from the user id.
const HUES = [210, 250, 280, 320, 350, 20, 40, 150, 170, 190];

/** A round picture with initials (pictures themselves come with the image cache). */
export function avatar(name, uid, className = '') {
  const letters = String(name || '?').trim().split(/\s+/).slice(0, 2).map((w) => [...w][0] || '').join('').toUpperCase() || '?';
  const el = h('span', { class: `avatar ${className}`.trim(), text: letters, attrs: { 'aria-hidden': 'true' } });
  let n = 0;
  for (const c of String(uid || name || '')) n = (n * 31 + c.codePointAt(0)) >>> 0;
  el.style.setProperty('--avatar-hue', String(HUES[n % HUES.length]));
  return el;
}

const COLOR = /^#[0-9a-f]{6}$/i;

/** Colours a name with its role's colour when the colour is well-formed. */
export function roleColored(el, color) {
  if (COLOR.test(color || '')) el.style.setProperty('--role-color', color);
  return el;
}

/**
 * Makes a parent's children exactly `nodes`, in order, moving only what is
 * out of place (a full replacement would lose the scroll position).
 * @param {Element} parent
 * @param {Node[]} nodes
 */
export function syncChildren(parent, nodes) {
  let cur = parent.firstChild;
  for (const n of nodes) {
    if (n === cur) {
      cur = cur.nextSibling;
      continue;
    }
    parent.insertBefore(n, cur);
  }
  while (cur) {
    const next = cur.nextSibling;
    cur.remove();
    cur = next;
  }
}

/** Grows a text field with its content. */
export function autosize(el) {
  el.style.height = 'auto';
  el.style.height = `${el.scrollHeight}px`;
}

/** Whether a scrollable element is at (or within a few pixels of) its bottom. */
export function atBottom(el, slack = 24) {
  return el.scrollHeight - el.scrollTop - el.clientHeight <= slack;
}

/**
 * Copies a text to the clipboard. Pages on a plain-HTTP address other than
 * the local machine have no clipboard interface: a selected hidden text
 * field is copied there instead.
 * @returns {Promise<boolean>} whether it worked
 */
export async function copyText(text) {
  try {
    if (navigator.clipboard && window.isSecureContext) {
      await navigator.clipboard.writeText(text);
      return true;
    }
  } catch {
    // fall through to the older way
  }
  const field = h('textarea', { class: 'copy-buffer', value: text, readOnly: true });
  document.body.appendChild(field);
  field.select();
  let ok = false;
  try {
    ok = document.execCommand('copy');
  } catch {
    ok = false;
  }
  field.remove();
  return ok;
}

const sheets = new Map();

/**
 * Adds a style sheet of the client once; for parts of the page that load
 * later. Resolves when the sheet is there (or failed: the part still works,
 * unstyled), so that a part can wait before it shows.
 * @returns {Promise<void>}
 */
export function loadStyle(href) {
  if (!sheets.has(href)) {
    const present = document.querySelector(`link[rel="stylesheet"][href="${href}"]`);
    sheets.set(href, present ? Promise.resolve() : new Promise((resolve) => document.head.append(h('link', { attrs: { rel: 'stylesheet', href }, on: { load: resolve, error: resolve } }))));
  }
  return sheets.get(href);
}
