// Two people in two browser contexts: connecting, text chat, history paging,
// safe Markdown, and reconnecting after a server restart.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { connect } from '../integration/client.mjs';
import { startServer } from '../integration/harness.mjs';
import { connectAs, contrastOf, coveredByNotices, launchBrowser, messageOwnText, messageTexts, messageWith, noticeOnTop, openPage, shot, waitOnline } from './browser.mjs';

let srv;
let chrome;
let anna;
let boris;

before(async () => {
  srv = await startServer();
  chrome = await launchBrowser();
  anna = await openPage(chrome.browser, srv.base);
  boris = await openPage(chrome.browser, srv.base);
});

after(async () => {
  await chrome?.close();
  await srv?.stop();
});

test('two people connect with their own identities and see each other', async () => {
  await shot(anna.page, 'chat-01-servers-window');
  await connectAs(anna.page, 'Аня');
  await connectAs(boris.page, 'Борис');
  for (const [who, other] of [
    [anna, 'Борис'],
    [boris, 'Аня'],
  ]) {
    await who.page.locator('#people-list .person-name', { hasText: other }).waitFor();
    assert.equal(await who.page.locator('#channel-header-name').textContent(), 'общий');
    assert.equal(await who.page.locator('#servers-dialog[open]').count(), 0);
  }
  const uids = await Promise.all([anna, boris].map((p) => p.page.evaluate(() => window.pelmar.uid)));
  assert.match(uids[0], /^[0-9a-f]{32}$/);
  assert.notEqual(uids[0], uids[1]);
  await shot(anna.page, 'chat-02-connected');
});

test('a name that only looks like another is marked, and the card shows what tells them apart', async () => {
  // "Бoрис" with a Latin o joins next to Борис.
  const twin = await connect(srv.wsURL, { name: 'Бoрис' });
  const a = anna.page;
  try {
    const rows = a.locator('#people-list .person', { has: a.locator('.lookalike-mark') });
    await rows.nth(1).waitFor();
    assert.deepEqual((await rows.locator('.person-name').allTextContents()).sort(), ['Борис', 'Бoрис'].sort());

    const borisUid = await boris.page.evaluate(() => window.pelmar.uid);
    const cards = [];
    for (const uid of [borisUid, twin.welcome.uid]) {
      await a.locator(`#people-list .person[data-uid="${uid}"]`).click();
      const card = a.locator(`.member-card[data-uid="${uid}"]`);
      await card.waitFor();
      cards.push({
        fingerprint: await card.locator('.member-card-fingerprint').textContent(),
        warning: await card.locator('.member-card-warning').textContent(),
        hue: await card.locator('.avatar').evaluate((el) => el.style.getPropertyValue('--avatar-hue')),
      });
      if (uid === borisUid) await shot(a, 'chat-03a-member-card');
      await a.keyboard.press('Escape');
      await card.waitFor({ state: 'detached' });
    }
    assert.equal(cards[0].fingerprint, borisUid.slice(0, 16).match(/.{4}/g).join(' '));
    assert.notEqual(cards[0].fingerprint, cards[1].fingerprint);
    assert.match(cards[0].warning, /Имя похоже на «Бoрис»/);
    assert.match(cards[1].warning, /Имя похоже на «Борис»/);
    assert.ok(cards[0].hue && cards[1].hue);
  } finally {
    twin.close();
  }
  await a.locator('#people-list .lookalike-mark').first().waitFor({ state: 'detached' });
});

test('send, reply, edit and delete reach the other person', async () => {
  const a = anna.page;
  const b = boris.page;
  await a.fill('#composer-input', 'Привет от Ани');
  await a.press('#composer-input', 'Enter');
  await messageWith(b, 'Привет от Ани').waitFor();
  assert.equal(await a.inputValue('#composer-input'), '');
  // Notices (those of connecting may still be there) leave the composer and the newest message in view.
  await a.keyboard.press('Control+0');
  await a.locator('.notice', { hasText: 'Масштаб интерфейса: 100%' }).waitFor();
  assert.deepEqual(await coveredByNotices(a, ['#composer', '#messages > .msg:last-child']), []);
  assert.equal(await noticeOnTop(a, 'Масштаб интерфейса: 100%'), true);

  // Name suggestions after the at sign; Tab takes the highlighted one.
  await b.fill('#composer-input', 'Смотри, @ан');
  await b.locator('#suggestions:not([hidden]) .suggestion', { hasText: 'Аня' }).waitFor();
  await b.press('#composer-input', 'Tab');
  assert.equal(await b.inputValue('#composer-input'), 'Смотри, @Аня ');
  await b.fill('#composer-input', '');

  // Boris replies with a double click on Anna's message.
  await messageWith(b, 'Привет от Ани').locator('.msg-text').dblclick();
  await b.locator('#reply-bar:not([hidden])').waitFor();
  assert.equal(await b.locator('#reply-bar-author').textContent(), 'Аня');
  await b.fill('#composer-input', 'И тебе привет, @Аня!');
  await b.press('#composer-input', 'Enter');
  const reply = messageWith(a, 'И тебе привет');
  await reply.waitFor();
  assert.match(await reply.locator('.msg-quote').textContent(), /Аня.*Привет от Ани/);
  assert.equal(await reply.evaluate((el) => el.classList.contains('msg-for-me')), true, 'a reply to me is highlighted');
  assert.equal(await b.locator('#reply-bar').isHidden(), true);

  // Anna edits her last message with the up arrow in the empty composer.
  await a.focus('#composer-input');
  await a.keyboard.press('ArrowUp');
  const editor = a.locator('.msg-editor');
  await editor.waitFor();
  await editor.fill('Привет от Ани, исправлено');
  await shot(a, 'chat-03-editing');
  await editor.press('Enter');
  // (Boris's quote of it follows the edit too, so the message is found by its own text.)
  const edited = messageOwnText(b, 'исправлено');
  await edited.waitFor();
  assert.match(await edited.locator('.msg-edited').textContent(), /изменено/);

  // Anna deletes it from the context menu; Boris's quote of it becomes "сообщение удалено".
  await messageOwnText(a, 'исправлено').locator('.msg-text').click({ button: 'right' });
  await a.locator('#context-menu .menu-item', { hasText: 'Удалить' }).click();
  await a.locator('#prompt-dialog[open]').waitFor();
  assert.equal(await a.locator('#prompt-title').textContent(), 'Удалить сообщение?');
  await a.click('#prompt-ok');
  await messageOwnText(b, 'исправлено').waitFor({ state: 'detached' });
  await messageOwnText(a, 'исправлено').waitFor({ state: 'detached' });
  assert.match(await messageWith(b, 'И тебе привет').locator('.msg-quote').textContent(), /сообщение удалено/);
  await shot(b, 'chat-04-reply-after-delete');
});

test('Markdown renders formatting and code, while HTML stays text', async () => {
  const a = anna.page;
  const b = boris.page;
  const text = [
    '<b>не жирный</b> <img src=x onerror="window.__pwned=1"> **жирный** *курсив* ~~зачёркнуто~~ ||спойлер|| `код`',
    '[ссылка](javascript:alert(1)) и https://example.com/путь).',
    '```js',
    'function hello(name) {',
    '  return "Привет, " + name; // <script>',
    '}',
    '```',
  ].join('\n');
  await a.fill('#composer-input', text);
  await a.press('#composer-input', 'Enter');
  const msg = messageWith(b, 'не жирный');
  await msg.waitFor();
  const body = msg.locator('.msg-text');
  assert.equal(await body.locator('b, img, script').count(), 0, 'no element from the typed HTML');
  assert.match(await body.textContent(), /<b>не жирный<\/b> <img src=x onerror="window.__pwned=1">/);
  assert.equal(await body.locator('strong').textContent(), 'жирный');
  assert.equal(await body.locator('em').textContent(), 'курсив');
  assert.equal(await body.locator('del').textContent(), 'зачёркнуто');
  assert.equal(await body.locator('.md-spoiler:not(.md-revealed)').count(), 1);
  await body.locator('.md-spoiler').click();
  assert.equal(await body.locator('.md-spoiler.md-revealed').count(), 1);
  const links = await body.locator('a').evaluateAll((as) => as.map((x) => [x.getAttribute('href'), x.target, x.rel]));
  assert.deepEqual(links, [['https://example.com/%D0%BF%D1%83%D1%82%D1%8C', '_blank', 'noopener noreferrer']]);
  // The highlighter loads on the first code block and colours it.
  await body.locator('.md-code-text .hljs-keyword').first().waitFor();
  assert.equal(await body.locator('.md-code-lang').textContent(), 'js');
  assert.match(await body.locator('.md-code-text').textContent(), /\/\/ <script>/);
  assert.equal(await b.evaluate(() => window.__pwned), undefined);
  await shot(b, 'chat-05-markdown');

  // A rarer language, and a block to detect, wait for the rest of the
  // languages: with the core's alone this query would be taken for bash.
  await a.fill('#composer-input', ['```rust', 'fn main() { let x: u32 = 1; }', '```', '```', 'SELECT id, name FROM users WHERE age > 21;', '```'].join('\n'));
  await a.press('#composer-input', 'Enter');
  const rare = messageWith(b, 'fn main');
  await rare.waitFor();
  await rare.locator('.md-code').nth(0).locator('.hljs-keyword').first().waitFor();
  const detected = rare.locator('.md-code').nth(1).locator('.md-code-lang');
  await b.waitForFunction((el) => el.textContent !== '', await detected.elementHandle());
  assert.equal(await detected.textContent(), 'sql');

  // The code block's button copies the code.
  await boris.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: srv.base });
  await body.locator('.md-copy').click();
  assert.equal(await body.locator('.md-copy').textContent(), 'Скопировано');
  await b.locator('.notice', { hasText: 'Скопировано' }).waitFor();
  assert.match(await b.evaluate(() => navigator.clipboard.readText()), /^function hello\(name\) \{\n/);
});

test('history pages: 150 messages load 100 at a time, and a quote jumps to an older page', async () => {
  const bot = await connect(srv.wsURL, { name: 'Бот' });
  // Fill "идеи" at the pace the action budget allows (60 at once, 10 a second).
  const start = Date.now();
  let first = null;
  for (let i = 1; i <= 150; i++) {
    const allowed = 55 + ((Date.now() - start) / 1000) * 10;
    if (i > allowed) await new Promise((r) => setTimeout(r, ((i - allowed) / 10) * 1000 + 20));
    const cmd = { type: 'message', channelId: 'ideas', text: `Сообщение ${i}`, replyTo: i === 150 ? first.id : '' };
    // A new message is answered only by its broadcast.
    bot.send(cmd);
    const m = await bot.next((msg) => msg.type === 'message' && msg.message.text === `Сообщение ${i}`);
    if (i === 1) first = m.message;
  }
  bot.close();

  const a = anna.page;
  await a.locator('.room-unread[data-channel="ideas"]').waitFor();
  await a.locator('.room[data-channel="ideas"]').click();
  // Views redraw on the next animation frame, so wait for the change rather than read at once.
  await a.locator('.room-unread[data-channel="ideas"]').waitFor({ state: 'detached' });
  await messageWith(a, 'Сообщение 150').waitFor();
  let texts = await messageTexts(a);
  assert.equal(texts.length, 100);
  assert.equal(texts[0], 'Сообщение 51');
  await a.locator('#messages .list-top button', { hasText: 'Показать сообщения раньше' }).waitFor();
  await shot(a, 'chat-06-history-newest-page');

  // The button itself, without scrolling up to it (that loads by itself, below).
  await a.locator('#messages .list-top button').dispatchEvent('click');
  await messageWith(a, 'Сообщение 50').waitFor();
  texts = await messageTexts(a);
  assert.equal(texts.length, 150);
  assert.equal(texts[0], 'Сообщение 1');
  assert.equal(await a.locator('#messages .list-top').count(), 0);
  assert.match(await a.locator('#messages .channel-start').textContent(), /Это начало канала #идеи/);

  // Boris, fresh in the channel, follows the quote of message 150 back to message 1.
  const b = boris.page;
  await b.locator('.room[data-channel="ideas"]').click();
  await messageWith(b, 'Сообщение 150').locator('.msg-quote').click();
  const target = b.locator('#messages .msg', { has: b.locator('.msg-text', { hasText: /^Сообщение 1$/ }) });
  await target.waitFor();
  await b.waitForFunction(() => {
    const el = [...document.querySelectorAll('#messages .msg')].find((m) => m.querySelector('.msg-text')?.textContent === 'Сообщение 1');
    const box = document.getElementById('messages').getBoundingClientRect();
    const r = el?.getBoundingClientRect();
    return r && r.top >= box.top && r.bottom <= box.bottom;
  });
  await shot(b, 'chat-07-jump-to-quote');

  // Vika scrolls up instead of pressing the button: the older page comes by
  // itself, and the message that was at the top stays in view.
  const vika = await openPage(chrome.browser, srv.base);
  const v = vika.page;
  try {
    await connectAs(v, 'Вика');
    await v.locator('.room[data-channel="ideas"]').click();
    await messageWith(v, 'Сообщение 150').waitFor();
    assert.equal((await messageTexts(v)).length, 100);
    const box = await v.locator('#messages').boundingBox();
    await v.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await v.mouse.wheel(0, -200000);
    await messageWith(v, 'Сообщение 50').waitFor();
    assert.equal((await messageTexts(v)).length, 150);
    await v.waitForFunction(() => {
      const el = [...document.querySelectorAll('#messages .msg')].find((m) => m.querySelector('.msg-text')?.textContent === 'Сообщение 51');
      const list = document.getElementById('messages').getBoundingClientRect();
      const r = el?.getBoundingClientRect();
      return r && r.bottom > list.top && r.top < list.bottom;
    });
    await shot(v, 'chat-07a-scrolled-history');
    assert.deepEqual(vika.errors, []);
  } finally {
    await vika.context.close();
  }
});

test('a mention elsewhere shows a count on its channel, unread messages count in the tab title', async () => {
  const a = anna.page;
  const b = boris.page;
  await a.locator('.room[data-channel="general"]').click();
  await a.locator('#channel-header-name', { hasText: /^общий$/ }).waitFor();
  const baseTitle = await a.title();
  assert.doesNotMatch(baseTitle, /^\(/);

  await b.locator('.room[data-channel="ideas"]').click();
  for (const text of ['@Аня, глянь **сюда**', 'просто так', '@аня ещё раз']) {
    await b.fill('#composer-input', text);
    await b.press('#composer-input', 'Enter');
    await messageWith(b, text.replace(/\*\*/g, '')).waitFor();
  }
  const badge = a.locator('.room[data-channel="ideas"] .room-mention');
  await badge.filter({ hasText: /^2$/ }).waitFor();
  await a.waitForFunction((t) => document.title === `(3) ${t}`, baseTitle);
  await shot(a, 'chat-08a-mention-badge');

  await a.locator('.room[data-channel="ideas"]').click();
  await badge.waitFor({ state: 'detached' });
  await a.waitForFunction((t) => document.title === t, baseTitle);
  const mention = messageOwnText(a, 'глянь').locator('.md-mention-me');
  assert.equal(await mention.textContent(), '@Аня');

  // A reply quotes the text without its markers, and follows an edit of the original.
  await messageOwnText(a, 'глянь').locator('.msg-text').dblclick();
  await a.fill('#composer-input', 'Смотрю');
  await a.press('#composer-input', 'Enter');
  const quote = messageWith(b, 'Смотрю').locator('.msg-quote-text');
  await quote.waitFor();
  assert.equal(await quote.textContent(), '@Аня, глянь сюда');
  await messageOwnText(b, 'глянь').locator('.msg-text').click({ button: 'right' });
  await b.locator('#context-menu .menu-item', { hasText: 'Изменить' }).click();
  await b.locator('.msg-editor').fill('@Аня, глянь *туда*');
  await b.locator('.msg-editor').press('Enter');
  await messageWith(a, 'Смотрю').locator('.msg-quote-text', { hasText: /^@Аня, глянь туда$/ }).waitFor();
});

test('a server restart makes both pages reconnect by themselves', async () => {
  const port = srv.port;
  assert.equal((await srv.stop()).code, 0);
  for (const p of [anna.page, boris.page]) {
    await p.locator('#offline-banner:not([hidden])').waitFor();
    assert.match(await p.locator('#offline-banner-text').textContent(), /Связь с сервером потеряна/);
  }
  await shot(anna.page, 'chat-08-reconnecting');
  srv = await startServer({ port });
  await Promise.all([waitOnline(anna.page, 40000), waitOnline(boris.page, 40000)]);
  assert.equal(await anna.page.locator('#offline-banner').isHidden(), true);
  await anna.page.locator('#people-list .person-name', { hasText: 'Борис' }).waitFor();

  await anna.page.locator('.room[data-channel="general"]').click();
  await boris.page.locator('.room[data-channel="general"]').click();
  await anna.page.fill('#composer-input', 'Снова на связи');
  await anna.page.press('#composer-input', 'Enter');
  await messageWith(boris.page, 'Снова на связи').waitFor();
  await shot(boris.page, 'chat-09-after-restart');
});

test('the light theme and a narrow window', async () => {
  const b = boris.page;
  await b.click('#settings-button');
  await b.locator('#settings-tabs [data-tab="look"]').click();
  await b.locator('#theme-choice [data-value="light"]').click();
  assert.equal(await b.evaluate(() => document.documentElement.dataset.theme), 'light');
  await shot(b, 'chat-10-settings-light');
  await b.keyboard.press('Escape');
  // Small grey texts stay readable on the light theme.
  for (const sel of ['#messages .msg-time', '#room-tree .category', '#status-ping', '#status-me', '.day-divider span']) {
    const ratio = await contrastOf(b, sel);
    assert.ok(ratio >= 4.5, `${sel}: ${ratio?.toFixed(2)}:1`);
  }
  await shot(b, 'chat-10a-light');

  // The emoji panel finds by name; a paste too long for a message is said so.
  await b.click('#emoji-button');
  await b.locator('.emoji-search').fill('огон');
  assert.deepEqual(await b.locator('.emoji-grid .emoji').evaluateAll((els) => els.map((e) => [e.textContent, e.title])), [['🔥', 'огонь']]);
  await b.locator('.emoji-search').press('Enter');
  assert.equal(await b.inputValue('#composer-input'), '🔥');
  await b.fill('#composer-input', '');
  for (const [length, notice] of [
    [4500, 'Текст длиннее 4000 символов: сократите его, чтобы отправить.'],
    [9000, 'Вставлено 8000 символов из 9000: остальное не поместилось.'],
  ]) {
    await b.evaluate((n) => navigator.clipboard.writeText('я'.repeat(n)), length);
    await b.focus('#composer-input');
    await b.keyboard.press('Control+V');
    await b.locator('.notice', { hasText: notice }).waitFor();
    await b.fill('#composer-input', '');
  }
  await b.setViewportSize({ width: 420, height: 780 });
  // A notice in the narrow layout leaves the newest message and the composer in view.
  await b.keyboard.press('Control+0');
  await b.locator('.notice', { hasText: 'Масштаб интерфейса: 100%' }).waitFor();
  assert.deepEqual(await coveredByNotices(b, ['#composer', '#messages > .msg:last-child']), []);
  await shot(b, 'chat-11-narrow');
  await b.click('#rooms-toggle');
  await b.locator('.rooms').waitFor({ state: 'visible' });
  await shot(b, 'chat-12-narrow-rooms');
  // The drawer goes away with Escape, a tap outside it, or its own button.
  await b.keyboard.press('Escape');
  await b.locator('.rooms').waitFor({ state: 'hidden' });
  await b.click('#rooms-toggle');
  await b.locator('.rooms').waitFor({ state: 'visible' });
  await b.mouse.click(400, 400);
  await b.locator('.rooms').waitFor({ state: 'hidden' });
  await b.click('#rooms-toggle');
  await b.locator('.rooms').waitFor({ state: 'visible' });
  await b.click('#rooms-toggle');
  await b.locator('.rooms').waitFor({ state: 'hidden' });
  await b.click('#rooms-toggle');
  await b.locator('.room[data-channel="ideas"]').click();
  await b.locator('#channel-header-name', { hasText: /^идеи$/ }).waitFor();

  // The servers window in the narrow layout: tabs on one line, the identity in full.
  await b.click('#server-button');
  await b.locator('#servers-dialog[open]').waitFor();
  const tabTops = await b.locator('#servers-tabs .tab').evaluateAll((tabs) => tabs.map((t) => Math.round(t.getBoundingClientRect().top)));
  assert.equal(new Set(tabTops).size, 1, 'the tabs share one line');
  assert.equal(await b.locator('#connect-identity').evaluate((el) => el.scrollWidth <= el.clientWidth + 1 && el.getBoundingClientRect().right <= window.innerWidth), true);
  await shot(b, 'chat-13-narrow-servers-light');
  await b.keyboard.press('Escape');
  await b.locator('#servers-dialog[open]').waitFor({ state: 'detached' });
  // The member card fits the narrow window.
  await b.click('#rooms-toggle');
  await b.locator('#people-list .person', { hasText: 'Аня' }).click();
  const card = b.locator('.member-card');
  await card.waitFor();
  const box = await card.boundingBox();
  assert.ok(box.x >= 0 && box.x + box.width <= 420, `card at ${box.x}..${box.x + box.width}`);
  await shot(b, 'chat-14-narrow-member-card-light');
  await b.keyboard.press('Escape');
  await card.waitFor({ state: 'detached' });
});

test('no page errors and no console errors (CSP included)', () => {
  assert.deepEqual(anna.errors, []);
  assert.deepEqual(boris.errors, []);
});
