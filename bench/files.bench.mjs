// Upload and download throughput of a 25 MiB file through the server,
// against `cat` writing the same file into a loopback socket, and the
// server's resident memory while 8 such uploads run at once (uploads are
// streamed to disk, so the peak should stay near the idle figure).
//
//   node bench/files.bench.mjs
// Run it inside the loopback-only network namespace: scripts/netns.sh node …
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';
import { performance } from 'node:perf_hooks';

import { connect } from '../tests/integration/client.mjs';
import { startServer, tempDir } from '../tests/integration/harness.mjs';

const MiB = 1048576;
const size = 25 * MiB;
const rounds = 3;

function rssKiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

// Streams the file as the request body, so the client itself holds little.
function uploadFile(base, token, file) {
  return new Promise((resolve, reject) => {
    const req = http.request(`${base}/api/upload`, {
      method: 'POST',
      agent: false,
      headers: { Authorization: `Bearer ${token}`, 'X-File-Name': 'bench.bin', 'Content-Length': String(size) },
    }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => (res.statusCode === 200 ? resolve(JSON.parse(Buffer.concat(chunks))) : reject(new Error(`upload: ${res.statusCode}`))));
    });
    req.on('error', reject);
    fs.createReadStream(file).pipe(req);
  });
}

function download(url) {
  return new Promise((resolve, reject) => {
    http.get(url, { agent: false }, (res) => {
      let n = 0;
      res.on('data', (c) => (n += c.length));
      res.on('end', () => resolve(n));
    }).on('error', reject);
  });
}

// `cat file > /dev/tcp/…` into a socket whose reader drops the bytes: the
// floor of moving these bytes over loopback on this machine. Timed from the
// first byte to the last at the reader, so starting bash does not count.
async function catToSocket(file) {
  let first = 0;
  let bytes = 0;
  const done = new Promise((resolve) => {
    server.once('connection', (s) => {
      s.on('data', (c) => {
        if (!first) first = performance.now();
        bytes += c.length;
      });
      s.on('end', () => resolve(performance.now()));
    });
  });
  const { port } = server.address();
  const child = spawn('bash', ['-c', `cat "$0" > /dev/tcp/127.0.0.1/${port}`, file], { stdio: 'ignore' });
  const exited = new Promise((r) => child.on('exit', r));
  const end = await done;
  await exited;
  if (bytes !== size) throw new Error(`cat delivered ${bytes} bytes`);
  return end - first;
}
const server = net.createServer();
await new Promise((r) => server.listen(0, '127.0.0.1', r));

const rate = (ms) => `${((size / MiB) / (ms / 1000)).toFixed(0)} MiB/s (${ms.toFixed(0)} ms)`;
const best = (xs) => Math.min(...xs);

const dir = tempDir('pelmar-bench-');
const file = path.join(dir, 'bench.bin');
fs.writeFileSync(file, crypto.randomBytes(size));
const srv = await startServer({ cwd: dir, ephemeral: false, env: { PELMAR_STORAGE_MB: '4096' } });
try {
  const floor = [];
  for (let i = 0; i < rounds; i++) floor.push(await catToSocket(file));
  const up = [], down = [];
  let id;
  for (let i = 0; i < rounds; i++) {
    const c = await connect(srv.wsURL, { name: `bench ${i}` });
    const t0 = performance.now();
    id = (await uploadFile(srv.base, c.welcome.uploadToken, file)).id;
    up.push(performance.now() - t0);
    c.close();
    const t1 = performance.now();
    const n = await download(`${srv.base}/files/${id}`);
    down.push(performance.now() - t1);
    if (n !== size) throw new Error(`download gave ${n} bytes`);
  }
  console.log(`25 MiB, best of ${rounds}:`);
  console.log(`  cat to a loopback socket  ${rate(best(floor))}`);
  console.log(`  upload                    ${rate(best(up))}`);
  console.log(`  download                  ${rate(best(down))}`);

  const pid = srv.child.pid;
  const idle = rssKiB(pid);
  let peak = idle;
  const sampler = setInterval(() => (peak = Math.max(peak, rssKiB(pid))), 10);
  const sessions = [];
  for (let i = 0; i < 8; i++) sessions.push(await connect(srv.wsURL, { name: `parallel ${i}` }));
  const t0 = performance.now();
  await Promise.all(sessions.map((c) => uploadFile(srv.base, c.welcome.uploadToken, file)));
  const ms = performance.now() - t0;
  clearInterval(sampler);
  peak = Math.max(peak, rssKiB(pid));
  for (const c of sessions) c.close();
  console.log(`8 parallel uploads of 25 MiB: ${((8 * size) / MiB / (ms / 1000)).toFixed(0)} MiB/s together`);
  console.log(`  server RSS: idle ${(idle / 1024).toFixed(1)} MiB, peak ${(peak / 1024).toFixed(1)} MiB (+${((peak - idle) / 1024).toFixed(1)} MiB)`);
} finally {
  server.close();
  await srv.stop();
  fs.rmSync(dir, { recursive: true, force: true });
}
