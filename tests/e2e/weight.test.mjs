// What the page costs on the wire: the servers window before connecting, and
// the first channel with a code block (the highlighter included).
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { connect } from '../integration/client.mjs';
import { startServer } from '../integration/harness.mjs';
import { connectAs, launchBrowser, openPage } from './browser.mjs';

const KB = 1024;
let srv;
let chrome;

before(async () => {
  srv = await startServer();
  chrome = await launchBrowser();
});

after(async () => {
  await chrome?.close();
  await srv?.stop();
});

/** Records every HTTP response of a page with its size on the wire (headers and encoded body). */
function meter(page) {
  const seen = [];
  const pending = [];
  page.on('requestfinished', (req) => {
    const entry = { url: req.url(), bytes: 0, headers: {} };
    seen.push(entry);
    pending.push(
      (async () => {
        const [sizes, res] = await Promise.all([req.sizes(), req.response()]);
        entry.bytes = sizes.responseHeadersSize + sizes.responseBodySize;
        entry.headers = (await res?.allHeaders()) || {};
      })(),
    );
  });
  return {
    seen,
    // The sizes arrive after the event: wait for all of them before adding up.
    settled: () => Promise.all(pending),
    total: () => seen.reduce((n, e) => n + e.bytes, 0),
  };
}

test('the page weighs under 80 KB before connecting and under 200 KB with a first channel that holds code', async (t) => {
  const bot = await connect(srv.wsURL, { name: 'Бот' });
  bot.send({ type: 'message', channelId: 'general', text: '```js\nconst answer = () => 42; // код\n```', replyTo: '', fileId: '' });
  await bot.next((m) => m.type === 'message');
  bot.close();

  const context = await chrome.browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const m = meter(page);
  await page.goto(srv.base);
  await page.waitForSelector('#servers-dialog[open]');
  await page.waitForLoadState('networkidle');
  await m.settled();
  const beforeConnect = { requests: m.seen.length, bytes: m.total() };

  await connectAs(page, 'Гость');
  await page.locator('#messages .md-code-text .hljs-keyword').first().waitFor();
  await page.waitForLoadState('networkidle');
  await m.settled();
  const withChannel = { requests: m.seen.length, bytes: m.total() };
  const figures = `before connecting: ${beforeConnect.requests} requests, ${(beforeConnect.bytes / KB).toFixed(1)} KB; ` +
    `with the first channel and its code block: ${withChannel.requests} requests, ${(withChannel.bytes / KB).toFixed(1)} KB`;
  t.diagnostic(figures);
  console.log(`page weight: ${figures}`);
  if (process.env.PELMAR_WEIGHT_DETAIL) for (const e of m.seen) console.log(e.bytes, e.url);

  const files = m.seen.filter((e) => !e.url.includes('/api/') && !e.url.endsWith('/ws'));
  const highlighter = files.filter((e) => e.url.includes('/vendor/highlight'));
  assert.deepEqual(highlighter.map((e) => new URL(e.url).pathname), ['/vendor/highlight.min.js']);
  for (const e of files.filter((x) => /\.(js|css|html)$|\/$/.test(x.url))) {
    // The version module is a line long: compression gains nothing on it.
    if (!e.url.endsWith('/version.js')) {
      assert.equal(e.headers['content-encoding'], 'gzip', e.url);
      assert.match(e.headers.vary || '', /Accept-Encoding/, e.url);
    }
    // The headers every answer carries stay.
    assert.equal(e.headers['x-content-type-options'], 'nosniff', e.url);
    assert.equal(e.headers['cache-control'], 'no-store', e.url);
    assert.match(e.headers['content-security-policy'] || '', /frame-ancestors 'none'/, e.url);
  }
  assert.ok(beforeConnect.bytes < 80 * KB, `before connecting: ${beforeConnect.bytes} bytes`);
  // The voice client, post feeds, the settings and administration windows,
  // the uploader, the emoji table and the rarer highlighter languages load
  // on first use, not with the first channel.
  assert.ok(withChannel.bytes < 200 * KB, `first channel: ${withChannel.bytes} bytes`);
  await context.close();
});
