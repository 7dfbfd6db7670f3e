// The update feed, installation of a new build, the `update` command and the
// public-directory announcement, against a feed and a directory served here
// on loopback.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { test } from 'node:test';

import { connect } from './client.mjs';
import { runOnce, serverBin, startServer, tempDir } from './harness.mjs';

const ownerPassword = 'пароль-владельца';
const platform = process.arch === 'arm64' ? 'linux-arm64' : 'linux-amd64';
// The background tasks' waits, shortened for tests.
const fastTasks = { PELMAR_TEST_TASK_INTERVAL_MS: '200' };

const sha256 = (buf) => crypto.createHash('sha256').update(buf).digest('hex');
const script = (text) => Buffer.from(`#!/bin/sh\necho "${text}"\n`);

// A small HTTP server on loopback: `handle(req, body)` returns
// { status, json | body }; every request is kept.
async function localSite(handle) {
  const requests = [];
  const waiters = [];
  const srv = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
      const body = Buffer.concat(chunks);
      requests.push({ method: req.method, url: req.url, headers: req.headers, body });
      for (const w of waiters.splice(0)) w();
      const r = await handle(req, body);
      const payload = r.json !== undefined ? Buffer.from(JSON.stringify(r.json)) : r.body ?? Buffer.alloc(0);
      res.writeHead(r.status ?? 200, { 'Content-Length': payload.length });
      res.end(payload);
    });
  });
  await new Promise((resolve) => srv.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${srv.address().port}`;
  return {
    base,
    requests,
    // Waits until `n` requests have arrived in all.
    async waitForRequests(n, timeoutMs = 10000) {
      const end = Date.now() + timeoutMs;
      while (requests.length < n) {
        if (Date.now() > end) throw new Error(`only ${requests.length} of ${n} requests arrived`);
        await Promise.race([new Promise((r) => waiters.push(r)), new Promise((r) => setTimeout(r, 100))]);
      }
    },
    close: () => new Promise((resolve) => srv.close(resolve)),
  };
}

// The feed: latest.json describing `release` and the build bytes at /build.sh.
async function feedSite(release) {
  const site = await localSite(async (req) => {
    if (req.url === '/releases/latest.json') {
      await release.gate;
      return { json: release.feed };
    }
    if (req.url === '/releases/build.sh') return { body: release.build };
    return { status: 404, body: Buffer.from('no') };
  });
  site.feed = `${site.base}/releases/latest.json`;
  return site;
}

function releaseOf(version, build, { digest = sha256(build), size = build.length, file = 'build.sh' } = {}) {
  return {
    version,
    notes: 'Исправления',
    files: { [platform]: { file, sha256: digest, size } },
  };
}

// A copy of the executable in a folder of its own, for installations to replace.
function copyOfServer() {
  const dir = tempDir();
  const exe = path.join(dir, 'pelmar-server');
  fs.copyFileSync(serverBin, exe);
  fs.chmodSync(exe, 0o755);
  return { dir, exe };
}

// The latest `state` seen by a connection that satisfies `ok`.
async function stateWhere(conn, ok, timeoutMs = 10000) {
  if (conn.lastState && ok(conn.lastState)) return conn.lastState;
  return conn.next((m) => m.type === 'state' && ok(m), timeoutMs);
}

test('a newer version reaches the owner and managers, not members; the status command', async () => {
  const release = { feed: releaseOf('0.11.0', script('PELMAR server 0.11.0')) };
  const feed = await feedSite(release);
  const dir = tempDir();
  const srv = await startServer({
    cwd: dir,
    ephemeral: false,
    env: { ...fastTasks, PELMAR_OWNER_PASSWORD: ownerPassword, PELMAR_UPDATE_FEED: feed.feed },
  });
  try {
    const owner = await connect(srv.wsURL, { name: 'Владелец', hello: { password: ownerPassword } });
    const member = await connect(srv.wsURL, { name: 'Участник' });
    const seen = await stateWhere(owner, (s) => s.serverUpdate?.version === '0.11.0');
    assert.deepEqual(seen.serverUpdate, { notes: 'Исправления', url: seen.serverUpdate.url, version: '0.11.0' });
    assert.match(seen.serverUpdate.url, /^https:\/\//);
    assert.equal((await stateWhere(member, () => true)).serverUpdate, null);
    // Later checks that find the same version say nothing more.
    await feed.waitForRequests(4);
    const told = srv.lines.filter((l) => l.includes('A newer PELMAR server is available: 0.11.0 (this one is 0.10.0) - https://'));
    assert.equal(told.length, 1);
    assert.equal(feed.requests[0].headers['user-agent'], 'PELMAR-server/0.10.0');

    const status = await owner.request({ type: 'server_update_status', kind: '' });
    assert.equal(status.type, 'server_update_status');
    assert.deepEqual(
      { ...status, requestId: undefined, checkedAt: undefined },
      {
        type: 'server_update_status', requestId: undefined, current: '0.10.0', latest: '0.11.0', error: '',
        service: false, updating: false, canInstall: true, checkUpdates: true, autoUpdate: false, every: 60,
        checkedAt: undefined, available: '0.11.0', notes: 'Исправления',
      },
    );
    assert.ok(status.checkedAt > Date.now() - 60000 && status.checkedAt <= Date.now());

    const refused = await member.request({ type: 'server_update_status', kind: 'check' });
    assert.deepEqual([refused.type, refused.text], ['error', 'Это доступно тем, кто управляет сервером']);
    // Not under a service manager: nobody would start the new build.
    const notService = await owner.request({ type: 'update_server' });
    assert.equal(notService.text, 'сервер запущен не службой, и перезапустить его некому: обновите командой pelmar-server update');
    const notOwner = await member.request({ type: 'update_server' });
    assert.equal(notOwner.text, 'Обновить сервер может только владелец');
  } finally {
    await srv.stop();
    await feed.close();
  }
});

test('status checks: a feed that does not answer as expected is recorded; two checks within 10 s fetch once', async () => {
  const release = { feed: { version: '0.10' } };
  const feed = await feedSite(release);
  const srv = await startServer({ env: { PELMAR_OWNER_PASSWORD: ownerPassword, PELMAR_UPDATE_FEED: feed.feed } });
  try {
    const owner = await connect(srv.wsURL, { name: 'Владелец', hello: { password: ownerPassword } });
    const first = await owner.request({ type: 'server_update_status', kind: 'check' });
    assert.equal(first.error, 'сайт обновлений ответил не так, как ожидалось');
    assert.equal(first.latest, '');
    assert.ok(first.checkedAt > 0);
    assert.equal(first.available, undefined);
    release.feed = { version: '0.10.1', notes: 'x' };
    const second = await owner.request({ type: 'server_update_status', kind: 'check' });
    assert.equal(second.error, first.error, 'within 10 s the last result is shown');
    assert.equal(feed.requests.length, 1);
  } finally {
    await srv.stop();
    await feed.close();
  }
});

test('installing: bad builds are refused and leave the executable; a good one replaces it and the server exits 3', async () => {
  const { exe } = copyOfServer();
  const original = sha256(fs.readFileSync(exe));
  const good = script('PELMAR server 0.11.0');
  const release = { feed: null, build: good };
  const feed = await feedSite(release);
  const srv = await startServer({
    bin: exe,
    env: { INVOCATION_ID: 'test', PELMAR_OWNER_PASSWORD: ownerPassword, PELMAR_UPDATE_FEED: feed.feed },
  });
  try {
    const owner = await connect(srv.wsURL, { name: 'Владелец', hello: { password: ownerPassword } });
    const member = await connect(srv.wsURL, { name: 'Участник' });
    const bad = [
      ['wrong digest', releaseOf('0.11.0', good, { digest: sha256(Buffer.from('other')) }), good,
        'контрольная сумма не совпала — файл повреждён или подменён'],
      ['one byte short', releaseOf('0.11.0', good, { size: good.length + 1 }), good,
        'размер файла не совпал — загрузка повреждена'],
      ['another version inside', releaseOf('0.11.0', script('PELMAR server 0.12.0')), script('PELMAR server 0.12.0'),
        'новый файл сообщает «PELMAR server 0.12.0», ожидалась версия 0.11.0'],
      ['no build for this platform', { version: '0.11.0', files: { 'windows-amd64': releaseOf('0.11.0', good).files[platform] } }, good,
        `в выпуске 0.11.0 нет сборки для ${platform}`],
      ['not newer', releaseOf('0.10.0', good), good, 'уже установлена последняя версия 0.10.0'],
      ['missing build', releaseOf('0.11.0', good, { file: 'missing.sh' }), good, 'загрузка: 404 Not Found'],
    ];
    for (const [name, feedDoc, build, text] of bad) {
      release.feed = feedDoc;
      release.build = build;
      const done = await owner.request({ type: 'update_server' });
      assert.equal(done.type, 'done', name);
      assert.deepEqual(await owner.next('server_update'), { type: 'server_update', state: 'downloading' }, name);
      assert.deepEqual(await owner.next('server_update', 15000), { type: 'server_update', state: 'failed', text }, name);
      assert.equal(sha256(fs.readFileSync(exe)), original, name);
      assert.ok(!fs.existsSync(`${exe}.new`), name);
      await srv.waitForLine(new RegExp(`Update failed: ${text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}$`));
    }
    assert.equal(member.unread.filter((m) => m.type === 'server_update').length, 0, 'members hear of failures not at all');

    // One installation at a time: hold the feed while a second one is asked for.
    let open;
    release.gate = new Promise((r) => (open = r));
    // The digest may be written in upper case.
    release.feed = releaseOf('0.11.0', good, { digest: sha256(good).toUpperCase() });
    release.build = good;
    assert.equal((await owner.request({ type: 'update_server' })).type, 'done');
    assert.equal((await owner.request({ type: 'update_server' })).text, 'обновление уже идёт');
    open();
    assert.deepEqual(await member.next('server_update', 15000), { type: 'server_update', state: 'restarting', version: '0.11.0' });
    assert.equal((await owner.next((m) => m.type === 'server_update' && m.state === 'restarting')).version, '0.11.0');
    assert.equal((await srv.exit).code, 3);
    await srv.waitForLine(/Updated to PELMAR 0\.11\.0 \(by the owner\); restarting$/);
    assert.deepEqual(fs.readFileSync(exe), good);
    assert.equal(fs.statSync(exe).mode & 0o777, 0o755);
    assert.equal(sha256(fs.readFileSync(`${exe}.old`)), original);
  } finally {
    await srv.stop();
    await feed.close();
  }
});

test('automatic update waits until nobody is connected, then installs and restarts', async () => {
  const { dir, exe } = copyOfServer();
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ autoUpdate: true }));
  const good = script('PELMAR server 0.11.0');
  // Not newer at first, so that the sessions are in before an update is known.
  const release = { feed: releaseOf('0.10.0', good), build: good };
  const feed = await feedSite(release);
  const srv = await startServer({
    bin: exe,
    cwd: dir,
    ephemeral: false,
    env: { ...fastTasks, INVOCATION_ID: 'test', PELMAR_OWNER_PASSWORD: ownerPassword, PELMAR_UPDATE_FEED: feed.feed },
  });
  try {
    const owner = await connect(srv.wsURL, { name: 'Владелец', hello: { password: ownerPassword } });
    const member = await connect(srv.wsURL, { name: 'Участник' });
    release.feed = releaseOf('0.11.0', good);
    const seen = await stateWhere(owner, (s) => s.serverUpdate?.version === '0.11.0');
    assert.equal(seen.serverUpdate.canUpdate, '1');
    const known = feed.requests.length;
    await feed.waitForRequests(known + 3);
    assert.ok(!feed.requests.some((r) => r.url.endsWith('build.sh')), 'nothing is installed while people are connected');
    owner.close();
    member.close();
    assert.equal((await srv.exit).code, 3);
    await srv.waitForLine(/Updated to PELMAR 0\.11\.0 \(automatically, nobody connected\); restarting$/);
    assert.deepEqual(fs.readFileSync(exe), good);
  } finally {
    await srv.stop();
    await feed.close();
  }
});

test('the update command checks, installs a build into its own place, and reports failures', async () => {
  const { dir, exe } = copyOfServer();
  const good = script('PELMAR server 1.0.0');
  const release = { feed: releaseOf('0.10.0', good), build: good };
  const feed = await feedSite(release);
  // After installing, the command asks systemd to restart an installed and
  // running service: this one answers that none runs, whatever this
  // machine has installed.
  const tools = tempDir();
  fs.writeFileSync(path.join(tools, 'systemctl'), '#!/bin/sh\nexit 3\n', { mode: 0o755 });
  const env = { PELMAR_UPDATE_FEED: feed.feed, PATH: `${tools}:${process.env.PATH}` };
  const run = async (args) => {
    const r = await runOnce(args, { cwd: dir, env, bin: exe });
    return [r.code, r.stdout, r.stderr];
  };
  try {
    assert.deepEqual(await run(['update']), [0, 'У вас последняя версия: 0.10.0.\n', '']);
    release.feed = { version: 'x' };
    assert.deepEqual(await run(['update', '-check']), [1, '', 'Ошибка: неверный формат фида обновлений\n']);
    release.feed = releaseOf('1.0.0', good);
    assert.deepEqual(await run(['update', '-check']), [0, 'Доступна версия 1.0.0 (у вас 0.10.0).\nИсправления\n', '']);
    assert.equal(fs.readFileSync(exe).length > good.length, true, '-check changes nothing');
    assert.deepEqual(await run(['update']), [0,
      'Доступна версия 1.0.0 (у вас 0.10.0).\nИсправления\nЗагружаю и проверяю…\nФайл сервера обновлён до 1.0.0.\n' +
      'Перезапустите сервер, чтобы запустилась новая версия.\n', '']);
    assert.deepEqual(fs.readFileSync(exe), good);
  } finally {
    await feed.close();
  }
});

test('the directory sees the announcement; only changes of the outcome are logged', async () => {
  let answer = { status: 400, json: { error: 'слишком часто' } };
  const directory = await localSite(async () => answer);
  const url = `${directory.base}/api/servers/announce`;
  const dir = tempDir();
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ listed: true, publicAddress: ' https://chat.example.org:7701/ ' }));
  const srv = await startServer({
    cwd: dir,
    ephemeral: false,
    env: { ...fastTasks, PELMAR_OWNER_PASSWORD: ownerPassword, PELMAR_DIRECTORY_URL: url },
  });
  const logged = (re) => srv.lines.filter((l) => re.test(l)).length;
  try {
    await directory.waitForRequests(3);
    const first = directory.requests[0];
    assert.equal(first.method, 'POST');
    assert.equal(first.url, '/api/servers/announce');
    assert.equal(first.headers['content-type'], 'application/json');
    assert.equal(first.headers['user-agent'], 'PELMAR-server/0.10.0');
    assert.equal(first.body.toString(), `{"address":"chat.example.org:7701","port":${srv.port},"version":"0.10.0"}`);
    assert.equal(logged(/Global server list: not announced \(400 Bad Request слишком часто\); will retry$/), 1);

    answer = { status: 200, json: {} };
    const failures = directory.requests.length;
    await directory.waitForRequests(failures + 3);
    assert.equal(logged(new RegExp(`Global server list: announced to ${url}$`)), 1);
    assert.equal(logged(/not announced/), 1);

    // A server password ends the listing: said once, nothing more is sent.
    const owner = await connect(srv.wsURL, { name: 'Владелец', hello: { password: ownerPassword } });
    const { settings } = await owner.request({ type: 'server_settings' });
    assert.equal((await owner.request({ type: 'save_server_settings', settings: { ...settings, password: 'секрет' } })).type, 'done');
    await srv.waitForLine(/Global server list: no longer announced$/);
    const afterStop = directory.requests.length;
    // Switching the listing off and on again announces at once.
    const save = (changes) => owner.request({ type: 'save_server_settings', settings: { ...settings, ...changes } });
    assert.equal((await save({ clearPassword: true, listed: false })).type, 'done');
    assert.equal(directory.requests.length, afterStop, 'nothing was sent while the server had a password');
    assert.equal((await save({ listed: true })).type, 'done');
    await srv.waitForLine(/no longer announced/);
    await directory.waitForRequests(afterStop + 1);
    assert.equal(logged(/Global server list: no longer announced$/), 1);
  } finally {
    await srv.stop();
    await directory.close();
  }
});
