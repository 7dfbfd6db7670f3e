// The administration screens in a real browser: the owner arranges the
// layout, sets a channel override by clicking the permission table, bans
// and unbans a member, and saves server settings; a member without rights
// sees none of these controls. A plain WebSocket client watches the server's
// state to confirm each step landed there.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { after, before, test } from 'node:test';

import { connect } from '../integration/client.mjs';
import { eventually, startServer, tempDir } from '../integration/harness.mjs';
import { png } from '../integration/pictures.mjs';
import { launchBrowser, openPage, shot, waitOnline } from './browser.mjs';

const ownerPassword = 'пароль-владельца';

let srv;
let chrome;
let owner;
let member;
let watcher;

// A release feed on loopback that always offers a newer version.
async function feedSite() {
  const platform = process.arch === 'arm64' ? 'linux-arm64' : 'linux-amd64';
  const body = Buffer.from(JSON.stringify({ version: '0.11.0', notes: 'Быстрее и тише', files: { [platform]: { file: 'build', sha256: '00', size: 1 } } }));
  const site = http.createServer((req, res) => {
    res.writeHead(req.url === '/latest.json' ? 200 : 404, { 'Content-Length': body.length });
    res.end(body);
  });
  await new Promise((resolve) => site.listen(0, '127.0.0.1', resolve));
  return { url: `http://127.0.0.1:${site.address().port}/latest.json`, close: () => new Promise((r) => site.close(r)) };
}

let feed;
let dataDir;

before(async () => {
  feed = await feedSite();
  // Not ephemeral: the update checker runs only with a data folder of its own.
  dataDir = tempDir();
  srv = await startServer({ cwd: dataDir, ephemeral: false, env: { PELMAR_OWNER_PASSWORD: ownerPassword, PELMAR_UPDATE_FEED: feed.url, PELMAR_TEST_TASK_INTERVAL_MS: '200' } });
  chrome = await launchBrowser();
  owner = await openPage(chrome.browser, srv.base);
  member = await openPage(chrome.browser, srv.base);
  // The watcher is an owner by password: it sees every category, empty ones too.
  watcher = await connect(srv.wsURL, { name: 'Наблюдатель', hello: { password: ownerPassword } });
});

after(async () => {
  watcher?.close();
  await chrome?.close();
  await srv?.stop();
  await feed?.close();
  if (dataDir) fs.rmSync(dataDir, { recursive: true, force: true });
});

const watched = (what, fn) => eventually(() => watcher.lastState && fn(watcher.lastState), { what, timeoutMs: 15000 });
const channelNamed = (state, name) => state.channels.find((c) => c.name === name);

async function menuItem(page, label) {
  await page.locator('#context-menu .menu-item', { hasText: label }).click();
}

async function openAdminTab(page, label) {
  if (!(await page.locator('#admin-dialog[open]').count())) await page.click('#admin-button');
  await page.locator('#admin-tabs .tab', { hasText: label }).click();
  await page.locator('#admin-tabs .tab-active', { hasText: label }).waitFor();
}

test('the owner and a member connect; only the owner gets the administration controls', async () => {
  const o = owner.page;
  await o.fill('#connect-nick', 'Хозяин');
  await o.click('#owner-fold summary');
  await o.fill('#owner-password', ownerPassword);
  await o.click('#connect-button');
  await waitOnline(o);
  await member.page.fill('#connect-nick', 'Гриша');
  await member.page.click('#connect-button');
  await waitOnline(member.page);

  await o.locator('#admin-button:not([hidden])').waitFor();
  await o.locator('#create-channel-button:not([hidden])').waitFor();
  const m = member.page;
  await m.locator('#room-tree .room').first().waitFor();
  assert.equal(await m.locator('#admin-button').isHidden(), true);
  assert.equal(await m.locator('#create-channel-button').isHidden(), true);
  assert.equal(await m.locator('#room-tree .room[draggable="true"]').count(), 0);
  // A right-click on a channel opens nothing; a category offers only a
  // temporary room; the owner's menu offers the member only what everyone may do.
  await m.locator('#room-tree .room').first().click({ button: 'right' });
  assert.equal(await m.locator('#context-menu').isHidden(), true);
  await m.locator('#room-tree .category').first().click({ button: 'right' });
  await m.locator('#context-menu .menu-item').first().waitFor();
  assert.deepEqual(await m.locator('#context-menu .menu-item').allTextContents(), ['Временный канал']);
  await m.keyboard.press('Escape');
  await m.locator('#people-list .person', { hasText: 'Хозяин' }).click({ button: 'right' });
  await m.locator('#context-menu .menu-item', { hasText: 'Копировать ID' }).waitFor();
  const labels = await m.locator('#context-menu .menu-item').allTextContents();
  assert.ok(labels.includes('Копировать ID') && labels.includes('Своя подпись'), labels.join());
  for (const staffOnly of ['Роль…', 'Подпись на сервере', 'Отключить…', 'Заблокировать…']) assert.ok(!labels.includes(staffOnly), staffOnly);
  await m.keyboard.press('Escape');
  // A member has no way into the administration window even when asked.
  await m.evaluate(() => window.pelmar.openAdmin());
  assert.equal(await m.locator('#admin-dialog[open]').count(), 0);
});

test('the owner builds a category with a text channel and a voice room, then reorders by dragging', async () => {
  const o = owner.page;
  await o.click('#create-channel-button');
  await o.locator('#channel-dialog[open]').waitFor();
  await o.selectOption('#channel-form select[name="kind"]', 'category');
  await o.fill('#channel-form input[name="name"]', 'Игры');
  await o.click('#channel-form button[type="submit"]');
  const category = await watched('the new category', (s) => s.categories.find((c) => c.name === 'Игры'));
  await o.locator('#channel-dialog').waitFor({ state: 'hidden' });

  // A text channel from the category's own menu.
  await o.locator(`#room-tree .category[data-category="${category.id}"]`).click({ button: 'right' });
  await menuItem(o, 'Создать канал');
  await o.fill('#channel-form input[name="name"]', 'флуд');
  await o.fill('#channel-form input[name="topic"]', 'обо всём');
  await o.click('#channel-form button[type="submit"]');
  const flood = await watched('the text channel', (s) => channelNamed(s, 'флуд'));
  assert.deepEqual([flood.categoryId, flood.kind, flood.topic], [category.id, 'text', 'обо всём']);

  // A voice room with a limit, a quality and knocking.
  await o.click('#create-channel-button');
  await o.selectOption('#channel-form select[name="kind"]', 'voice');
  await o.selectOption('#channel-form select[name="categoryId"]', category.id);
  await o.fill('#channel-form input[name="name"]', 'Рейд');
  await o.fill('#channel-form input[name="limit"]', '5');
  await o.selectOption('#channel-form select[name="bitrate"]', '64');
  await o.locator('#channel-form .switch', { hasText: 'Можно постучаться' }).click();
  await shot(o, 'admin-01-channel-window');
  await o.click('#channel-form button[type="submit"]');
  const raid = await watched('the voice room', (s) => channelNamed(s, 'Рейд'));
  assert.deepEqual([raid.categoryId, raid.kind, raid.limit, raid.bitrate, raid.knock], [category.id, 'voice', 5, 64, true]);

  // Editing the room: the window shows what is set and saves in one command.
  await o.locator(`#room-tree .room[data-channel="${raid.id}"]`).click({ button: 'right' });
  await menuItem(o, 'Настроить канал');
  assert.equal(await o.inputValue('#channel-form input[name="limit"]'), '5');
  assert.equal(await o.inputValue('#channel-form select[name="bitrate"]'), '64');
  await o.fill('#channel-form input[name="name"]', 'Рейд-2');
  await o.fill('#channel-form input[name="password"]', 'секрет');
  await o.click('#channel-form button[type="submit"]');
  await watched('the edited room', (s) => channelNamed(s, 'Рейд-2')?.locked === true);

  // Dragging the room above the text channel puts it first in the category.
  await o.locator(`#room-tree .room[data-channel="${raid.id}"]`).dragTo(o.locator(`#room-tree .room[data-channel="${flood.id}"]`));
  await watched('the new order', (s) => {
    const ids = s.channels.filter((c) => c.categoryId === category.id).map((c) => c.id);
    return ids.join() === [raid.id, flood.id].join();
  });
  // And the category above the first one.
  const first = watcher.lastState.categories[0];
  await o.locator(`#room-tree .category[data-category="${category.id}"]`).dragTo(o.locator(`#room-tree .category[data-category="${first.id}"]`));
  await watched('the category first', (s) => s.categories[0].id === category.id);
  await shot(o, 'admin-02-layout');
});

test('a click on the permission table cycles a role\'s override in that channel', async () => {
  const o = owner.page;
  const flood = channelNamed(watcher.lastState, 'флуд');
  await o.locator(`#room-tree .room[data-channel="${flood.id}"]`).click({ button: 'right' });
  await menuItem(o, 'Права доступа');
  await o.locator('#perms-dialog[open]').waitFor();
  // A text channel has no voice columns.
  const heads = await o.locator('#perm-table thead th').allTextContents();
  assert.ok(heads.includes('Писать') && !heads.includes('Говорить') && !heads.includes('Публиковать посты'), heads.join());
  const cell = o.locator('#perm-table tr[data-role="member"] .perm-cell[data-perm="text"]');
  const expected = [
    ['allow', { allow: ['text'], deny: [] }],
    ['deny', { allow: [], deny: ['text'] }],
  ];
  for (const [state, lists] of expected) {
    await cell.click();
    await o.locator(`#perm-table tr[data-role="member"] .perm-cell[data-perm="text"][data-state="${state}"]`).waitFor();
    const got = await watched(`the override ${state}`, (s) => s.overrides.find((x) => x.scope === flood.id && x.roleId === 'member'));
    assert.deepEqual({ allow: got.allow, deny: got.deny }, lists);
  }
  // The member loses writing there, as the member's own rights say.
  await eventually(() => member.page.evaluate((id) => !window.pelmar.server.me.scopes[id]?.includes('text'), flood.id), { what: "the member's rights" });
  await shot(o, 'admin-03-permissions');
  await cell.click();
  await watched('the override gone', (s) => !s.overrides.some((x) => x.scope === flood.id && x.roleId === 'member'));
  await o.keyboard.press('Escape');
});

test('the owner bans a member from the user menu and lifts the ban in the bans tab', async () => {
  const o = owner.page;
  const m = member.page;
  await o.locator('#people-list .person', { hasText: 'Гриша' }).click({ button: 'right' });
  await menuItem(o, 'Заблокировать…');
  await o.locator('#ban-dialog[open]').waitFor();
  await o.selectOption('#ban-dialog select[name="minutes"]', '1440');
  await o.fill('#ban-dialog input[name="reason"]', 'спам');
  await shot(o, 'admin-04-ban-window');
  await o.click('#ban-dialog button[type="submit"]');
  await o.locator('.notice', { hasText: 'Заблокирован' }).waitFor();
  await m.locator('#servers-dialog[open]').waitFor();
  await m.locator('#servers-error', { hasText: 'Вы заблокированы на этом сервере: спам' }).waitFor();

  await openAdminTab(o, 'Блокировки');
  const row = o.locator('#admin-bans .admin-row', { hasText: 'Гриша' });
  await row.waitFor();
  assert.match(await row.textContent(), /спам/);
  assert.match(await row.textContent(), /до /);
  await shot(o, 'admin-05-tab-bans');
  await row.locator('button', { hasText: 'Снять' }).click();
  await o.locator('#admin-dialog .empty-note', { hasText: 'Блокировок нет' }).waitFor();
  await m.click('#connect-button');
  await waitOnline(m);
});

test('the owner saves server settings from the general and limits tabs', async () => {
  const o = owner.page;
  await openAdminTab(o, 'Общее');
  await o.locator('#admin-dialog input[name="name"]').waitFor();
  assert.equal(await o.inputValue('#admin-dialog input[name="name"]'), 'PELMAR');
  await o.locator('#admin-dialog .admin-config-note').waitFor();
  await o.fill('#admin-dialog input[name="name"]', 'Клуб');
  await o.fill('#admin-dialog textarea[name="description"]', 'Про **нас**');
  await shot(o, 'admin-06-tab-general');
  await o.locator('#admin-dialog .tab-panel button', { hasText: 'Сохранить' }).click();
  await watched('the new name', (s) => s.serverName === 'Клуб' && s.description === 'Про **нас**');

  // The server picture is cut to a 512 × 512 square; the banner goes as chosen.
  await o.setInputFiles('#admin-dialog input[type="file"][data-kind="avatar"]', { name: 'logo.png', mimeType: 'image/png', buffer: png(1200, 800) });
  const { serverAvatar } = await watched('the server picture', (s) => s.serverAvatar && s);
  await o.setInputFiles('#admin-dialog input[type="file"][data-kind="banner"]', { name: 'banner.png', mimeType: 'image/png', buffer: png(600, 200) });
  const { serverBanner } = await watched('the banner', (s) => s.serverBanner && s);
  const sizes = await o.evaluate(async (paths) => {
    const out = [];
    for (const p of paths) {
      const bitmap = await createImageBitmap(await (await fetch(p)).blob());
      out.push([bitmap.width, bitmap.height]);
    }
    return out;
  }, [`/server/avatar?v=${serverAvatar}`, `/server/banner?v=${serverBanner}`]);
  assert.deepEqual(sizes, [[512, 512], [600, 200]]);

  await openAdminTab(o, 'Доступ и лимиты');
  await o.fill('#admin-dialog input[name="maxUploadMB"]', '7');
  await shot(o, 'admin-07-tab-limits');
  await o.locator('#admin-dialog .tab-panel button', { hasText: 'Сохранить' }).click();
  await watched('the new upload limit', (s) => s.maxUploadMB === 7 && s.serverName === 'Клуб');
  // An error reply is shown and the form keeps what was typed.
  await o.fill('#admin-dialog input[name="maxUsers"]', '5000');
  await o.locator('#admin-dialog .tab-panel button', { hasText: 'Сохранить' }).click();
  await o.locator('.notice-error', { hasText: 'Проверьте значения' }).waitFor();
  assert.equal(await o.inputValue('#admin-dialog input[name="maxUsers"]'), '5000');
});

test('the other tabs show users, roles, the public list and updates', async () => {
  const o = owner.page;
  await openAdminTab(o, 'Пользователи');
  await o.locator('#admin-users .admin-row', { hasText: 'Гриша' }).waitFor();
  await o.fill('#admin-user-search', 'гри');
  await eventually(async () => (await o.locator('#admin-users .admin-row').count()) === 1, { what: 'the search' });
  await o.fill('#admin-user-search', '');
  // The owner gives the member the moderator role from the list.
  await o.locator('#admin-users .admin-row', { hasText: 'Гриша' }).locator('select').selectOption('moderator');
  await o.locator('.notice', { hasText: 'Роль назначена' }).waitFor();
  await watched('the role', (s) => s.members.find((x) => x.name === 'Гриша')?.role === 'moderator');
  await shot(o, 'admin-08-tab-users');

  await openAdminTab(o, 'Роли');
  await o.locator('#admin-roles .admin-row[data-role="member"]').waitFor();
  await shot(o, 'admin-09-tab-roles');
  await o.locator('#admin-dialog button', { hasText: 'Новая роль' }).click();
  assert.equal(await o.inputValue('#role-name'), 'Новая роль');
  const checked = await o.$$eval('#admin-dialog .admin-perm input:checked', (els) => els.map((e) => e.dataset.perm));
  assert.deepEqual(checked, ['view', 'join', 'speak', 'text']);
  await o.fill('#role-name', 'Стража');
  await o.locator('#admin-dialog .admin-perm', { hasText: 'Блокировать' }).locator('input').check();
  await shot(o, 'admin-10-role-editor');
  await o.click('#role-save');
  const guard = await watched('the new role', (s) => s.roles.find((r) => r.name === 'Стража'));
  assert.deepEqual(guard.perms, ['ban', 'view', 'join', 'speak', 'text']);

  await openAdminTab(o, 'Общий список');
  await o.locator('#admin-dialog input[name="publicAddress"]').waitFor();
  await shot(o, 'admin-11-tab-directory');
  await openAdminTab(o, 'Обновления');
  await o.locator('#admin-dialog .admin-facts').waitFor();
  assert.match(await o.locator('#admin-dialog .admin-facts').textContent(), /Версия сервера/);
  await shot(o, 'admin-12-tab-updates');
  await o.keyboard.press('Escape');

  // The moderator now sees the users tab only, without role choice or bans.
  const m = member.page;
  await m.locator('#admin-button:not([hidden])').waitFor();
  await m.click('#admin-button');
  assert.deepEqual(await m.locator('#admin-tabs .tab').allTextContents(), ['Пользователи']);
  await m.locator('#admin-users .admin-row').first().waitFor();
  assert.equal(await m.locator('#admin-users select').count(), 0);
  await shot(m, 'admin-13-moderator-users');
});

test('the owner sees the newer version and the update window explains the update on the machine', async () => {
  const o = owner.page;
  const chip = o.locator('#server-update-chip:not([hidden])');
  await chip.waitFor({ timeout: 20000 });
  assert.match(await chip.textContent(), /0\.11\.0/);
  // Not for members.
  assert.equal(await member.page.locator('#server-update-chip').isHidden(), true);
  await chip.click();
  const win = o.locator('#server-update-dialog[open]');
  await win.waitFor();
  assert.match(await win.textContent(), /Доступна версия 0\.11\.0/);
  assert.match(await win.textContent(), /Быстрее и тише/);
  // Not run as a service: no install button, the explanation instead.
  assert.equal(await o.locator('#server-update-install').count(), 0);
  assert.match(await win.textContent(), /pelmar-server update/);
  await shot(o, 'admin-14-update-window');
  await o.keyboard.press('Escape');
  for (const p of [owner, member]) assert.deepEqual(p.errors, []);
});
