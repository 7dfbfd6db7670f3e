// The client's highlighter, built from the package with comments and
// indentation dropped into two files (the core with the common languages, and
// the rest), must highlight exactly as the package does.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { test } from 'node:test';

import hljs from '../../web/vendor/highlight.min.js';
import registerMore from '../../web/vendor/highlight-more.min.js';

const require = createRequire(import.meta.url);
const original = require('highlight.js/lib/core');

const SAMPLES = [
  'function hello(name) {\n  // <script>\n  return `Привет, ${name}` + /a+b/g.source; /* done */\n}\n',
  '<div class="x" onclick="f()">&amp; text <!-- note --></div>\n<style>p { color: #fff }</style>\n',
  'def area(r: float) -> float:\n    """Doc string"""\n    return 3.14 * r ** 2  # comment\n',
  'SELECT id, name FROM users WHERE age > 21 -- who\nORDER BY name;\n',
  '#include <stdio.h>\nint main(void) { printf("%d\\n", 42); return 0; }\n',
  'key: value\nlist:\n  - "one"\n  - 2\n',
];

test('the first file alone highlights its languages as it will with the second', () => {
  const common = hljs.listLanguages();
  assert.ok(common.includes('javascript') && common.includes('xml') && common.includes('css'), common.join());
  const before = SAMPLES.map((text) => common.map((lang) => hljs.highlight(text, { language: lang, ignoreIllegals: true }).value));
  registerMore(hljs);
  // The second file adds languages only: none of the first is replaced.
  assert.ok(hljs.listLanguages().length > common.length);
  assert.deepEqual(SAMPLES.map((text) => common.map((lang) => hljs.highlight(text, { language: lang, ignoreIllegals: true }).value)), before);
});

test('the bundle knows the same languages and highlights like the package', () => {
  registerMore(hljs);
  const languages = hljs.listLanguages();
  assert.ok(languages.length >= 30, `${languages.length} languages`);
  for (const lang of languages) original.registerLanguage(lang, require(`highlight.js/lib/languages/${lang}`));
  for (const lang of languages) {
    for (const text of SAMPLES) {
      const want = original.highlight(text, { language: lang, ignoreIllegals: true }).value;
      assert.equal(hljs.highlight(text, { language: lang, ignoreIllegals: true }).value, want, `${lang}: ${text.slice(0, 20)}`);
    }
  }
  for (const text of SAMPLES) assert.equal(hljs.highlightAuto(text).language, original.highlightAuto(text).language);
  // Aliases come with the language definitions.
  for (const alias of ['js', 'ts', 'py', 'sh', 'yml', 'html', 'cs', 'c++', 'golang', 'rs', 'kt', 'md']) assert.ok(hljs.getLanguage(alias), alias);
});

test('each file stands alone with no comments left but its notice', () => {
  for (const name of ['highlight.min.js', 'highlight-more.min.js']) {
    const text = fs.readFileSync(new URL(`../../web/vendor/${name}`, import.meta.url), 'utf8');
    assert.equal(text.match(/^\/\*!/gm)?.length, 1, name);
    assert.equal(/^\s*\/\/|^\s*\/\*\*/m.test(text), false, name);
    assert.equal(/\bimport\b.*\bfrom\b/.test(text), false, name);
  }
});
