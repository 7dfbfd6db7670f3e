// Syntax highlighting of code blocks, loaded on the first code block. The
// highlighter's token tree is turned into spans by DOM construction, so its
// HTML output is never parsed. The core comes with the common languages; the
// rarer ones load with the first block that names one or needs detecting.
import hljs from './vendor/highlight.min.js';

let more = null;

function loadMore() {
  more ??= import('./vendor/highlight-more.min.js').then(
    (m) => m.default(hljs),
    (e) => {
      more = null;
      throw e;
    },
  );
  return more;
}

/**
 * The class names of a highlighter scope: "title.function" becomes
 * "hljs-title function_", a sub-language "language:css" becomes "language-css".
 * @param {string} scope
 */
export function scopeClasses(scope) {
  if (scope.startsWith('language:')) return ['language-' + scope.slice(9)];
  const [first, ...rest] = scope.split('.');
  return ['hljs-' + first, ...rest.map((x, i) => x + '_'.repeat(i + 1))];
}

/**
 * Appends the token tree under a parent.
 * @param {Document} doc
 * @param {Node} parent
 * @param {{scope?: string, children: Array<string|object>}} node
 */
export function appendTokens(doc, parent, node) {
  for (const child of node.children || []) {
    if (typeof child === 'string') {
      parent.appendChild(doc.createTextNode(child));
      continue;
    }
    if (!child.scope) {
      appendTokens(doc, parent, child);
      continue;
    }
    const span = doc.createElement('span');
    span.className = scopeClasses(child.scope).join(' ');
    appendTokens(doc, span, child);
    parent.appendChild(span);
  }
}

/**
 * Highlights `text` into `codeEl` with every language at hand: a block in a
 * language of the core waits for nothing. Resolves like highlightInto.
 */
export async function highlightCode(doc, codeEl, text, language) {
  if (!(language && hljs.getLanguage(language))) await loadMore();
  return highlightInto(doc, codeEl, text, language);
}

/**
 * Highlights `text` into `codeEl`. A known language is used as it is
 * (illegal input ignored); anything else is detected. Returns the language
 * name detected, or '' when the language was given.
 */
export function highlightInto(doc, codeEl, text, language) {
  const known = language && hljs.getLanguage(language);
  const result = known ? hljs.highlight(text, { language, ignoreIllegals: true }) : hljs.highlightAuto(text);
  const root = result._emitter?.root;
  if (!root) return '';
  const frag = doc.createDocumentFragment();
  appendTokens(doc, frag, root);
  codeEl.replaceChildren(frag);
  codeEl.classList.add('hljs');
  return known ? '' : result.language || '';
}
