// The client announces the version of the build that carries it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';

import { buildVersion } from './fakes.mjs';

test('the client\'s version is the build\'s', () => {
  // app.js is the page's entry module and needs a DOM, so its constant is read as text.
  const app = fs.readFileSync(new URL('../../web/app.js', import.meta.url), 'utf8');
  const [, client] = app.match(/export const CLIENT_VERSION = '([^']+)';/) ?? [];
  assert.equal(client, buildVersion);
});
