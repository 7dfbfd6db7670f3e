// Files and feeds in the browser: a large photo is shrunk before it is sent,
// with progress and a cancel that keeps the file; a GIF goes unchanged; a
// file over the server's limit is refused; a post with a file and comments
// reaches a second person, counts follow, edits keep their line breaks; the
// server card.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { startServer } from '../integration/harness.mjs';
import { connectAs, launchBrowser, messageWith, openPage, shot } from './browser.mjs';

const ownerPassword = 'хозяин';
const MiB = 1024 * 1024;

let srv;
let chrome;
let anna;
let boris;
let feedId = '';

before(async () => {
  srv = await startServer({ env: { PELMAR_OWNER_PASSWORD: ownerPassword } });
  chrome = await launchBrowser();
  anna = await openPage(chrome.browser, srv.base);
  boris = await openPage(chrome.browser, srv.base);
  // Anna is the owner: she may post and manage the server.
  await anna.page.click('#owner-fold summary');
  await anna.page.fill('#owner-password', ownerPassword);
  await connectAs(anna.page, 'Аня');
  await connectAs(boris.page, 'Борис');
});

after(async () => {
  await chrome?.close();
  await srv?.stop();
});

// A two-frame animated GIF of one pixel.
const GIF = Buffer.from(
  '4749463839610100010080000000000000ffffff21ff0b4e45545343415045322e300301000000' +
    '21f90400' + '0a000000' + '2c000000000100010000' + '0202440100' +
    '21f90400' + '0a000000' + '2c000000000100010000' + '02024c0100' + '3b',
  'hex',
);

/**
 * Puts a file into the page the way a person would: 'pick' through the
 * attach button's file field, 'paste' into a field, 'drop' on the main pane.
 * `make` runs in the page and returns [bytes or Blob, name, type].
 */
async function putFile(page, how, make, arg) {
  // One expression (the page's policy forbids building functions from text).
  await page.evaluate(`(${dispatchFile})(${JSON.stringify(how)}, (${make})(${JSON.stringify(arg ?? null)}))`);
}

async function dispatchFile(how, made) {
  const [data, name, type] = await made;
  const file = new File([data instanceof Blob ? data : new Uint8Array(data)], name, { type });
  const dt = new DataTransfer();
  dt.items.add(file);
  if (how === 'pick') {
    const input = document.querySelector('#attach-button + input[type=file]');
    input.files = dt.files;
    input.dispatchEvent(new Event('change'));
  } else if (how === 'paste') {
    document.getElementById('composer-input').dispatchEvent(new ClipboardEvent('paste', { clipboardData: dt, bubbles: true, cancelable: true }));
  } else {
    document.getElementById('main').dispatchEvent(new DragEvent('drop', { dataTransfer: dt, bubbles: true, cancelable: true }));
  }
}

// A photo of noise (it does not compress), as PNG.
function noisePhoto({ side }) {
  const canvas = document.createElement('canvas');
  canvas.width = side;
  canvas.height = Math.round(side * 0.75);
  const ctx = canvas.getContext('2d');
  const img = ctx.createImageData(canvas.width, canvas.height);
  for (let at = 0; at < img.data.length; at += 65536) crypto.getRandomValues(img.data.subarray(at, at + 65536));
  for (let i = 3; i < img.data.length; i += 4) img.data[i] = 255;
  ctx.putImageData(img, 0, 0);
  return new Promise((resolve) => canvas.toBlob((b) => resolve([b, 'шум.png', 'image/png']), 'image/png'));
}

/** The newest message of a channel as the page holds it. */
function lastMessage(page) {
  return page.evaluate(() => window.pelmar.chats.get(window.pelmar.selected)?.messages.at(-1) || null);
}

test('a 5 MB photo is shrunk to a JPEG of at most 4 MiB, uploaded with progress; a cancel keeps it for another try', async () => {
  const a = anna.page;
  // The page records every progress value the bar shows.
  await a.evaluate(() => {
    window.progressSeen = [];
    new MutationObserver(() => {
      const bar = document.querySelector('.attach-progress-bar');
      if (bar) window.progressSeen.push(Number(bar.value));
    }).observe(document.getElementById('composer'), { subtree: true, childList: true, attributes: true });
  });
  const original = await a.evaluate(`(${noisePhoto})({ side: 1600 }).then(([blob]) => blob.size)`);
  assert.ok(original > 4.5 * MiB, `the photo is large (${original} bytes)`);

  await putFile(a, 'pick', noisePhoto, { side: 1600 });
  await a.locator('#composer .attach-name', { hasText: 'шум.jpg' }).waitFor();
  assert.equal(await a.locator('#composer .attach-preview').count(), 1);
  await shot(a, 'posts-01-attachment-bar');

  // A slow link, so that the upload can be seen and cancelled.
  const cdp = await a.context().newCDPSession(a);
  await cdp.send('Network.enable');
  const throttle = (bytesPerSecond) => cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: bytesPerSecond });
  await throttle(64 * 1024);
  await a.fill('#composer-input', 'Смотрите, шум');
  await a.press('#composer-input', 'Enter');
  await a.locator('#composer .attach-progress').waitFor();
  await shot(a, 'posts-02-uploading');
  await a.click('#composer .attach-cancel');
  await a.locator('#composer .attach-error', { hasText: 'Загрузка отменена' }).waitFor();
  assert.equal(await a.locator('#composer .attach-name').textContent(), 'шум.jpg', 'the file stays');
  assert.equal(await a.inputValue('#composer-input'), 'Смотрите, шум', 'the text stays');

  await throttle(1024 * 1024);
  await a.press('#composer-input', 'Enter');
  await messageWith(boris.page, 'Смотрите, шум').locator('.attachment-image').waitFor();
  await throttle(-1);
  await a.locator('#composer .attach-bar').waitFor({ state: 'hidden' });
  const m = await lastMessage(a);
  assert.equal(m.text, 'Смотрите, шум');
  assert.equal(m.file.name, 'шум.jpg');
  assert.equal(m.file.mime, 'image/jpeg');
  assert.ok(m.file.size <= 4 * MiB && m.file.size > 0, `sent ${m.file.size} bytes`);
  assert.ok(Math.max(m.file.width, m.file.height) <= 2048);
  const seen = await a.evaluate(() => window.progressSeen);
  assert.ok(seen.some((v) => v > 0 && v < 100), `progress in between was shown: ${seen.slice(0, 10)}`);
});

test('an animated GIF goes unchanged; a file over the server limit is refused with its text', async () => {
  const a = anna.page;
  await putFile(a, 'paste', (bytes) => [bytes, 'кот.gif', 'image/gif'], [...GIF]);
  await a.locator('#composer .attach-name', { hasText: 'кот.gif' }).waitFor();
  await a.press('#composer-input', 'Enter');
  await a.locator('#composer .attach-bar').waitFor({ state: 'hidden' });
  await messageWith(boris.page, '').last().locator('.attachment-image[alt="кот.gif"]').waitFor();
  const m = await lastMessage(a);
  assert.deepEqual([m.file.name, m.file.mime, m.file.size], ['кот.gif', 'image/gif', GIF.length]);
  const served = await a.evaluate(async (id) => [...new Uint8Array(await (await fetch(`/files/${id}`)).arrayBuffer())], m.file.id);
  assert.deepEqual(Buffer.from(served), GIF, 'the bytes served are the bytes chosen');

  // A pasted bitmap without a name gets one.
  await putFile(a, 'paste', () => new Promise((r) => {
    const c = document.createElement('canvas');
    c.width = c.height = 8;
    c.toBlob((b) => r([b, 'image.png', 'image/png']), 'image/png');
  }));
  await a.locator('#composer .attach-name', { hasText: 'Картинка из буфера.png' }).waitFor();
  await a.click('#composer .attach-remove');
  await a.locator('#composer .attach-bar').waitFor({ state: 'hidden' });

  const limit = await a.evaluate(() => window.pelmar.server.maxUploadMB);
  await putFile(a, 'drop', (mb) => [new Blob([new Uint8Array(mb * 1048576 + 1)]), 'big.bin', 'application/octet-stream'], limit);
  await a.locator('.notice', { hasText: `Файл больше ${limit} МБ — это предел этого сервера` }).waitFor();
  assert.equal(await a.locator('#composer .attach-bar').isHidden(), true);
});

test('a post with a file and comments reaches a second person; counts follow; an edit keeps its line breaks', async () => {
  const a = anna.page;
  const b = boris.page;
  await a.evaluate(() => window.pelmar.conn.request({ type: 'create_channel', name: 'новости', kind: 'posts', categoryId: 'main' }));
  const room = (p) => p.locator('#room-tree .room[data-kind="posts"]', { hasText: 'новости' });
  await room(b).waitFor();
  feedId = await room(a).getAttribute('data-channel');
  await room(a).click();
  await a.locator('#feed .empty-state', { hasText: 'Постов пока нет' }).waitFor();

  await a.fill('.post-composer-title', 'Новости недели');
  await a.fill('.post-composer-text', '# Главное\n\nЗапустили **ленту**.');
  // Dropped on the main pane of a feed, the file goes to the post composer.
  await putFile(a, 'drop', () => new Promise((r) => {
    const c = document.createElement('canvas');
    c.width = 320;
    c.height = 200;
    const ctx = c.getContext('2d');
    ctx.fillStyle = '#7c6dff';
    ctx.fillRect(0, 0, 320, 200);
    c.toBlob((bl) => r([bl, 'обложка.png', 'image/png']), 'image/png');
  }));
  await a.locator('.post-composer .attach-name', { hasText: 'обложка.png' }).waitFor();
  await shot(a, 'posts-03a-post-composer');
  await a.click('.post-composer .button-primary');

  // Boris was in another channel: the feed is marked unread.
  await b.locator(`#room-tree .room-unread[data-channel="${feedId}"]`).waitFor();
  await room(b).click();
  const post = b.locator('#feed .post', { hasText: 'Новости недели' });
  await post.waitFor();
  assert.equal(await post.locator('.post-text h1, .post-text h2, .post-text h3').first().textContent(), 'Главное');
  await post.locator('.post-file .attachment-image[alt="обложка.png"]').waitFor();
  assert.equal(await post.locator('.post-comments-toggle').textContent(), 'Комментировать');
  assert.equal(await b.locator('.post-composer').isHidden(), !(await b.evaluate((f) => window.pelmar.can('post', f), feedId)));

  await post.locator('.post-comments-toggle').click();
  const field = post.locator('.post-comment-input');
  await field.waitFor();
  for (const text of ['Первый!', 'И **второй**']) {
    await field.fill(text);
    await field.press('Enter');
    await post.locator('.post-comment', { hasText: text.replace(/\*/g, '') }).waitFor();
  }
  const annaPost = a.locator('#feed .post', { hasText: 'Новости недели' });
  await annaPost.locator('.post-comments-toggle', { hasText: 'Комментарии · 2' }).waitFor();
  await annaPost.locator('.post-comments-toggle').click();
  await annaPost.locator('.post-comment', { hasText: 'Первый!' }).waitFor();
  // The owner removes one; both counts follow.
  await annaPost.locator('.post-comment', { hasText: 'Первый!' }).locator('.post-comment-delete').click();
  await post.locator('.post-comments-toggle', { hasText: 'Комментарии · 1' }).waitFor();
  await annaPost.locator('.post-comments-toggle', { hasText: 'Комментарии · 1' }).waitFor();
  await shot(b, 'posts-03-feed');

  // The edit: a title and a text of full length with line breaks.
  const line = 'Строка с переносом\n';
  const long = (line.repeat(Math.ceil(20000 / line.length)) ).slice(0, 19998) + 'КЦ';
  assert.equal([...long].length, 20000);
  await annaPost.locator('.post-actions [aria-label="Изменить"]').click();
  await a.locator('#prompt-dialog[open]').waitFor();
  await a.locator('#prompt-fields input').fill('Новости недели, дополнено');
  // (Set at once: typing 20 000 characters into the field takes long on a loaded machine.)
  await a.locator('#prompt-fields textarea').evaluate((el, text) => {
    el.value = text;
    el.dispatchEvent(new Event('input', { bubbles: true }));
  }, long);
  await a.click('#prompt-ok');
  await post.locator('.post-title', { hasText: 'дополнено' }).waitFor();
  assert.match(await post.locator('.post-body > .post-head .msg-time').textContent(), / · изменено$/);
  const stored = await b.evaluate((f) => window.pelmar.feeds.get(f).posts[0], feedId);
  assert.equal(stored.text, long.trim(), 'line breaks and length are kept');
  assert.equal(stored.comments, 1);

  // Deleting asks first, and takes the post from both pages.
  await annaPost.locator('.post-actions [aria-label="Удалить"]').click();
  await a.locator('#prompt-dialog[open]').waitFor();
  assert.equal(await a.locator('#prompt-title').textContent(), 'Удалить пост?');
  assert.equal(await a.locator('#prompt-text').textContent(), 'Вместе с комментариями.');
  await a.click('#prompt-ok');
  await post.waitFor({ state: 'detached' });
  await b.locator('#feed .empty-state', { hasText: 'Постов пока нет' }).waitFor();
});

test('a long feed opens with its newest 30 posts; "Показать посты раньше" brings the rest', async () => {
  const a = anna.page;
  const b = boris.page;
  await a.evaluate(async () => {
    const conn = window.pelmar.conn;
    await conn.request({ type: 'create_channel', name: 'архив', kind: 'posts', categoryId: 'main' });
  });
  const room = (p) => p.locator('#room-tree .room[data-kind="posts"]', { hasText: 'архив' });
  await room(a).waitFor();
  const archive = await room(a).getAttribute('data-channel');
  await a.evaluate(async (channelId) => {
    for (let i = 1; i <= 31; i++) window.pelmar.conn.send({ type: 'create_post', channelId, title: `Запись ${i}`, text: '' });
    await window.pelmar.conn.request({ type: 'ping' }, { expect: 'pong' });
  }, archive);
  await room(b).click();
  await b.locator('#feed .post', { hasText: 'Запись 31' }).waitFor();
  assert.equal(await b.locator('#feed .post').count(), 30);
  assert.equal(await b.locator('#feed .post .post-title').first().textContent(), 'Запись 31', 'newest first');
  await b.click('#feed .post-earlier button');
  await b.locator('#feed .post-title', { hasText: /^Запись 1$/ }).waitFor();
  await b.locator('#feed .post-earlier').waitFor({ state: 'detached' });
  assert.equal(await b.locator('#feed .post').count(), 31);
});

test('the server card shows the server and, to those who manage it, the way to the administration', async () => {
  for (const [who, admin] of [
    [anna, true],
    [boris, false],
  ]) {
    const p = who.page;
    await p.click('#server-header');
    const card = p.locator('#server-info-dialog[open]');
    await card.waitFor();
    assert.equal(await card.locator('.server-info-host').textContent(), new URL(srv.base).host);
    assert.equal(await card.locator('.server-info-online').textContent(), '2 в сети');
    assert.ok((await card.locator('.server-info-about').textContent()).length > 0);
    assert.equal(await card.locator('.server-info-admin').count(), admin ? 1 : 0);
    if (admin) await shot(p, 'posts-04-server-card');
    await p.keyboard.press('Escape');
    await p.locator('#server-info-dialog[open]').waitFor({ state: 'detached' });
  }
  // The admin window's hook is called when it exists.
  const a = anna.page;
  await a.evaluate(() => (window.pelmar.openAdmin = () => (window.adminOpened = true)));
  await a.click('#server-header');
  await a.click('.server-info-admin');
  assert.equal(await a.evaluate(() => window.adminOpened), true);
  assert.deepEqual([...anna.errors, ...boris.errors], []);
});
