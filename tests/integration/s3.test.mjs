// Storage in an S3 bucket: uploads, ranged downloads, pictures, the bucket
// check at start, and moving a local files folder into the bucket. Every
// request the server sends must carry a valid version 4 signature.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { connect } from './client.mjs';
import { request, runOnce, startServer, tempDir } from './harness.mjs';
import { png } from './pictures.mjs';
import { accessKey, secretKey, startS3 } from './s3.mjs';
import { upload } from './upload.mjs';

const s3Env = (s3, extra = {}) => ({
  PELMAR_STORAGE: 's3',
  PELMAR_S3_ENDPOINT: s3.endpoint,
  PELMAR_S3_BUCKET: 'pelmar',
  PELMAR_S3_PREFIX: '/srv/',
  PELMAR_S3_REGION: 'eu-central-1',
  PELMAR_S3_ACCESS_KEY: accessKey,
  PELMAR_S3_SECRET_KEY: secretKey,
  PELMAR_S3_PATH_STYLE: 'true',
  ...extra,
});

describe('a server storing its files in S3', () => {
  let dir, s3, srv;
  before(async () => {
    dir = tempDir();
    s3 = await startS3(path.join(dir, 's3'));
    srv = await startServer({ cwd: dir, ephemeral: false, env: s3Env(s3) });
  });
  after(async () => {
    await srv?.stop();
    await s3?.close();
    fs.rmSync(dir, { recursive: true, force: true });
  });

  test('uploads, ranged downloads and pictures go to the bucket, every request signed', async () => {
    await srv.waitForLine(new RegExp(`Files: S3 ${s3.host}/pelmar/srv/$`));
    const c = await connect(srv.wsURL, { name: 'Облако' });
    const body = crypto.randomBytes(3 * 1048576 + 12345); // more than one ranged read
    const r = await upload(srv.base, c.welcome.uploadToken, body, { name: 'big.bin' });
    assert.equal(r.status, 200);
    const id = r.json.id;
    assert.deepEqual(fs.readdirSync(path.join(dir, 'data/files')), [], 'nothing stays in the local folder');
    assert.ok(s3.requests.some((q) => q.method === 'PUT' && q.url === `/pelmar/srv/${id}` && q.bytes === body.length));

    const whole = await request(`${srv.base}/files/${id}`);
    assert.equal(whole.status, 200);
    assert.ok(whole.body.equals(body));
    const cases = [
      { range: 'bytes=-100', from: body.length - 100, to: body.length },
      { range: 'bytes=2097100-2097199', from: 2097100, to: 2097200 }, // across two reads
      { range: 'bytes=0-0', from: 0, to: 1 },
    ];
    for (const { range, from, to } of cases) {
      const got = await request(`${srv.base}/files/${id}`, { headers: { Range: range } });
      assert.equal(got.status, 206, range);
      assert.ok(got.body.equals(body.subarray(from, to)), range);
    }

    const pic = png(5, 5);
    const set = await request(`${srv.base}/api/avatar`, { method: 'POST', headers: { Authorization: `Bearer ${c.welcome.uploadToken}` }, body: pic });
    assert.equal(set.status, 200);
    const v = JSON.parse(set.body).avatar;
    const shown = await request(`${srv.base}/avatars/${c.welcome.uid}?v=${v}`);
    assert.ok(shown.body.equals(pic));
    assert.ok(s3.requests.some((q) => q.method === 'PUT' && q.url === `/pelmar/srv/avatar-${c.welcome.uid}`));
    const removed = await request(`${srv.base}/api/avatar`, { method: 'DELETE', headers: { Authorization: `Bearer ${c.welcome.uploadToken}` } });
    assert.equal(removed.status, 200);
    assert.ok(s3.requests.some((q) => q.method === 'DELETE' && q.url === `/pelmar/srv/avatar-${c.welcome.uid}`));
    assert.equal((await request(`${srv.base}/avatars/${c.welcome.uid}`)).status, 404);
    c.close();

    const methods = new Set(s3.requests.map((q) => q.method));
    for (const m of ['HEAD', 'PUT', 'GET', 'DELETE']) assert.ok(methods.has(m), m);
    assert.deepEqual(s3.requests.filter((q) => q.problem).map((q) => q.problem), []);
    assert.ok(s3.requests.every((q) => q.region === 'eu-central-1'));
  });
});

test('start-up refuses a missing bucket and an unknown storage kind', async () => {
  const dir = tempDir();
  const s3 = await startS3(path.join(dir, 's3'));
  try {
    const cases = [
      { env: s3Env(s3, { PELMAR_S3_BUCKET: 'nope' }), line: `storage: S3 ${s3.host}: бакета "nope" нет — создайте его` },
      { env: s3Env(s3, { PELMAR_STORAGE: 'S3' }), line: 'storage: storage "S3": ожидается local или s3' },
      { env: s3Env(s3, { PELMAR_S3_BUCKET: '' }), line: 'storage: для S3 нужны s3.endpoint и s3.bucket' },
    ];
    for (const { env, line } of cases) {
      const r = await runOnce(['-addr', '127.0.0.1:0'], { cwd: dir, env });
      assert.equal(r.code, 1, line);
      assert.ok(r.lines.some((l) => l.endsWith(line)), `${line}\n${r.lines.join('\n')}`);
    }
    assert.ok(!fs.existsSync(path.join(dir, 's3', 'nope')), 'the bucket is never created');
  } finally {
    await s3.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test('migrate-storage copies the files folder into the bucket, naming each file', async () => {
  const dir = tempDir();
  const s3 = await startS3(path.join(dir, 's3'));
  try {
    const files = path.join(dir, 'data/files');
    fs.mkdirSync(path.join(files, 'sub'), { recursive: true });
    const names = ['0123456789abcdef01234567', 'avatar-' + 'a'.repeat(32), 'server-banner'];
    for (const n of names) fs.writeFileSync(path.join(files, n), `bytes of ${n}`);
    fs.writeFileSync(path.join(files, 'half.part'), 'unfinished');
    fs.writeFileSync(path.join(files, 'sub', 'inner'), 'not copied');

    const local = await runOnce(['migrate-storage'], { cwd: dir, env: { PELMAR_STORAGE: 'local' } });
    assert.equal(local.code, 1);
    assert.equal(local.stderr, 'Ошибка: сначала укажите в config.json "storage": "s3" и подключение в "s3"\n');

    const r = await runOnce(['migrate-storage'], { cwd: dir, env: s3Env(s3) });
    assert.equal(r.code, 0, r.stderr);
    const folder = path.join('data', 'files');
    assert.equal(r.stdout, names.map((n) => `  ${n}\n`).join('') +
      `Перенесено файлов: 3 → S3 ${s3.host}/pelmar/srv/\nПапку ${folder} можно удалить, когда убедитесь, что всё открывается.\n`);
    const puts = s3.requests.filter((q) => q.method === 'PUT').map((q) => q.url).sort();
    assert.deepEqual(puts, names.map((n) => `/pelmar/srv/${n}`).sort());
    assert.deepEqual(s3.requests.filter((q) => q.problem).map((q) => q.problem), []);
    for (const n of names) assert.ok(fs.existsSync(path.join(files, n)), 'local files stay');
  } finally {
    await s3.close();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
