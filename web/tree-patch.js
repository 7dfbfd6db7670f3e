// Redraws that keep the elements on the page: the new picture is built as
// usual, then laid over the elements already there, keyed by channel,
// category or person, so that the node under the pointer survives a state
// broadcast (a click whose target is replaced between press and release is
// lost) and only what changed is touched.
import { syncChildren } from './dom.js';

// A picture loads into its avatar after drawing (and marks it with a class):
// the avatar is known by its picture, so that it keeps it.
const KEYS = ['channel', 'category', 'uid', 'picture'];

const LISTS = new Set(['UL', 'OL']);

/**
 * The key an element is known by: its own data key, else, for a wrapper
 * (a list item holding a room button, a group headed by its category), its
 * first child's. A list itself is never known by its first entry.
 * @param {HTMLElement} el
 */
function keyOf(el) {
  const own = dataKey(el);
  if (own || LISTS.has(el.tagName)) return own;
  const first = el.firstElementChild;
  const inner = first ? dataKey(/** @type {HTMLElement} */ (first)) : '';
  return inner && `in-${inner}`;
}

function dataKey(el) {
  for (const k of KEYS) if (el.dataset?.[k] !== undefined) return `${k}:${el.dataset[k]}`;
  return '';
}

/**
 * What a node may be reused as: text for text, the same tag and key for
 * keyed elements, the same tag and classes for the rest.
 * @param {Node} node
 */
export function signature(node) {
  if (node.nodeType === 3) return '#text';
  if (node.nodeType !== 1) return `#${node.nodeType}`;
  const el = /** @type {HTMLElement} */ (node);
  const key = keyOf(el);
  return key ? `${el.tagName}|${key}` : `${el.tagName}.${el.getAttribute('class') || ''}`;
}

/**
 * Pairs new children with old ones of the same signature, first with first
 * in order; an old child is used at most once.
 * @param {string[]} old  signatures of the children there
 * @param {string[]} fresh  signatures of the children wanted
 * @returns {number[]}  per wanted child, the index of the old one it becomes, or -1
 */
export function pairChildren(old, fresh) {
  const pool = new Map();
  old.forEach((sig, i) => {
    if (!pool.has(sig)) pool.set(sig, []);
    pool.get(sig).push(i);
  });
  return fresh.map((sig) => (pool.get(sig)?.length ? pool.get(sig).shift() : -1));
}

/**
 * Makes `parent`'s children look like `fresh`, reusing what is there:
 * attributes and text are brought up to date, nodes are added, removed or
 * moved only where the picture changed. Event handlers stay those of the
 * element first drawn, so handlers must read what they need at the time of
 * the event (or depend only on the key).
 * @param {Element} parent
 * @param {Node[]} fresh
 */
export function patchChildren(parent, fresh) {
  const old = [...parent.childNodes];
  const pairs = pairChildren(old.map(signature), fresh.map(signature));
  syncChildren(
    parent,
    fresh.map((node, i) => (pairs[i] < 0 ? node : patchNode(old[pairs[i]], node))),
  );
}

/** Brings `old` up to `fresh` and returns the node to keep. */
function patchNode(old, fresh) {
  if (old.nodeType !== 1) {
    if (old.nodeValue !== fresh.nodeValue) old.nodeValue = fresh.nodeValue;
    return old;
  }
  // The same picture: the element that has (or is getting) it stays as it is.
  if (fresh.hasAttribute('data-picture')) return old;
  for (const { name, value } of [...fresh.attributes]) {
    if (old.getAttribute(name) === value) continue;
    // The page's policy refuses style attributes set as text; the style object may change.
    if (name === 'style') old.style.cssText = fresh.style.cssText;
    else old.setAttribute(name, value);
  }
  for (const { name } of [...old.attributes]) if (!fresh.hasAttribute(name)) old.removeAttribute(name);
  patchChildren(old, [...fresh.childNodes]);
  return old;
}
