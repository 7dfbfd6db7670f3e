// Chat fan-out: N sessions in one channel ("general"); S of them each send a
// message every 105 ms (just under the action budget of 10 per second), and
// every session receives every message. Prints, per offered rate, the
// messages delivered per second (all sessions together), the delay from
// sending to receiving (p50, p99, max), the server's CPU per message, and
// any refused commands or lost sessions.
//
//   node bench/chat_fanout.bench.mjs [N] [S ...]      (default 500; 10 25 50)
//   PELMAR_BENCH_SECONDS=5 sets the length of each run.
// Run it inside the loopback-only namespace: scripts/netns.sh node …
import fs from 'node:fs';
import os from 'node:os';

import { startServer } from '../tests/integration/harness.mjs';
import { buckets, percentile, worker } from './chat_clients.mjs';

const perWorker = 250;
const intervalMs = 105;
const seconds = Number(process.env.PELMAR_BENCH_SECONDS || 5);
const [n = 500, ...senderCounts] = process.argv.slice(2).map(Number);
const runs = senderCounts.length ? senderCounts : [10, 25, 50];

// CPU time of every thread of the process, in ms (schedstat: nanoseconds).
function cpuMs(pid) {
  let ns = 0;
  for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
    ns += Number(fs.readFileSync(`/proc/${pid}/task/${t}/schedstat`, 'utf8').split(' ')[0]);
  }
  return ns / 1e6;
}

const srv = await startServer({ env: { PELMAR_MAX_USERS: String(n + 2) } });
const workers = [];
try {
  const t0 = Date.now();
  const maxSenders = Math.max(...runs);
  for (let left = n, k = 0; left > 0; left -= perWorker, k++) {
    const w = worker();
    w.count = Math.min(perWorker, left);
    w.prefix = `c${k}-`;
    workers.push(w);
  }
  // Senders are spread over the workers; every session reads.
  const share = (total, i) => Math.floor(total / workers.length) + (i < total % workers.length ? 1 : 0);
  await Promise.all(
    workers.map((w, i) => w.ask({ cmd: 'connect', port: srv.port, count: w.count, prefix: w.prefix, senders: share(maxSenders, i) }, 'connected')),
  );
  console.log(`chat fan-out: ${n} sessions in "general", ${seconds} s per run, ${os.cpus().length} CPUs; setup ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  await new Promise((r) => setTimeout(r, 2000)); // the last states drain

  for (const s of runs) {
    const cpu0 = cpuMs(srv.child.pid);
    const results = await Promise.all(
      workers.map((w, i) =>
        w.ask({ cmd: 'start', channelId: 'general', intervalMs, durationMs: seconds * 1000, drainMs: 3000, senders: share(s, i) }, 'result'),
      ),
    );
    const cpu = cpuMs(srv.child.pid) - cpu0;
    const hist = new Array(buckets).fill(0);
    let received = 0;
    let sent = 0;
    let errors = 0;
    let closed = 0;
    for (const r of results) {
      for (let i = 0; i < buckets; i++) hist[i] += r.hist[i];
      received += r.received;
      sent += r.sent;
      errors += r.errors;
      closed += r.closed;
    }
    console.log(
      `${s} senders (${(sent / seconds).toFixed(0)} messages/s offered): ${(received / seconds).toFixed(0)} delivered/s ` +
        `(${received} of ${sent * n}); delay p50 ${percentile(hist, received, 0.5).toFixed(1)} ms, p99 ${percentile(hist, received, 0.99).toFixed(1)} ms, ` +
        `max ${percentile(hist, received, 1).toFixed(1)} ms; server CPU ${(cpu / sent).toFixed(3)} ms per message ` +
        `(${((cpu / (seconds * 1000 + 3000)) * 100).toFixed(0)}% of a core); refused ${errors}; sessions lost ${closed}`,
    );
  }
} finally {
  for (const w of workers) w.send({ cmd: 'exit' });
  await srv.stop();
}
