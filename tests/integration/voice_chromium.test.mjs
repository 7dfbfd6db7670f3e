// Three browsers in one voice room, in one Chromium start: each page speaks
// the protocol itself (voice_page.js) with the fake microphone; each must
// hear the other two, a muted one must fall silent, and a shared screen
// must show decoded frames at a viewer.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before, test } from 'node:test';

import { chromium } from 'playwright-core';

import { eventually } from './engine_peer.mjs';
import { startServer, tempDir } from './harness.mjs';

const chromiumArgs = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--use-fake-ui-for-media-stream',
  '--use-fake-device-for-media-stream', '--allow-loopback-in-peer-connection',
  '--autoplay-policy=no-user-gesture-required',
];
const pageScript = fs.readFileSync(path.join(path.dirname(fileURLToPath(import.meta.url)), 'voice_page.js'), 'utf8');

let srv, browser, context, profileDir;

before(async () => {
  srv = await startServer();
  profileDir = tempDir('pelmar-chromium-');
  browser = await chromium.launch({ executablePath: '/usr/bin/chromium', args: chromiumArgs, env: { ...process.env, TMPDIR: profileDir } });
  // The server's pages forbid inline scripts; the test's own client is one.
  context = await browser.newContext({ bypassCSP: true });
});

after(async () => {
  await browser?.close();
  await srv?.stop();
  if (profileDir) fs.rmSync(profileDir, { recursive: true, force: true });
});

// A page of the server's own origin (capture needs a secure context, and
// loopback is one) with the voice client in it.
async function voicePage(name) {
  const page = await context.newPage();
  page.on('console', (m) => m.type() === 'log' && console.log(`${name}: ${m.text()}`));
  await page.goto(`${srv.base}/healthz`);
  await page.addScriptTag({ content: pageScript });
  await page.evaluate(([n]) => window.voiceClient.start(n, 'lounge'), [name]);
  page.memberId = await page.evaluate(() => window.voiceClient.id);
  return page;
}

const inbound = (page) => page.evaluate(() => window.voiceClient.inbound());

test('three browsers in one room hear each other; a muted one falls silent; a screen share shows at a viewer', async () => {
  const pages = [];
  for (const name of ['Аня', 'Боря', 'Вика']) pages.push(await voicePage(name));

  for (const page of pages) {
    const others = pages.filter((p) => p !== page).map((p) => p.memberId);
    await eventually(async () => {
      const got = await inbound(page);
      return others.every((id) => got[id]?.packets > 0 && got[id].level > 0);
    }, { timeoutMs: 20000, stepMs: 200 });
  }

  // Muting Аня stops her packets at the others; unmuting brings them back.
  const [a, b, c] = pages;
  await a.evaluate(() => window.voiceClient.mute(true));
  let last = -1;
  await eventually(async () => {
    // Two reads in a row with the same count: nothing flows any more.
    const now = (await inbound(b))[a.memberId].packets;
    const still = now === last;
    last = now;
    return still;
  }, { timeoutMs: 20000, stepMs: 500 });
  const silent = (await inbound(c))[a.memberId].packets;
  await a.evaluate(() => window.voiceClient.mute(false));
  await eventually(async () => (await inbound(c))[a.memberId].packets > silent, { timeoutMs: 20000, stepMs: 200 });

  // Боря shares the (fake) screen; Вика watches it once it shows in the state.
  await b.evaluate(() => window.voiceClient.shareScreen());
  await eventually(() => c.evaluate((id) => window.voiceClient.screenOf(id) !== '', b.memberId), { timeoutMs: 20000, stepMs: 200 });
  await c.evaluate((id) => window.voiceClient.watch(id), b.memberId);
  await eventually(async () => (await inbound(c))[b.memberId]?.frames > 0, { timeoutMs: 20000, stepMs: 200 });
});
