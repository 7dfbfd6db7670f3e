// The servers window, the server password, identities and key files, and a
// second window of the same person.
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { after, before, test } from 'node:test';

import { freePort, startServer } from '../integration/harness.mjs';
import { connectAs, launchBrowser, noticeOnTop, openPage, shot } from './browser.mjs';

let srv;
let locked;
let chrome;

before(async () => {
  [srv, locked] = await Promise.all([startServer(), startServer({ env: { PELMAR_SERVER_PASSWORD: 'пароль-1' } })]);
  chrome = await launchBrowser();
});

after(async () => {
  await chrome?.close();
  await Promise.all([srv?.stop(), locked?.stop()]);
});

test('the servers window checks the name and the address, and sends other servers their own page', async () => {
  const { page, errors } = await openPage(chrome.browser, srv.base);
  // The page's own server is filled in.
  assert.equal(await page.inputValue('#address-host'), '127.0.0.1');
  assert.equal(await page.inputValue('#address-port'), String(srv.port));

  await page.fill('#connect-nick', '   ');
  await page.click('#connect-button');
  assert.equal(await page.locator('#servers-error').textContent(), 'Введите имя от 1 до 32 символов');

  await page.fill('#connect-nick', 'Гость');
  await page.fill('#address-host', 'ftp://example.com');
  await page.click('#connect-button');
  assert.match(await page.locator('#servers-error').textContent(), /203\.0\.113\.5:7700/);

  // "host:port" typed into the host field moves the port.
  await page.fill('#address-host', `127.0.0.1:${locked.port}`);
  assert.equal(await page.inputValue('#address-host'), '127.0.0.1');
  assert.equal(await page.inputValue('#address-port'), String(locked.port));
  await shot(page, 'connect-01-address');

  // Another server: the page goes there, and that server's page takes the name.
  await page.click('#connect-button');
  await page.waitForURL(`${locked.base}/`);
  await page.waitForSelector('#servers-dialog[open]');
  assert.equal(await page.inputValue('#connect-nick'), 'Гость');
  assert.equal(new URL(page.url()).hash, '');
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('an address that does not answer as a server of ours keeps the page, with the reason in the window', async () => {
  // Another web server on loopback, and a port where nothing listens.
  const foreign = http.createServer((_req, res) => res.writeHead(200, { 'Content-Type': 'text/html' }).end('<h1>hello</h1>'));
  await new Promise((resolve) => foreign.listen(0, '127.0.0.1', resolve));
  const silentPort = await freePort();
  const { page, errors } = await openPage(chrome.browser, srv.base);
  try {
    await page.fill('#connect-nick', 'Гость');
    for (const [port, text] of [
      [silentPort, 'Сервер не ответил. Проверьте адрес, порт и что сервер запущен.'],
      [foreign.address().port, 'По этому адресу отвечает не сервер PELMAR. Проверьте адрес и порт.'],
    ]) {
      await page.fill('#address-host', '127.0.0.1');
      await page.fill('#address-port', String(port));
      await page.click('#connect-button');
      await page.locator('#servers-error', { hasText: text }).waitFor();
      assert.equal(page.url(), `${srv.base}/`);
      assert.equal(await page.locator('#connect-button').isEnabled(), true);
    }
    await shot(page, 'connect-05-no-answer');

    // Switching tabs takes the old error away.
    await page.locator('#servers-tabs [data-tab="favorites"]').click();
    assert.equal(await page.locator('#servers-error').isHidden(), true);
    await page.locator('#servers-tabs [data-tab="address"]').click();

    // Typed key by key, a URL with a scheme keeps its scheme in the host field.
    await page.fill('#address-host', '');
    await page.fill('#address-port', '');
    await page.locator('#address-host').pressSequentially(`http://127.0.0.1:${locked.port}/`);
    assert.equal(await page.inputValue('#address-host'), 'http://127.0.0.1');
    assert.equal(await page.inputValue('#address-port'), String(locked.port));
    assert.equal(await page.getAttribute('#connect-nick', 'maxlength'), '32');
    // Errors of the probes themselves are the point here; the page logs nothing else.
    assert.deepEqual(errors.filter((e) => !/Failed to load resource|api\/info/.test(e)), []);
  } finally {
    await page.context().close();
    foreign.close();
  }
});

test('a server password is asked once, again after a wrong one', async () => {
  const { page, errors } = await openPage(chrome.browser, locked.base);
  await page.fill('#connect-nick', 'Гость');
  await page.click('#connect-button');
  await page.locator('#prompt-dialog[open]').waitFor();
  assert.equal(await page.locator('#prompt-title').textContent(), 'Пароль сервера');
  assert.match(await page.locator('#prompt-text').textContent(), /Этот сервер закрыт паролем/);
  await page.fill('#prompt-fields input', 'не тот');
  await page.click('#prompt-ok');
  await page.locator('#prompt-text', { hasText: 'Пароль не подошёл. Попробуйте ещё раз.' }).waitFor();
  await shot(page, 'connect-02-server-password');
  await page.fill('#prompt-fields input', 'пароль-1');
  await page.click('#prompt-ok');
  await page.waitForSelector('#status-connection[data-phase="online"]');
  assert.deepEqual(errors, []);
  await page.context().close();
});

test('a key file exported in one browser connects as the same person in another; the first window is replaced', async () => {
  const vera = await openPage(chrome.browser, srv.base);
  await connectAs(vera.page, 'Вера');
  const uid = await vera.page.evaluate(() => window.pelmar.uid);

  await vera.page.click('#settings-button');
  const [download] = await Promise.all([vera.page.waitForEvent('download'), vera.page.locator('.identity-active .identity-export').click()]);
  assert.equal(download.suggestedFilename(), `pelmar-Основная-${uid.slice(0, 8)}.json`);
  const file = path.join(chrome.tmp, download.suggestedFilename());
  await download.saveAs(file);
  // Saying at export what the file is: the account itself.
  await vera.page.locator('.notice', { hasText: 'Храните файл ключа в секрете: любой, у кого он есть, может действовать от вашего имени.' }).waitFor();
  await vera.page.keyboard.press('Escape');

  const other = await openPage(chrome.browser, srv.base);
  const p = other.page;
  const ownUid = await p.evaluate(() => window.pelmar.uid);
  assert.notEqual(ownUid, uid);
  await p.keyboard.press('Escape');
  await p.click('#settings-button');
  await p.setInputFiles('#identity-file', file);
  // The same label as the own identity: the name and the key tell them apart.
  const fingerprint = uid.slice(0, 16).match(/.{4}/g).join(' ');
  await p.locator('.notice', { hasText: `Личность «Основная» добавлена — Вера · ключ ${fingerprint}` }).waitFor();
  // The settings window is open: its notice is above the window, not under its backdrop.
  assert.equal(await noticeOnTop(p, 'Личность «Основная» добавлена'), true);
  assert.equal(await p.locator(`#identity-list .identity[data-uid="${uid}"] .identity-sub`).textContent(), `Вера · ключ ${fingerprint}`);
  await shot(p, 'connect-03a-notice-over-settings');
  await p.setInputFiles('#identity-file', file);
  await p.locator('.notice', { hasText: 'Эта личность уже есть: «Основная»' }).waitFor();
  assert.equal(await p.locator('#identity-list .identity').count(), 2);
  await shot(p, 'connect-03-identities');
  await p.locator(`#identity-list .identity[data-uid="${uid}"] button`, { hasText: 'Использовать' }).click();
  await p.locator(`#identity-list .identity-active[data-uid="${uid}"]`).waitFor();
  await p.keyboard.press('Escape');

  await p.click('#server-button');
  await p.locator('#servers-tabs [data-tab="address"]').click();
  assert.equal(await p.inputValue('#connect-nick'), 'Вера');
  await p.click('#connect-button');
  await p.waitForSelector('#status-connection[data-phase="online"]');
  assert.equal(await p.evaluate(() => window.pelmar.welcome.uid), uid);

  // The first window is told why and does not come back by itself.
  await vera.page.locator('#servers-error', { hasText: 'Вы подключились к этому серверу из другого окна' }).waitFor();
  await vera.page.waitForTimeout(2500);
  assert.equal(await vera.page.evaluate(() => window.pelmar.conn.reconnectAt), 0);
  assert.equal(await vera.page.locator('#status-connection').getAttribute('data-phase'), 'offline');
  await shot(vera.page, 'connect-04-replaced');
  assert.deepEqual(vera.errors, []);
  assert.deepEqual(other.errors, []);
});
