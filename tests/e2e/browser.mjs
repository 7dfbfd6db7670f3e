// Shared pieces of the browser tests: Debian's Chromium through
// playwright-core, a page per person, screenshots, and a protocol client
// that plays an extra person without a browser.
import { createHash, generateKeyPairSync, sign } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';
import WebSocket from 'ws';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const artifacts = path.join(root, 'test-artifacts', 'e2e');

const FLAGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--use-fake-ui-for-media-stream',
  '--use-fake-device-for-media-stream',
  '--allow-loopback-in-peer-connection',
];

/**
 * Starts Chromium with its profile folders in a temporary folder that
 * `close` removes.
 */
export async function launchBrowser() {
  const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'pelmar-e2e-'));
  fs.mkdirSync(artifacts, { recursive: true });
  const browser = await chromium.launch({
    executablePath: process.env.PELMAR_CHROMIUM || '/usr/bin/chromium',
    args: FLAGS,
    env: { ...process.env, TMPDIR: tmp },
    downloadsPath: path.join(tmp, 'downloads'),
  });
  return {
    browser,
    tmp,
    async close() {
      await browser.close().catch(() => {});
      fs.rmSync(tmp, { recursive: true, force: true });
    },
  };
}

// Console noise that is expected while a server restarts.
const EXPECTED = [/WebSocket connection to .* failed/, /Failed to load resource: net::ERR_CONNECTION_REFUSED/];

/**
 * A page in a context of its own (its own storage, so its own identity).
 * Page errors and console errors (CSP violations among them) are kept.
 */
export async function openPage(browser, base, { width = 1280, height = 800 } = {}) {
  const context = await browser.newContext({ viewport: { width, height }, acceptDownloads: true });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    if (m.type() === 'error' && !EXPECTED.some((re) => re.test(m.text()))) errors.push(m.text());
  });
  await page.goto(base);
  await page.waitForSelector('#servers-dialog[open]');
  return { context, page, errors };
}

/** Connects from the servers window and waits for "На связи". */
export async function connectAs(page, name) {
  await page.fill('#connect-nick', name);
  await page.click('#connect-button');
  await waitOnline(page);
}

export async function waitOnline(page, timeout = 20000) {
  await page.waitForSelector('#status-connection[data-phase="online"]', { timeout });
}

export async function shot(page, name) {
  await page.screenshot({ path: path.join(artifacts, `${name}.png`), animations: 'disabled' });
}

/** The texts of the loaded messages, oldest first. */
export function messageTexts(page) {
  return page.$$eval('#messages .msg .msg-text', (els) => els.map((e) => e.textContent));
}

/** The message element whose text includes a string. */
export function messageWith(page, text) {
  return page.locator('#messages .msg', { hasText: text });
}

/**
 * A person speaking the WebSocket protocol directly: handshake with a fresh
 * P-256 key, then commands. Used to fill a channel quickly.
 */
export async function protocolClient(wsURL, origin, name) {
  const { publicKey, privateKey } = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const spki = publicKey.export({ format: 'der', type: 'spki' });
  const ws = new WebSocket(wsURL, { headers: { Origin: origin } });
  const inbox = [];
  const waiters = [];
  ws.on('message', (data) => {
    const msg = JSON.parse(String(data));
    inbox.push(msg);
    for (const w of waiters.splice(0)) w();
  });
  async function next(pred, timeoutMs = 10000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      const i = inbox.findIndex(pred);
      if (i >= 0) return inbox.splice(i, 1)[0];
      if (Date.now() > end) throw new Error(`no matching message; have ${inbox.map((m) => m.type).join(',')}`);
      await new Promise((r) => {
        waiters.push(r);
        setTimeout(r, 100);
      });
    }
  }
  const challenge = await next((m) => m.type === 'challenge');
  const nonce = Buffer.from(challenge.nonce, 'base64');
  const signature = sign('sha256', Buffer.concat([Buffer.from('pelmar-hello-v1\n'), nonce]), { key: privateKey, dsaEncoding: 'ieee-p1363' });
  ws.send(JSON.stringify({ type: 'hello', name, publicKey: spki.toString('base64'), signature: signature.toString('base64') }));
  const welcome = await next((m) => m.type === 'welcome' || m.type === 'rejected');
  if (welcome.type !== 'welcome') throw new Error(`rejected: ${welcome.text}`);
  const uid = createHash('sha256').update(spki).digest().subarray(0, 16).toString('hex');
  let seq = 0;
  return {
    uid,
    welcome,
    next,
    send(cmd) {
      ws.send(JSON.stringify(cmd));
    },
    /** Sends a command with a request id and waits for its reply (or the broadcast it causes). */
    async request(cmd, pred) {
      const requestId = `r${++seq}`;
      ws.send(JSON.stringify({ ...cmd, requestId }));
      const reply = await next((m) => m.requestId === requestId || (pred && pred(m)));
      if (reply.type === 'error') throw new Error(reply.text);
      return reply;
    },
    close() {
      ws.close();
    },
  };
}
