// Chat during a database backup: a pelmar.db of about M megabytes (default
// 1024), C sessions in "general" (default 50), each sending a message every
// second (PELMAR_BENCH_INTERVAL_MS). First without backups, then with the daily copy that a server
// makes when it starts. Prints the delay from sending to receiving (p50,
// p99, max) per run of a few seconds, marking the runs during which the copy
// grew, and any refused commands or lost sessions.
//
//   node bench/backup_chat.bench.mjs [M] [C]
//   PELMAR_BENCH_SECONDS=3 sets the length of each run.
// Run it inside the loopback-only namespace: scripts/netns.sh node …
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { startServer, tempDir } from '../tests/integration/harness.mjs';
import { buckets, percentile, worker } from './chat_clients.mjs';

const intervalMs = Number(process.env.PELMAR_BENCH_INTERVAL_MS || 1000);
const seconds = Number(process.env.PELMAR_BENCH_SECONDS || 3);
const [megabytes = 1024, clients = 50] = process.argv.slice(2).map(Number);

const dir = tempDir('pelmar-bench-backup-');
const db = path.join(dir, 'data', 'pelmar.db');
const backups = path.join(dir, 'data', 'backups');

function sqlite(text) {
  const r = spawnSync('sqlite3', ['-cmd', '.timeout 5000', db, text], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`sqlite3: ${r.stderr}`);
  return r.stdout.trim();
}

function setBackupDays(days) {
  const file = path.join(dir, 'config.json');
  const cfg = JSON.parse(fs.readFileSync(file, 'utf8'));
  cfg.backupDays = days;
  fs.writeFileSync(file, JSON.stringify(cfg, null, 2) + '\n', { mode: 0o600 });
}

function copySize() {
  try {
    const names = fs.readdirSync(backups).filter((n) => n.endsWith('.db'));
    return names.reduce((sum, n) => sum + fs.statSync(path.join(backups, n)).size, 0);
  } catch {
    return 0;
  }
}

function line(label, r) {
  return (
    `${label}: delay p50 ${percentile(r.hist, r.received, 0.5).toFixed(1)} ms, p99 ${percentile(r.hist, r.received, 0.99).toFixed(1)} ms, ` +
    `max ${percentile(r.hist, r.received, 1).toFixed(1)} ms; ${r.received} of ${r.sent * clients} delivered; refused ${r.errors}; sessions lost ${r.closed}`
  );
}

function merge(into, r) {
  for (let i = 0; i < buckets; i++) into.hist[i] += r.hist[i];
  for (const k of ['received', 'sent', 'errors', 'closed']) into[k] += r[k];
  return into;
}
const empty = () => ({ hist: new Array(buckets).fill(0), received: 0, sent: 0, errors: 0, closed: 0 });

// One server run: connect, then runs until `done` says so.
async function session(label, done) {
  const srv = await startServer({ ephemeral: false, cwd: dir, env: { PELMAR_MAX_USERS: String(clients + 2) } });
  const w = worker();
  try {
    await w.ask({ cmd: 'connect', port: srv.port, count: clients, prefix: 'c', senders: clients }, 'connected');
    const total = empty();
    const during = empty();
    for (let run = 0; ; run++) {
      const before = copySize();
      const r = await w.ask({ cmd: 'start', channelId: 'general', intervalMs, durationMs: seconds * 1000, drainMs: 1000, senders: clients }, 'result');
      const after = copySize();
      const growing = after !== before;
      console.log(line(`  ${label} run ${run + 1}${growing ? ` (copy ${(before / 2 ** 20).toFixed(0)} → ${(after / 2 ** 20).toFixed(0)} MB)` : ''}`, r));
      merge(total, r);
      if (growing) merge(during, r);
      if (done(run, growing, after)) break;
    }
    console.log(line(`${label}, all runs`, total));
    if (during.sent) console.log(line(`${label}, runs while the copy grew`, during));
  } finally {
    w.send({ cmd: 'exit' });
    await srv.stop();
  }
}

try {
  // A configuration and a fresh database from a first start, then filler
  // messages in a channel of their own.
  const first = await startServer({ ephemeral: false, cwd: dir });
  await first.stop();
  const t0 = Date.now();
  const rowBytes = 1000;
  const rows = Math.round((megabytes * 2 ** 20) / rowBytes);
  sqlite(
    `PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < ${rows}) ` +
      `INSERT INTO messages (id, channel_id, author_uid, author, text, at) ` +
      `SELECT lower(hex(randomblob(12))), 'archive', 'u', 'a', hex(randomblob(440)), i FROM n;`,
  );
  const size = fs.statSync(db).size;
  console.log(`backup during chat: pelmar.db ${(size / 2 ** 20).toFixed(0)} MB (${rows} filler messages, built in ${((Date.now() - t0) / 1000).toFixed(0)} s); ${clients} sessions each sending every ${intervalMs} ms; runs of ${seconds} s`);

  setBackupDays(0);
  await session('no backup', (run) => run >= 2);

  setBackupDays(7);
  fs.rmSync(backups, { recursive: true, force: true }); // the first start made today's copy already
  const t1 = Date.now();
  let stable = 0;
  // Until the copy has stopped growing for two runs (or ten minutes pass).
  await session('daily copy at start', (run, growing, now) => {
    stable = !growing && now > 0 ? stable + 1 : 0;
    return stable >= 2 || Date.now() - t1 > 600000;
  });
  console.log(`copy: ${(copySize() / 2 ** 20).toFixed(0)} MB`);
} finally {
  fs.rmSync(dir, { recursive: true, force: true });
}
