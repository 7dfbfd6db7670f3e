// Shared pieces of the browser tests: Debian's Chromium through
// playwright-core, a page per person, screenshots.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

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
    // With the resource or script it came from, so that a failure says where.
    if (m.type() === 'error' && !EXPECTED.some((re) => re.test(m.text()))) errors.push(`${m.text()} (${m.location()?.url || 'no address'})`);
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

/** Whether a notice with this text is what the pointer would hit at its centre (nothing covers it). */
export function noticeOnTop(page, text) {
  return page.evaluate((t) => {
    const el = [...document.querySelectorAll('#notices .notice')].find((n) => n.textContent.includes(t));
    if (!el) return false;
    const r = el.getBoundingClientRect();
    return el.contains(document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2));
  }, text);
}

/** The selectors among `selectors` whose boxes overlap a shown notice. */
export function coveredByNotices(page, selectors) {
  return page.evaluate((sels) => {
    const boxes = [...document.querySelectorAll('#notices .notice')].map((n) => n.getBoundingClientRect());
    const hit = (a, b) => a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
    return sels.filter((s) => {
      const el = document.querySelector(s);
      return el && boxes.some((b) => hit(b, el.getBoundingClientRect()));
    });
  }, selectors);
}

/** The message whose own text (not a quote of another) includes a string. */
export function messageOwnText(page, text) {
  return page.locator('#messages .msg', { has: page.locator('.msg-text', { hasText: text }) });
}

/**
 * The contrast ratio (WCAG 2) of the first element matching a selector: its
 * text colour against the first opaque background behind it.
 */
export function contrastOf(page, selector) {
  return page.evaluate((sel) => {
    const el = document.querySelector(sel);
    if (!el) return null;
    const rgb = (c) => c.match(/[\d.]+/g).map(Number);
    const lum = ([r, g, b]) => {
      const f = (v) => ((v /= 255) <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
      return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    let bg = null;
    for (let n = el; n && !bg; n = n.parentElement) {
      const c = rgb(getComputedStyle(n).backgroundColor);
      if (c.length < 4 || c[3] === 1) bg = c;
    }
    bg ??= [255, 255, 255];
    const [a, b] = [lum(rgb(getComputedStyle(el).color)), lum(bg)];
    return (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  }, selector);
}
