// Builds the client's highlighter files from the highlight.js package: the
// core and the chosen languages (CommonJS builds), each wrapped in its own
// scope, without their comments and indentation, as one ES module; and,
// after "--", a second module with the rarer languages that registers them
// on that highlighter when a code block first needs one of them.
//   node bundle-highlight.mjs <package folder> <output file> <language>... [-- <second output file> <language>...]
import fs from 'node:fs';
import path from 'node:path';

const args = process.argv.slice(2);
const split = args.indexOf('--');
const [pkg, out, ...languages] = split < 0 ? args : args.slice(0, split);
const [moreOut, ...more] = split < 0 ? [] : args.slice(split + 1);
if (!pkg || !out || !languages.length || (split >= 0 && (!moreOut || !more.length))) {
  console.error('usage: bundle-highlight.mjs <highlight.js folder> <output> <language>... [-- <second output> <language>...]');
  process.exit(2);
}

/**
 * Drops whole-line comments, indentation and blank lines. Only lines that
 * hold nothing but a comment are dropped, so code and literals stay as they
 * are; the unit tests compare the result with the package's own output.
 */
export function strip(source) {
  const out = [];
  let inBlock = false;
  for (const raw of source.split('\n')) {
    const line = raw.trim();
    if (inBlock) {
      if (line.endsWith('*/')) inBlock = false;
      continue;
    }
    if (line.startsWith('/*') && !line.slice(2).includes('*/')) {
      inBlock = true;
      continue;
    }
    if ((line.startsWith('/*') && line.endsWith('*/')) || line.startsWith('//') || !line) continue;
    out.push(line);
  }
  return out.join('\n');
}

const languageFile = (lang) => path.join(pkg, 'lib/languages', `${lang}.js`);

/** The languages a definition embeds by name (its sub-languages). */
function subLanguages(lang) {
  const source = fs.readFileSync(languageFile(lang), 'utf8');
  const names = [];
  for (const m of source.matchAll(/subLanguage:\s*(\[[^\]]*\]|'[^']*'|"[^"]*")/g)) for (const q of m[1].matchAll(/['"]([^'"]+)['"]/g)) names.push(q[1]);
  return names;
}

// A language of the first file must highlight the same before the second
// file is there: what it embeds has to be in the first file too.
for (const lang of languages) {
  const missing = subLanguages(lang).filter((s) => more.includes(s));
  if (missing.length) {
    console.error(`bundle-highlight: ${lang} embeds ${missing.join(', ')}, which must then be in the first file as well`);
    process.exit(2);
  }
}

const wrap = (file) => `(() => {\nconst module = { exports: {} };\n${strip(fs.readFileSync(file, 'utf8'))}\nreturn module.exports;\n})()`;
const register = (lang) => `hljs.registerLanguage(${JSON.stringify(lang)}, ${wrap(languageFile(lang))});\n`;
const version = JSON.parse(fs.readFileSync(path.join(pkg, 'package.json'), 'utf8')).version;
const notice = (what) => `/*! highlight.js ${version} | BSD-3-Clause, see highlight/LICENSE | ${what} */\n`;

let text = notice(`core and ${languages.length} languages`);
text += `const hljs = ${wrap(path.join(pkg, 'lib/core.js'))};\n`;
for (const lang of languages) text += register(lang);
text += 'export default hljs;\n';
write(out, text);

if (moreOut) {
  let second = notice(`${more.length} more languages`);
  second += 'export default function registerMore(hljs) {\n';
  for (const lang of more) second += register(lang);
  second += '}\n';
  write(moreOut, second);
}

// Rewritten only on change, so that the embedding step stays quiet.
function write(file, content) {
  if (!fs.existsSync(file) || fs.readFileSync(file, 'utf8') !== content) {
    fs.writeFileSync(`${file}.tmp`, content, { mode: 0o644 });
    fs.renameSync(`${file}.tmp`, file);
  }
}
