// Two people write to each other privately from two browser identities: the
// messages and files travel encrypted, the server stores only ciphertext,
// and both see the same safety code.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { connect, identity, signRaw } from '../integration/client.mjs';
import { startServer, tempDir } from '../integration/harness.mjs';
import { png } from '../integration/pictures.mjs';
import { connectAs, launchBrowser, openPage, shot } from './browser.mjs';

let srv;
let dir;
let chrome;
let anna;
let boris;

// The database is read with the sqlite3 tool while the server runs.
function sql(text) {
  const r = spawnSync('sqlite3', ['-cmd', '.timeout 5000', path.join(dir, 'data', 'pelmar.db'), text], { encoding: 'utf8' });
  assert.equal(r.status, 0, r.stderr);
  return r.stdout.trim();
}

before(async () => {
  dir = tempDir();
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ tls: 'off', checkUpdates: false }));
  srv = await startServer({ cwd: dir, ephemeral: false, tls: null });
  chrome = await launchBrowser();
  anna = await openPage(chrome.browser, srv.base);
  boris = await openPage(chrome.browser, srv.base);
  await connectAs(anna.page, 'Аня');
  await connectAs(boris.page, 'Борис');
});

after(async () => {
  await chrome?.close();
  await srv?.stop();
  if (dir) fs.rmSync(dir, { recursive: true, force: true });
});

const uidOf = (who) => who.page.evaluate(() => window.pelmar.uid);
const dmMessage = (page, text) => page.locator('#dm-messages .msg', { has: page.locator('.msg-text', { hasText: text }) });

async function send(page, text) {
  await page.fill('#dm-input', text);
  await page.press('#dm-input', 'Enter');
}

async function safetyCodeOf(page) {
  await page.click('#dm-safety');
  await page.locator('#prompt-dialog[open]').waitFor();
  const text = await page.locator('#prompt-text').textContent();
  await page.click('#prompt-ok');
  await page.locator('#prompt-dialog[open]').waitFor({ state: 'detached' });
  return text.split('\n')[0];
}

test('a direct conversation both ways, encrypted files, ciphertext on the server and matching safety codes', async () => {
  const [annaUid, borisUid] = [await uidOf(anna), await uidOf(boris)];
  const a = anna.page;
  const b = boris.page;

  // Anna opens the conversation from Boris's card.
  await a.locator(`#people-list .person[data-uid="${borisUid}"]`).click();
  await a.locator('.member-card-dm').click();
  await a.locator('#dm-view:not([hidden])').waitFor();
  assert.equal(await a.locator('#channel-header-name').textContent(), 'Борис');
  const secret = 'Секрет для Бори: 42 🍰';
  await send(a, secret);
  await dmMessage(a, secret).waitFor();

  // Boris is told, sees the conversation marked unread, opens it and answers.
  await b.locator('.notice', { hasText: 'Личное сообщение от Аня' }).waitFor();
  const row = b.locator(`#dm-list .dm-peer[data-uid="${annaUid}"]`);
  await row.locator('.room-dot').waitFor();
  await row.click();
  await dmMessage(b, secret).waitFor();
  assert.equal(await row.locator('.room-dot').count(), 0);
  const answer = 'Получил, спасибо!';
  await send(b, answer);
  await dmMessage(a, answer).waitFor();
  await dmMessage(b, answer).waitFor();

  // Boris sends a file; Anna decrypts it on a click and downloads the original bytes.
  const original = crypto.randomBytes(150000);
  await b.setInputFiles('#dm-file', { name: 'данные.bin', mimeType: 'application/octet-stream', buffer: original });
  await b.locator('.dm-pending', { hasText: 'данные.bin' }).waitFor();
  await send(b, 'файл для тебя');
  const card = a.locator('.dm-file', { hasText: 'данные.bin' });
  await card.waitFor();
  assert.match(await card.locator('.dm-file-status').textContent(), /· зашифрован$/);
  await card.locator('.dm-file-open', { hasText: 'Нажмите, чтобы расшифровать' }).click();
  const link = card.locator('a.dm-file-download');
  await link.waitFor();
  assert.match(await link.textContent(), /расшифрован, скачать/);
  const [download] = await Promise.all([a.waitForEvent('download'), link.click()]);
  assert.equal(download.suggestedFilename(), 'данные.bin');
  assert.ok(Buffer.from(fs.readFileSync(await download.path())).equals(original));

  // A picture below 8 MiB shows at once; one of exactly 8 MiB waits for a click.
  await a.setInputFiles('#dm-file', { name: 'снимок.png', mimeType: 'image/png', buffer: png(64, 48) });
  await send(a, 'картинка');
  const picture = b.locator('.dm-file', { hasText: 'снимок.png' }).locator('img.dm-file-image');
  await picture.waitFor();
  await b.waitForFunction((el) => el.complete && el.naturalWidth === 64, await picture.elementHandle());
  // Large files go to the browser by path: a buffer this size crawls through the protocol.
  const bigPath = path.join(dir, 'большой.png');
  fs.writeFileSync(bigPath, png(8, 8, 8 * 1024 * 1024));
  await a.setInputFiles('#dm-file', bigPath);
  await send(a, '');
  const big = b.locator('.dm-file', { hasText: 'большой.png' });
  await big.locator('.dm-file-open').waitFor();
  assert.equal(await big.locator('img').count(), 0);

  // The server holds ciphertext only: no plain text in the bodies, no real file names.
  assert.equal(sql('SELECT count(*) FROM dms'), '5');
  const bodies = sql('SELECT hex(body) FROM dms').toLowerCase();
  for (const plain of [secret, answer, 'данные.bin', 'снимок.png']) assert.ok(!bodies.includes(Buffer.from(plain).toString('hex')), plain);
  assert.equal(sql("SELECT group_concat(DISTINCT name) FROM files"), 'encrypted.bin');
  const stored = fs.readdirSync(path.join(dir, 'data', 'files')).map((f) => fs.readFileSync(path.join(dir, 'data', 'files', f)));
  assert.ok(stored.length >= 3);
  assert.ok(stored.every((bytes) => !bytes.includes(original.subarray(0, 64))));

  // Both see the same safety code.
  const codes = [await safetyCodeOf(a), await safetyCodeOf(b)];
  assert.match(codes[0], /^\d{5}( \d{5}){5}$/);
  assert.equal(codes[0], codes[1]);

  await dmMessage(a, 'картинка').scrollIntoViewIfNeeded();
  await shot(a, 'direct-01-conversation');
  await shot(b, 'direct-02-receiver');
  assert.deepEqual([...anna.errors, ...boris.errors], []);

  // The same identity imported in another browser reads the whole history:
  // the key comes from the long-term keys, not from a session. (That
  // browser's connection replaces Anna's first one.)
  const record = await a.evaluate(() => JSON.stringify(window.pelmar.identities.active.record));
  const again = await openPage(chrome.browser, srv.base);
  try {
    await again.page.evaluate(async (text) => {
      const ids = window.pelmar.identities;
      await ids.activate((await ids.importFile(text, 'key.json')).record.id);
    }, record);
    await connectAs(again.page, 'Аня');
    assert.equal(await uidOf(again), annaUid);
    await again.page.locator(`#dm-list .dm-peer[data-uid="${borisUid}"]`).click();
    await dmMessage(again.page, secret).waitFor();
    await dmMessage(again.page, answer).waitFor();
    assert.equal(await again.page.locator('.dm-failed').count(), 0);
    assert.deepEqual(again.errors, []);
  } finally {
    await again.context.close();
  }
});

test('a long history written by another client pages back; damaged or re-addressed messages say they cannot be read', async () => {
  const b = boris.page;
  const borisUid = await uidOf(boris);
  // The other side is Node's own crypto over the wire, not the page's code.
  const id = identity();
  const dh = crypto.generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  const dhKey = dh.publicKey.export({ format: 'der', type: 'spki' });
  const bot = await connect(srv.wsURL, { id, name: 'Бот', hello: { dhKey: dhKey.toString('base64'), dhSig: signRaw(id, Buffer.concat([Buffer.from('pelmar-dh-v1\n'), dhKey])).toString('base64') } });
  try {
    const keys = (await bot.request({ type: 'user_keys', uid: borisUid })).keys;
    const secret = crypto.diffieHellman({ privateKey: dh.privateKey, publicKey: crypto.createPublicKey({ key: Buffer.from(keys.dhKey, 'base64'), format: 'der', type: 'spki' }) });
    const salt = crypto.createHash('sha256').update('pelmar-dm-v1:' + [id.uid, borisUid].sort().join(':')).digest();
    const key = Buffer.from(crypto.hkdfSync('sha256', secret, salt, 'pelmar-dm', 32));
    const seal = (text, from = id.uid, to = borisUid) => {
      const iv = crypto.randomBytes(12);
      const c = crypto.createCipheriv('aes-256-gcm', key, iv);
      c.setAAD(Buffer.from(`${from}>${to}`));
      return { iv, body: Buffer.concat([c.update(JSON.stringify({ t: text })), c.final(), c.getAuthTag()]) };
    };

    // 105 stored messages, oldest first; one stored with sender and recipient
    // swapped, one with a damaged body.
    const pair = [id.uid, borisUid].sort().join(':');
    const start = Date.now() - 3600000;
    const rows = [];
    for (let i = 0; i < 105; i++) {
      const { iv, body } = seal(`старое ${i}`);
      if (i === 103) body[5] ^= 1;
      const [from, to] = i === 104 ? [borisUid, id.uid] : [id.uid, borisUid];
      rows.push(`('${String(i).padStart(24, '0')}', '${pair}', '${from}', '${to}', X'${iv.toString('hex')}', X'${body.toString('hex')}', ${start + i * 1000})`);
    }
    sql(`INSERT INTO dms (id, pair, from_uid, to_uid, iv, body, at) VALUES ${rows.join(',')};`);

    // A new message over the wire puts the bot at the top of Boris's list.
    const live = seal('новое сообщение');
    assert.equal((await bot.request({ type: 'dm_send', uid: borisUid, iv: live.iv.toString('base64'), body: live.body.toString('base64') })).type, 'done');
    await b.locator('.notice', { hasText: 'Личное сообщение от Бот' }).waitFor();
    const first = b.locator('#dm-list .dm-peer').first();
    assert.equal(await first.getAttribute('data-uid'), id.uid);
    await first.click();
    await dmMessage(b, 'новое сообщение').waitFor();
    const shown = b.locator('#dm-messages .msg');
    // The newest 100 come first; the older page may already follow by itself
    // when the list sits near its top.
    const firstCount = await shown.count();
    assert.ok(firstCount === 100 || firstCount === 106, `${firstCount} shown`);
    assert.equal(await b.locator('#dm-messages .dm-failed', { hasText: 'Не удалось расшифровать: сообщение повреждено или ключ изменился' }).count(), 2);

    // The button, pressed where it stands: scrolling up to it would load the page by itself.
    if (firstCount === 100) await b.locator('.dm-older', { hasText: 'Показать сообщения раньше' }).dispatchEvent('click');
    await dmMessage(b, 'старое 0').waitFor();
    assert.equal(await shown.count(), 106);
    assert.equal(await b.locator('.dm-older').count(), 0);
    const texts = await b.locator('#dm-messages .msg .msg-text').allTextContents();
    assert.deepEqual(texts.slice(0, 3), ['старое 0', 'старое 1', 'старое 2']);
    assert.equal(texts.at(-1), 'новое сообщение');
    assert.deepEqual(boris.errors, []);
  } finally {
    bot.close();
  }
});
