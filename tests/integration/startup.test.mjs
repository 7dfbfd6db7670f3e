// Start-up, commands and shutdown of the real executable.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { test } from 'node:test';
import tls from 'node:tls';

import { buildVersion, freePort, request, runOnce, startServer, tempDir } from './harness.mjs';

// Today's local date as YYYY-MM-DD, as the daily copies are named.
function localDate() {
  const d = new Date();
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
}

const fingerprintLine = /Certificate SHA-256: ((?:[0-9A-F]{2}:){31}[0-9A-F]{2})$/;

test('version and help need no configuration; unknown words print help and exit 2', async () => {
  const dir = tempDir();
  const version = await runOnce(['version'], { cwd: dir });
  assert.equal(version.code, 0);
  assert.equal(version.stdout, `PELMAR server ${buildVersion}\n`);

  const help = await runOnce(['help'], { cwd: dir });
  assert.equal(help.code, 0);
  const lines = help.stdout.split('\n');
  assert.equal(lines[0], `PELMAR server ${buildVersion}`);
  assert.equal(lines[2], '  pelmar-server                     запустить (при первом запуске в терминале — мастер настройки)');
  assert.equal(lines[4].indexOf('копия'), 36);
  assert.ok(help.stdout.endsWith('-ephemeral\n'));

  const unknown = await runOnce(['frobnicate'], { cwd: dir });
  assert.equal(unknown.code, 2);
  assert.equal(unknown.stdout, help.stdout);
  assert.deepEqual(fs.readdirSync(dir), [], 'no command above may write anything');

  const badFlag = await runOnce(['-nosuchflag'], { cwd: dir });
  assert.equal(badFlag.code, 2);
  assert.match(badFlag.stderr, /flag provided but not defined: -nosuchflag/);
});

test('first start creates config.json, data and a certificate; restart keeps the fingerprint', async () => {
  const dir = tempDir();
  const srv = await startServer({ cwd: dir, ephemeral: false, tls: null });
  const created = await srv.waitForLine(/Created config\.json with default settings$/);
  assert.ok(created);
  await srv.waitForLine(new RegExp(`PELMAR 0\\.10\\.0 «PELMAR»: https://127\\.0\\.0\\.1:${srv.port} \\(TCP\\), voice and screen on UDP ${srv.port}$`));
  const fp1 = (await srv.waitForLine(fingerprintLine)).match(fingerprintLine)[1];
  await srv.waitForLine(/Clients see this fingerprint on first connect; compare it before trusting the server$/);
  await srv.waitForLine(/No owner yet: the first person to log in with the owner password becomes the owner$/);
  await srv.waitForLine(/Data: data$/);
  assert.ok(!srv.lines.some((l) => /[0-9a-f]{24}/.test(l)), 'the owner password is not logged');
  // Log lines carry the local date and time.
  assert.match(srv.lines[0], /^\d{4}\/\d{2}\/\d{2} \d{2}:\d{2}:\d{2} /);

  const cfg = JSON.parse(fs.readFileSync(path.join(dir, 'config.json'), 'utf8'));
  assert.match(cfg.ownerPassword, /^[0-9a-f]{24}$/);
  assert.ok(fs.existsSync(path.join(dir, 'data/files')));
  assert.ok(fs.existsSync(path.join(dir, 'data/tls/cert.pem')));
  assert.equal((await srv.stop('SIGINT')).code, 0);

  const again = await startServer({ cwd: dir, ephemeral: false, tls: null, port: srv.port });
  const fp2 = (await again.waitForLine(fingerprintLine)).match(fingerprintLine)[1];
  assert.equal(fp2, fp1);
  assert.ok(!again.lines.some((l) => /Created/.test(l)));
  assert.equal((await again.stop('SIGTERM')).code, 0);
});

test('the data folder and what it holds are private whatever the umask; a looser folder is tightened', async () => {
  const dir = tempDir();
  const data = path.join(dir, 'data');
  fs.mkdirSync(data);
  fs.chmodSync(data, 0o755);
  const mode = (p) => fs.statSync(path.join(data, p)).mode & 0o777;
  const old = process.umask(0); // the server inherits it
  let srv;
  try {
    srv = await startServer({ cwd: dir, ephemeral: false, tls: 'off' });
  } finally {
    process.umask(old);
  }
  await srv.waitForLine(/Data folder data was open to other users \(mode 0755\); now 0700$/);
  // The daily copy is made at start.
  const copy = `backups/pelmar-${localDate()}.db`;
  for (const end = Date.now() + 15000; !fs.existsSync(path.join(data, copy)) && Date.now() < end; ) await new Promise((r) => setTimeout(r, 50));
  const modes = Object.fromEntries(['.', 'files', 'pelmar.db', 'pelmar.db-wal', 'pelmar.db-shm', 'backups', copy].map((p) => [p, mode(p).toString(8)]));
  assert.deepEqual(modes, {
    '.': '700', files: '700', 'pelmar.db': '600', 'pelmar.db-wal': '600', 'pelmar.db-shm': '600', backups: '700', [copy]: '600',
  });
  assert.equal((await srv.stop('SIGINT')).code, 0);
});

test('start-up failures end with status 1 and the documented text', async (t) => {
  const dir = tempDir();
  const port = await freePort();
  const cases = [
    { name: 'listen without port', args: ['-ephemeral', '-addr', 'localhost'], want: /listen "localhost": expected host:port$/ },
    { name: 'bad publicIP', args: ['-ephemeral', '-addr', `127.0.0.1:${port}`], env: { PELMAR_PUBLIC_IP: 'not-an-ip' }, want: /publicIP must be an IP address$/ },
    { name: 'bad tls', args: ['-ephemeral', '-addr', `127.0.0.1:${port}`], env: { PELMAR_TLS: 'Auto' }, want: /config: tls must be "auto", "off" or "files", not "Auto"$/ },
    { name: 'missing key file', args: ['-ephemeral', '-addr', `127.0.0.1:${port}`], env: { PELMAR_TLS: 'files', PELMAR_CERT_FILE: '/nonexistent/c.pem', PELMAR_KEY_FILE: '/nonexistent/k.pem' }, want: /tls: open \/nonexistent\/c\.pem: No such file or directory$/ },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const r = await runOnce(c.args, { cwd: dir, env: c.env });
      assert.equal(r.code, 1);
      assert.ok(r.lines.some((l) => c.want.test(l)), r.stderr);
    });
  }

  await t.test('the UDP port taken by another program', async () => {
    const sock = dgram.createSocket('udp4');
    await new Promise((r) => sock.bind(port, '127.0.0.1', r));
    const r = await runOnce(['-ephemeral', '-addr', `127.0.0.1:${port}`], { cwd: dir });
    sock.close();
    assert.equal(r.code, 1);
    assert.ok(r.lines.some((l) => l.includes(`UDP port ${port}: `) && /in use/i.test(l)), r.stderr);
  });

  await t.test('a malformed config.json is left untouched', async () => {
    const file = path.join(dir, 'broken.json');
    fs.writeFileSync(file, '{"name": "x",');
    const r = await runOnce(['-config', file, '-addr', `127.0.0.1:${port}`], { cwd: dir });
    assert.equal(r.code, 1);
    assert.ok(r.lines.some((l) => / config: /.test(l) && l.includes('broken.json')), r.stderr);
    assert.equal(fs.readFileSync(file, 'utf8'), '{"name": "x",');
  });
});

test('ephemeral mode writes nothing and ignores config files; PELMAR_CONFIG yields to -config', async () => {
  const dir = tempDir();
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ name: 'From file', tls: 'off' }));
  const eph = await startServer({ cwd: dir, env: { PELMAR_CONFIG: 'config.json' } });
  await eph.waitForLine(/Ephemeral mode: nothing is saved$/);
  await eph.waitForLine(/Owner password \(Серверы → Вход владельца\): [0-9a-f]{24}$/);
  const info = JSON.parse((await request(eph.base + '/api/info')).body);
  assert.equal(info.name, 'PELMAR');
  assert.equal((await eph.stop()).code, 0);
  assert.deepEqual(fs.readdirSync(dir), ['config.json']);

  // PELMAR_CONFIG names a file that does not exist; the explicit flag wins.
  const withFlag = await startServer({ cwd: dir, ephemeral: false, tls: null, args: ['-config', 'config.json'], env: { PELMAR_CONFIG: 'other.json' } });
  assert.equal(JSON.parse((await request(withFlag.base + '/api/info')).body).name, 'From file');
  assert.equal((await withFlag.stop()).code, 0);
  assert.ok(!fs.existsSync(path.join(dir, 'other.json')));
});

test('info cuts a long description to 500 characters', async () => {
  const dir = tempDir();
  fs.writeFileSync(path.join(dir, 'config.json'), JSON.stringify({ tls: 'off', description: 'ё'.repeat(600), listed: true }));
  const srv = await startServer({ cwd: dir, ephemeral: false, tls: null });
  const info = JSON.parse((await request(srv.base + '/api/info')).body);
  assert.equal([...info.description].length, 500);
  assert.equal(info.listed, true);
  assert.equal((await srv.stop()).code, 0);
});

test('set-owner and reset-password write the configuration file', async () => {
  const dir = tempDir();
  const upper = 'ABCDEF0123456789ABCDEF0123456789';
  const ok = await runOnce(['set-owner', upper], { cwd: dir });
  assert.equal(ok.code, 0, ok.stderr);
  assert.equal(ok.stdout, 'Владелец назначен. Перезапустите сервер.\n');
  assert.equal(JSON.parse(fs.readFileSync(path.join(dir, 'config.json'))).ownerId, upper.toLowerCase());

  const short = await runOnce(['set-owner', upper.slice(1)], { cwd: dir });
  assert.equal(short.code, 1);
  assert.equal(short.stderr, 'Ошибка: укажите ID — 32 символа 0-9 и a-f (в клиенте: Настройки → Профиль)\n');

  const before = JSON.parse(fs.readFileSync(path.join(dir, 'config.json'))).ownerPassword;
  const reset = await runOnce(['reset-password', '-config', 'config.json'], { cwd: dir });
  assert.equal(reset.code, 0, reset.stderr);
  const fresh = reset.stdout.match(/^Новый пароль владельца: ([0-9a-f]{24})\nПерезапустите сервер\.\n$/)[1];
  assert.notEqual(fresh, before);
  assert.equal(JSON.parse(fs.readFileSync(path.join(dir, 'config.json'))).ownerPassword, fresh);
});

test('TLS handshakes refused by clients stay out of the log; other handshake errors do not', async () => {
  const srv = await startServer({ tls: 'auto' });
  // A client that does not trust the self-signed certificate sends an alert.
  await new Promise((resolve) => {
    const s = tls.connect({ host: '127.0.0.1', port: srv.port, rejectUnauthorized: true });
    s.on('error', () => resolve());
    s.on('secureConnect', () => resolve());
  });
  // A client that connects and hangs up at once.
  await new Promise((resolve) => {
    const s = net.connect(srv.port, '127.0.0.1', () => s.end());
    s.on('close', resolve);
  });
  // A client that speaks plain HTTP to the TLS port.
  await new Promise((resolve) => {
    const s = net.connect(srv.port, '127.0.0.1', () => s.write('GET / HTTP/1.1\r\nHost: x\r\n\r\n'));
    s.on('data', () => s.destroy());
    s.on('close', resolve);
    s.on('error', resolve);
  });
  await srv.waitForLine(/http: TLS handshake error from 127\.0\.0\.1:\d+: /);
  const handshakeLines = srv.lines.filter((l) => l.includes('TLS handshake error'));
  assert.equal(handshakeLines.length, 1, handshakeLines.join('\n'));
  assert.equal((await srv.stop()).code, 0);
});

test('backup writes a folder with a sound copy of the database', async () => {
  const dir = tempDir();
  // A first run creates config.json and data/pelmar.db.
  const srv = await startServer({ cwd: dir, ephemeral: false, tls: 'off' });
  assert.equal((await srv.stop()).code, 0);

  const r = await runOnce(['backup'], { cwd: dir });
  assert.equal(r.code, 0, r.stderr);
  const folder = r.stdout.match(/^Резервная копия: (.+)\nФайлы из чата \(data\/files\) копируйте отдельно, если нужно\.\n$/)[1];
  assert.ok(folder.startsWith(path.join('data', 'backups')) || folder.includes('/data/backups/'), folder);
  const db = path.resolve(dir, folder, 'pelmar.db');
  assert.ok(fs.existsSync(db));
  assert.ok(fs.existsSync(path.resolve(dir, folder, 'config.json')));
  const check = spawnSync('sqlite3', [db, 'PRAGMA integrity_check; SELECT count(*) FROM channels;'], { encoding: 'utf8' });
  assert.equal(check.stdout, 'ok\n4\n');
});
