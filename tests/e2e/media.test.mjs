// Pictures, music, link previews, viewers and the own picture in the page,
// with two people in one browser; a small local site plays the linked page.
import assert from 'node:assert/strict';
import http from 'node:http';
import zlib from 'node:zlib';
import { after, before, test } from 'node:test';

import { chunk } from '../integration/pictures.mjs';
import { eventually, startServer } from '../integration/harness.mjs';
import { connectAs, launchBrowser, messageWith, openPage, shot } from './browser.mjs';

// A colourful RGB PNG: a diagonal gradient.
function gradientPNG(w, h) {
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0);
  ihdr.writeUInt32BE(h, 4);
  ihdr[8] = 8;
  ihdr[9] = 2;
  const raw = Buffer.alloc((1 + w * 3) * h);
  for (let y = 0; y < h; y++) {
    const row = y * (1 + w * 3);
    for (let x = 0; x < w; x++) raw.set([Math.round((255 * x) / w), Math.round((255 * y) / h), 160], row + 1 + x * 3);
  }
  return Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), chunk('IHDR', ihdr), chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

// Half a minute of quiet 8 kHz mono sound.
function wav() {
  const data = Buffer.alloc(8000 * 30, 128);
  const head = Buffer.alloc(44);
  head.write('RIFF', 0, 'ascii');
  head.writeUInt32LE(36 + data.length, 4);
  head.write('WAVEfmt ', 8, 'ascii');
  head.writeUInt32LE(16, 16);
  head.writeUInt16LE(1, 20);
  head.writeUInt16LE(1, 22);
  head.writeUInt32LE(8000, 24);
  head.writeUInt32LE(8000, 28);
  head.writeUInt16LE(1, 32);
  head.writeUInt16LE(8, 34);
  head.write('data', 36, 'ascii');
  head.writeUInt32LE(data.length, 40);
  return Buffer.concat([head, data]);
}

const PAGE = `<!doctype html><html><head>
<meta property="og:site_name" content="Тестовый сайт">
<meta property="og:title" content="Карта северных озёр">
<meta property="og:description" content="Подробная карта озёр и рек с маршрутами для байдарок.">
<meta property="og:image" content="/cover.png">
<title>Запасной</title></head><body></body></html>`;

let srv;
let site;
let siteBase;
const siteHits = new Map();
let chrome;
let anna;
let boris;

before(async () => {
  site = http.createServer((req, res) => {
    siteHits.set(req.url, (siteHits.get(req.url) ?? 0) + 1);
    if (req.url === '/lakes') {
      res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
      res.end(PAGE);
    } else if (req.url === '/cover.png') {
      res.writeHead(200, { 'Content-Type': 'image/png' });
      res.end(gradientPNG(320, 180));
    } else {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => site.listen(0, '127.0.0.1', r));
  siteBase = `http://127.0.0.1:${site.address().port}`;
  srv = await startServer({ env: { PELMAR_TEST_PREVIEW_LOCAL: '1' } });
  chrome = await launchBrowser();
  anna = await openPage(chrome.browser, srv.base);
  boris = await openPage(chrome.browser, srv.base);
  await connectAs(anna.page, 'Аня');
  await connectAs(boris.page, 'Борис');
});

after(async () => {
  await chrome?.close();
  await srv?.stop();
  await new Promise((r) => site?.close(r) ?? r());
});

/** Uploads bytes with the page's own token and sends them as a message in the shown channel. */
async function sendFileFrom(page, name, bytes, text = '') {
  return page.evaluate(
    async ({ name, b64, text }) => {
      const app = window.pelmar;
      const body = Uint8Array.from(atob(b64), (c) => c.charCodeAt(0));
      const res = await fetch('/api/upload', { method: 'POST', headers: { Authorization: `Bearer ${app.welcome.uploadToken}`, 'X-File-Name': encodeURIComponent(name) }, body });
      const file = await res.json();
      app.conn.send({ type: 'message', channelId: app.selected, text, replyTo: '', fileId: file.id });
      return file;
    },
    { name, b64: bytes.toString('base64'), text },
  );
}

test('a picture message shows the picture in its reserved size and opens the viewer', async () => {
  const file = await sendFileFrom(anna.page, 'закат.png', gradientPNG(800, 400), 'закат');
  assert.equal(file.kind, 'image');
  const b = boris.page;
  const img = messageWith(b, 'закат').locator('img.attachment-image');
  await img.waitFor();
  // 800×400 fits 420×320 as 420×210, reserved before the picture loads.
  assert.deepEqual(await img.evaluate((el) => [el.getAttribute('width'), el.getAttribute('height')]), ['420', '210']);
  await eventually(() => img.evaluate((el) => el.complete && el.naturalWidth === 800), { what: 'the picture loads' });
  await img.click();
  const viewer = b.locator('dialog.picture-viewer[open]');
  await viewer.waitFor();
  await eventually(() => viewer.locator('img').evaluate((el) => el.complete && el.naturalWidth === 800), { what: 'the viewer shows the picture' });
  assert.equal(await viewer.locator('.media-viewer-title').textContent(), 'закат.png');
  await shot(b, 'media-01-picture-viewer');
  await b.keyboard.press('Escape');
  await viewer.waitFor({ state: 'detached' });
});

test('music goes to the player bar with the conversation as its queue', async () => {
  await sendFileFrom(anna.page, 'первая.wav', wav(), 'трек один');
  await sendFileFrom(anna.page, 'вторая.wav', wav(), 'трек два');
  const b = boris.page;
  const first = messageWith(b, 'трек один').locator('.audio-card');
  await messageWith(b, 'трек два').locator('.audio-card').waitFor();
  assert.match(await first.locator('.audio-card-size').textContent(), /^\d+ КБ · музыка$/);
  await first.locator('.audio-card-play').click();
  const bar = b.locator('#player-bar');
  await bar.locator('.player-title', { hasText: 'первая.wav' }).waitFor();
  assert.equal(await bar.locator('.player-subtitle').textContent(), '#общий');
  assert.equal(await bar.locator('.player-volume').inputValue(), '80');
  assert.equal(await first.locator('.audio-card-play').getAttribute('title'), 'Пауза');
  await shot(b, 'media-04-player-bar');
  // At the end of a track the next one of the same list plays by itself.
  await bar.locator('.player-seek').evaluate((el) => {
    el.value = '999';
    el.dispatchEvent(new Event('input'));
  });
  await bar.locator('.player-title', { hasText: 'вторая.wav' }).waitFor();
  // "Previous" within the first seconds goes back a track.
  await bar.getByRole('button', { name: 'Предыдущий' }).click();
  await bar.locator('.player-title', { hasText: 'первая.wav' }).waitFor();
  await bar.getByRole('button', { name: 'Закрыть плеер' }).click();
  await bar.waitFor({ state: 'hidden' });
});

test('a video shows a card with its length and plays in the viewer, which remembers mute', async () => {
  // A short WebM recorded in the page from a drawn canvas.
  const file = await anna.page.evaluate(async () => {
    const canvas = Object.assign(document.createElement('canvas'), { width: 320, height: 180 });
    const g = canvas.getContext('2d');
    const stream = canvas.captureStream(25);
    const rec = new MediaRecorder(stream, { mimeType: 'video/webm' });
    const parts = [];
    rec.ondataavailable = (e) => parts.push(e.data);
    const stopped = new Promise((r) => (rec.onstop = r));
    rec.start();
    for (let i = 0; i < 30; i++) {
      g.fillStyle = `hsl(${i * 12} 70% 50%)`;
      g.fillRect(0, 0, 320, 180);
      await new Promise((r) => requestAnimationFrame(r));
    }
    rec.stop();
    await stopped;
    const app = window.pelmar;
    const res = await fetch('/api/upload', { method: 'POST', headers: { Authorization: `Bearer ${app.welcome.uploadToken}`, 'X-File-Name': 'clip.webm' }, body: new Blob(parts) });
    const f = await res.json();
    app.conn.send({ type: 'message', channelId: app.selected, text: 'ролик', replyTo: '', fileId: f.id });
    return f;
  });
  assert.equal(file.kind, 'video');
  const b = boris.page;
  const card = messageWith(b, 'ролик').locator('.video-card');
  await card.waitFor();
  assert.match(await card.locator('.video-card-name').textContent(), /^clip\.webm · \d+ КБ$/);
  await eventually(() => card.locator('video').evaluate((v) => v.readyState >= 1 || !!v.error), { what: 'the card reads the metadata' });
  // A recorded stream may not know its length: then the card keeps "видео" rather than a wrong time.
  assert.match(await card.locator('.video-card-length').textContent(), /^(видео|\d+:\d\d)$/);
  await card.click();
  const viewer = b.locator('dialog.video-viewer[open]');
  await viewer.waitFor();
  assert.match(await viewer.locator('.video-viewer-title').textContent(), /^clip\.webm · /);
  await eventually(() => viewer.locator('video').evaluate((v) => v.currentTime > 0 || v.ended), { what: 'the video plays' });
  await shot(b, 'media-03-video-viewer');
  await viewer.locator('video').focus();
  await b.keyboard.press('KeyM');
  assert.deepEqual(JSON.parse(await b.evaluate(() => localStorage.getItem('pelmar.video'))), { volume: 1, muted: true, rate: 1 });
  await b.keyboard.press('Escape');
  await b.locator('dialog.video-viewer[open]').waitFor({ state: 'detached' });
  assert.equal(await b.locator('dialog.video-viewer video').evaluate((v) => v.paused), true);
});

test('a link to a page gets one preview card with its site, title, description and picture', async () => {
  const url = `${siteBase}/lakes`;
  anna.page.evaluate((t) => window.pelmar.conn.send({ type: 'message', channelId: window.pelmar.selected, text: t, replyTo: '', fileId: '' }), `Смотри ${url} — пригодится`);
  const b = boris.page;
  const card = messageWith(b, 'Смотри').locator('.link-preview');
  await card.waitFor();
  assert.equal(await card.locator('.link-preview-site').textContent(), 'Тестовый сайт');
  assert.equal(await card.locator('.link-preview-title').textContent(), 'Карта северных озёр');
  assert.equal(await card.locator('.link-preview-title').getAttribute('href'), url);
  assert.match(await card.locator('.link-preview-description').textContent(), /маршрутами для байдарок/);
  await eventually(() => card.locator('img.link-preview-image').evaluate((el) => el.complete && el.naturalWidth > 0 && el.src.startsWith('data:image/jpeg')), { what: 'the preview picture' });
  // The list stays at its bottom when the card arrives.
  await eventually(() => b.locator('#messages').evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight <= 24), { what: 'scrolled to the bottom' });
  await shot(b, 'media-02-link-preview');

  // A link inside code gets no card; a second message with the same link shares the answer.
  const asked = await b.evaluate(() => {
    window.asked = [];
    const conn = window.pelmar.conn;
    const orig = conn.request.bind(conn);
    conn.request = (cmd, opts) => {
      if (cmd.type === 'link_preview') window.asked.push(cmd.url);
      return orig(cmd, opts);
    };
    return window.asked.length;
  });
  assert.equal(asked, 0);
  await anna.page.evaluate((t) => window.pelmar.conn.send({ type: 'message', channelId: window.pelmar.selected, text: t, replyTo: '', fileId: '' }), `ещё раз ${url}`);
  await anna.page.evaluate((t) => window.pelmar.conn.send({ type: 'message', channelId: window.pelmar.selected, text: t, replyTo: '', fileId: '' }), `в коде \`${siteBase}/code\``);
  await messageWith(b, 'ещё раз').locator('.link-preview').waitFor();
  await messageWith(b, 'в коде').waitFor();
  assert.equal(await messageWith(b, 'в коде').locator('.link-preview-slot').count(), 0);
  assert.deepEqual(await b.evaluate(() => window.asked), []);
  assert.equal(siteHits.get('/lakes'), 1);
  assert.equal(siteHits.get('/code'), undefined);
});

test('the YouTube viewer embeds the no-cookie player at the start time and removes it on close', async () => {
  const b = boris.page;
  await b.evaluate(() => window.pelmar.media.openYouTube('dQw4w9WgXcQ', 90, 'Видео'));
  const frame = b.locator('dialog.youtube-viewer[open] iframe.youtube-frame');
  await frame.waitFor();
  assert.equal(await frame.getAttribute('src'), 'https://www.youtube-nocookie.com/embed/dQw4w9WgXcQ?autoplay=1&rel=0&start=90');
  await b.keyboard.press('Escape');
  await frame.waitFor({ state: 'detached' });
});

test('the own picture is cut, shrunk, sent, and shown to another page through the cache', async () => {
  const a = anna.page;
  const uid = await a.evaluate(() => window.pelmar.uid);
  await a.evaluate(() => window.pelmar.settingsView.open('profile'));
  await a.locator('#settings-dialog[open]').waitFor();
  await a.setInputFiles('#own-picture-file', { name: 'me.png', mimeType: 'image/png', buffer: gradientPNG(900, 600) });
  await a.locator('.own-picture-preview img.avatar-image').waitFor();
  await shot(a, 'media-05-own-picture');
  const own = await a.evaluate(() => ({ version: window.pelmar.identities.active.avatarVersion, url: window.pelmar.identities.active.record.avatar }));
  assert.match(own.version, /^[0-9a-f]{12}$/);
  assert.match(own.url, /^data:image\/webp;base64,/);
  await a.keyboard.press('Escape');
  await a.locator('#settings-dialog[open]').waitFor({ state: 'detached' });

  // The other page shows it in the people list, fetched once into its cache.
  const b = boris.page;
  const pic = b.locator(`#people-list .person[data-uid="${uid}"] .avatar img.avatar-image`);
  await pic.waitFor();
  // The page's content policy keeps fetch away from object URLs: read the picture as it is drawn.
  const shown = await pic.evaluate(async (el) => {
    await el.decode();
    return { w: el.naturalWidth, h: el.naturalHeight };
  });
  assert.deepEqual([shown.w, shown.h], [256, 256]);
  const served = await fetch(`${srv.base}/avatars/${uid}?v=${own.version}`);
  assert.equal(served.headers.get('content-type'), 'image/webp');
  const size = (await served.arrayBuffer()).byteLength;
  assert.ok(size <= 140 * 1024, `size ${size}`);
  const stats = await b.evaluate(async () => (await import('/image-cache.js')).imageCacheStats());
  assert.ok(stats.count >= 1 && stats.bytes >= size, JSON.stringify(stats));
  const keys = await b.evaluate(
    () =>
      new Promise((resolve) => {
        const req = indexedDB.open('pelmar-cache', 1);
        req.onsuccess = () => {
          const r = req.result.transaction('images').objectStore('images').getAllKeys();
          r.onsuccess = () => resolve(r.result);
        };
      }),
  );
  assert.ok(keys.includes(`a:${uid}:${own.version}`), JSON.stringify(keys));

  // Its own page counts it in the image cache, which can be emptied. The
  // pictures the cleared cache fetches again are followed to their end.
  const fetching = new Set();
  const settled = (r) => fetching.delete(r);
  a.on('request', (r) => r.url().includes('/avatars/') && fetching.add(r));
  a.on('requestfinished', settled);
  a.on('requestfailed', settled);
  await a.evaluate(() => window.pelmar.settingsView.open('look'));
  const statsText = a.locator('.image-cache-stats');
  await eventually(async () => /^\d+ картинок, \d+ КБ$/.test(await statsText.textContent()), { what: 'cache stats' });
  await a.locator('.image-cache button').click();
  await a.locator('#notices .notice', { hasText: 'Кэш картинок очищен' }).waitFor();
  assert.equal(await statsText.textContent(), 'пусто');
  await a.keyboard.press('Escape');

  // Removing it brings the initials back everywhere. The pictures that the
  // cleared cache fetches again arrive first: a fetch still on its way when
  // the picture goes would end in a 404 on the console.
  await a.evaluate(() => window.pelmar.settingsView.open('profile'));
  await eventually(() => fetching.size === 0, { what: 'the pictures fetched again' });
  await a.locator('#own-picture-remove').click();
  await pic.waitFor({ state: 'detached' });
  await a.keyboard.press('Escape');
});

test('the screen picker works only with the desktop bridge', async () => {
  const page = await anna.context.newPage();
  try {
    await page.goto(`${srv.base}/picker.html`);
    await page.getByText('Окно выбора доступно только в приложении PELMAR.').waitFor();

    await page.addInitScript(() => {
      window.chosen = [];
      window.pelmarPicker = {
        sources: async () => [
          { id: 'screen:1', name: 'Экран 1', screen: true, thumbnail: '' },
          { id: 'window:7', name: 'Редактор', screen: false, thumbnail: '' },
        ],
        choose: (id, sound) => window.chosen.push([id, sound]),
      };
    });
    await page.goto(`${srv.base}/picker.html`);
    await page.locator('.picker-source-on', { hasText: 'Экран 1' }).waitFor();
    await page.getByRole('tab', { name: 'Окна' }).click();
    await page.getByText('Передавать звук компьютера').click();
    assert.match(await page.locator('#picker-note').textContent(), /^Зрители услышат всё/);
    await page.locator('.picker-source', { hasText: 'Редактор' }).dblclick();
    assert.deepEqual(await page.evaluate(() => window.chosen), [['window:7', true]]);
    assert.equal(await page.evaluate(() => localStorage.getItem('pelmar.shareAudio')), '1');
  } finally {
    await page.close();
  }
});

test('no page error or content-security complaint on either page', () => {
  assert.deepEqual(anna.errors, []);
  assert.deepEqual(boris.errors, []);
});
