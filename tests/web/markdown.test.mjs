import assert from 'node:assert/strict';
import { test } from 'node:test';

import { firstLink, languageName, parseInline, parseMarkdown, plainText, safeHref, splitMentions } from '../../web/markdown.js';

// A compact written form of the tree: B{bold} I{italic} S{strike} SP{spoiler}
// C{code} L{href|text}; text as it is.
const TAG = { strong: 'B', em: 'I', del: 'S', spoiler: 'SP' };
function inl(nodes) {
  return nodes
    .map((n) => {
      if (n.t === 'text') return n.v;
      if (n.t === 'code') return `C{${n.v}}`;
      if (n.t === 'link') return `L{${n.href}|${n.v}}`;
      return `${TAG[n.t]}{${inl(n.c)}}`;
    })
    .join('');
}
function blk(blocks) {
  return blocks.map((b) => {
    switch (b.t) {
      case 'p':
        return `p:${inl(b.c)}`;
      case 'h':
        return `h${b.level}:${inl(b.c)}`;
      case 'codeblock':
        return `code(${b.lang}):${b.v}`;
      case 'quote':
        return `quote[${blk(b.c).join(' / ')}]`;
      case 'list':
        return `${b.ordered ? `ol@${b.start}` : 'ul'}[${b.items.map(inl).join(' | ')}]`;
    }
    return '?';
  });
}

test('inline rules', () => {
  const cases = [
    ['<b>bold</b>', '<b>bold</b>'],
    ['<img src=x onerror=alert(1)>', '<img src=x onerror=alert(1)>'],
    ['**bold** and *it* and _it_', 'B{bold} and I{it} and I{it}'],
    ['**bold *inner* bold**', 'B{bold I{inner} bold}'],
    ['*a **b** c*', 'I{a B{b} c}'],
    ['snake_case_name', 'snake_case_name'],
    ['_word_', 'I{word}'],
    ['a_b_ c', 'a_b_ c'],
    ['_x_y', '_x_y'],
    ['** not bold **', '** not bold **'],
    ['*a\nb*', '*a\nb*'],
    ['**a\nb**', 'B{a\nb}'],
    ['~~gone~~ ||secret||', 'S{gone} SP{secret}'],
    ['`x **y**`', 'C{x **y**}'],
    ['``', '``'],
    ['`a\nb`', '`a\nb`'],
    ['see https://example.com/a_(b).', 'see L{https://example.com/a_(b|https://example.com/a_(b}).'],
    ['(https://example.com/x).', '(L{https://example.com/x|https://example.com/x}).'],
    ['https://example.com/?q="x"', 'L{https://example.com/?q=|https://example.com/?q=}"x"'],
    ['http://', 'http://'],
    ['[site](https://example.com/p?a=1)', 'L{https://example.com/p?a=1|site}'],
    ['[site](javascript:alert(1))', '[site](javascript:alert(1))'],
    ['[x](ftp://example.com)', '[x](ftp://example.com)'],
    ['[](https://example.com)', '[](L{https://example.com/|https://example.com})'],
    ['javascript:alert(1)', 'javascript:alert(1)'],
    ['**', '**'],
    ['a * b * c', 'a * b * c'],
  ];
  for (const [text, want] of cases) assert.equal(inl(parseInline(text)), want, JSON.stringify(text));
});

test('blocks', () => {
  const cases = [
    ['one\ntwo\n\nthree', { headings: false }, ['p:one\ntwo', 'p:three']],
    ['a\r\nb\rc', {}, ['p:a\nb\nc']],
    ['# Title\n## Sub\n### Small\n#### Four', {}, ['h3:Title', 'h4:Sub', 'h5:Small', 'p:#### Four']],
    ['# not a heading in chat', { headings: false }, ['p:# not a heading in chat']],
    ['#tag', {}, ['p:#tag']],
    ['- a\n* b\n• c', {}, ['ul[a | b | c]']],
    ['3. three\n4) four\n- other', {}, ['ol@3[three | four]', 'ul[other]']],
    ['1234. no', {}, ['p:1234. no']],
    ['-no space', {}, ['p:-no space']],
    ['> quoted **b**\n>more\nafter', {}, ['quote[p:quoted B{b}\nmore]', 'p:after']],
    ['> # head\n> - item', {}, ['quote[h3:head / ul[item]]']],
    ['> # head', { headings: false }, ['quote[p:# head]']],
    ['```js\nlet a = 1;\n```\nafter', {}, ['code(js):let a = 1;', 'p:after']],
    ['  ```  c++  \nx\n  ```  ', {}, ['code(c++):x']],
    ['```\nno end\nstill code', {}, ['code():no end\nstill code']],
    ['text\n```', {}, ['p:text\n```']],
    ['```', {}, ['p:```']],
    ['```a b\nx\n```', {}, ['p:```a b\nx\n```']],
    ['```' + 'x'.repeat(21) + '\ny\n```', {}, ['p:```' + 'x'.repeat(21) + '\ny\n```']],
    ['```\n<b>x</b>\n```', {}, ['code():<b>x</b>']],
  ];
  for (const [text, opts, want] of cases) assert.deepEqual(blk(parseMarkdown(text, opts)), want, JSON.stringify(text));
});

test('the first link outside code and spoilers gets the preview', () => {
  const cases = [
    ['`https://a.example` ||https://b.example|| see **https://c.example**', 'https://c.example/'],
    ['```\nhttps://a.example\n```\n- [x](https://d.example)', 'https://d.example/'],
    ['> https://q.example', 'https://q.example/'],
    ['no links', null],
  ];
  for (const [text, want] of cases) assert.equal(firstLink(parseMarkdown(text, { headings: false })), want, text);
});

test('language aliases and link checks', () => {
  const aliases = { js: 'javascript', TS: 'typescript', py: 'python', sh: 'bash', shell: 'bash', ps1: 'powershell', yml: 'yaml', html: 'xml', cs: 'csharp', 'c++': 'cpp', golang: 'go', rs: 'rust', kt: 'kotlin', md: 'markdown', sql: 'sql', '': '' };
  for (const [w, want] of Object.entries(aliases)) assert.equal(languageName(w), want, w);
  assert.equal(safeHref('https://example.com'), 'https://example.com/');
  assert.equal(safeHref('data:text/html,x'), null);
  assert.equal(safeHref('http://'), null);
});

test('quotes show the text without Markdown markers, spoilers still hidden', () => {
  for (const [text, plain] of [
    ['**жирный** и *курсив*, ~~нет~~', 'жирный и курсив, нет'],
    ['[ссылка](https://example.com) и `код`', 'ссылка и код'],
    ['ответ: ||тайна||', 'ответ: •••'],
    ['> цитата\n- один\n- два', 'цитата один два'],
    ['```js\nlet x = 1;\n```', 'let x = 1;'],
    ['# не заголовок', '# не заголовок'],
    ['2 * 3 * 4', '2 * 3 * 4'],
  ]) assert.equal(plainText(text), plain, text);
});

test('mentions of known names are split out of the text', () => {
  const names = ['Аня', 'Аня Петрова', 'Bob'];
  for (const [text, parts] of [
    ['привет, @аня!', [{ text: 'привет, ' }, { mention: '@аня' }, { text: '!' }]],
    ['@Аня Петрова и @Bob', [{ mention: '@Аня Петрова' }, { text: ' и ' }, { mention: '@Bob' }]],
    ['@Анями', [{ text: '@Анями' }]],
    ['mail@Bob', [{ text: 'mail@Bob' }]],
    ['@кто-то', [{ text: '@кто-то' }]],
    ['нет упоминаний', [{ text: 'нет упоминаний' }]],
  ]) assert.deepEqual(splitMentions(text, names), parts, text);
});
