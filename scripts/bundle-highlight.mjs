// Builds the client's one highlighter file from the highlight.js package: the
// core and the chosen languages (CommonJS builds), each wrapped in its own
// scope, without their comments and indentation, as one ES module.
//   node bundle-highlight.mjs <package folder> <output file> <language>...
import fs from 'node:fs';
import path from 'node:path';

const [pkg, out, ...languages] = process.argv.slice(2);
if (!pkg || !out || !languages.length) {
  console.error('usage: bundle-highlight.mjs <highlight.js folder> <output> <language>...');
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

const wrap = (file) => `(() => {\nconst module = { exports: {} };\n${strip(fs.readFileSync(file, 'utf8'))}\nreturn module.exports;\n})()`;
const version = JSON.parse(fs.readFileSync(path.join(pkg, 'package.json'), 'utf8')).version;

let text = `/*! highlight.js ${version} | BSD-3-Clause, see highlight/LICENSE | core and ${languages.length} languages */\n`;
text += `const hljs = ${wrap(path.join(pkg, 'lib/core.js'))};\n`;
for (const lang of languages) text += `hljs.registerLanguage(${JSON.stringify(lang)}, ${wrap(path.join(pkg, 'lib/languages', `${lang}.js`))});\n`;
text += 'export default hljs;\n';

// Rewritten only on change, so that the embedding step stays quiet.
if (!fs.existsSync(out) || fs.readFileSync(out, 'utf8') !== text) {
  fs.writeFileSync(`${out}.tmp`, text, { mode: 0o644 });
  fs.renameSync(`${out}.tmp`, out);
}
