// The client announces the version of the build that carries it: the
// version module is made at build time from the one VERSION file, so the
// sources hold no version of their own.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';

test('the client takes its version from the module made at build time', () => {
  // app.js is the page's entry module and needs a DOM, so it is read as text.
  const app = fs.readFileSync(new URL('../../web/app.js', import.meta.url), 'utf8');
  assert.match(app, /^import \{ CLIENT_VERSION \} from '\.\/version\.js';$/m);
  assert.equal(fs.existsSync(new URL('../../web/version.js', import.meta.url)), false, 'web/version.js is made by the build, not kept in the sources');
  for (const f of fs.readdirSync(new URL('../../web/', import.meta.url))) {
    if (!f.endsWith('.js')) continue;
    const text = fs.readFileSync(new URL(`../../web/${f}`, import.meta.url), 'utf8');
    assert.doesNotMatch(text, /CLIENT_VERSION\s*=/, `${f} sets a version of its own`);
  }
});
