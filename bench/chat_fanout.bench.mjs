// Chat fan-out: N sessions in one channel ("general"); S of them each send a
// message every 105 ms (just under the action budget of 10 per second),
// taking turns evenly over the period, and every session receives every
// message. Prints, per offered rate, the messages delivered per second (all
// sessions together), the delay from sending to receiving (p50, p99, max),
// the server's CPU per message, and any refused commands or lost sessions. The server traces its broadcasts
// (PELMAR_FANOUT_TRACE): beside the client-observed delay, the server-side
// one from reading the sender's frame to the last receiver's write, split
// into queueing (under the lock), first write and last write. Right before
// and right after each run, the floor of the same fan-out: bench_ws_floor
// writing N pre-encoded frames of the message's size from one thread; the
// mean of the two, its time per round against the server-side p99, its CPU
// per write against the server's CPU per delivery (this machine's speed
// drifts from minute to minute, so each row gets its own floor, and both
// are printed to show how far it drifted during the run).
//
// The client processes run only when the server leaves a core idle
// (SCHED_IDLE; nice 19 where chrt is missing; PELMAR_BENCH_CLIENTS=normal
// for neither): they share the server's cores, and at the server's
// priority they take CPU in the middle of a fan-out, so that the
// server-side figures would measure the scheduler's sharing rather than
// the server. Held back, they read what the socket buffers hold once the
// server has written it, as remote clients would.
//
// For the same reason the server runs at the lowest real-time priority
// (SCHED_FIFO 1, through chrt), and the floor with it, so that both are
// measured alike; PELMAR_BENCH_SERVER=normal leaves both at normal
// priority. The burst below runs with the server back at normal priority:
// ahead of the clients, it would measure how little CPU it leaves them.
//
// The server keeps its database on disk in a temporary folder, as a real
// one does, so that every message's commit (and the log's checkpoints) are
// in the figures; PELMAR_BENCH_DB=memory runs it on a database in memory.
//
//   node bench/chat_fanout.bench.mjs [N] [S ...]      (default 500; 1 2 10 25)
//   PELMAR_BENCH_SECONDS=5 sets the length of each run.
//   PELMAR_BENCH_REPEAT=3 runs the whole list that many times, interleaved
//   (1 2 1 2 …), and ends with the median of each sender count's ratios:
//   single rows move with the machine as much as with the server.
// Run it inside the loopback-only namespace: scripts/netns.sh node …
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { serverBin, startServer, tempDir } from '../tests/integration/harness.mjs';
import { buckets, percentile, serverAhead, worker } from './chat_clients.mjs';

const perWorker = 250;
const intervalMs = 105;
const seconds = Number(process.env.PELMAR_BENCH_SECONDS || 5);
const clientsHeldBack = process.env.PELMAR_BENCH_CLIENTS !== 'normal';
const serverFirst = process.env.PELMAR_BENCH_SERVER !== 'normal';
const [n = 500, ...senderCounts] = process.argv.slice(2).map(Number);
const repeat = Math.max(1, Number(process.env.PELMAR_BENCH_REPEAT || 1));
const runs = Array.from({ length: repeat }, () => (senderCounts.length ? senderCounts : [1, 2, 10, 25])).flat();
const floorBin = path.join(path.dirname(serverBin), '../../bench/bench_ws_floor');

// Percentiles of the traced broadcasts: receivers, then µs from the read
// to queued, to the first write and to the last write.
function traced(lines) {
  const rows = lines.filter((l) => l).map((l) => l.split(' ').map(Number));
  const pick = (col, p) => {
    const xs = rows.map((r) => r[col]).sort((a, b) => a - b);
    return xs.length ? xs[Math.min(xs.length - 1, Math.floor(xs.length * p))] / 1000 : NaN;
  };
  return { count: rows.length, pick };
}

// The floor for `bytes`-byte frames to the N sessions: time per round and
// CPU per write, or null without bench_ws_floor.
function floor(bytes) {
  if (!fs.existsSync(floorBin)) return null;
  const cmd = [...(serverAtFifo ? ['chrt', '--fifo', '1'] : []), floorBin, String(n), String(bytes), '20'];
  const out = execFileSync(cmd[0], cmd.slice(1), { encoding: 'utf8' });
  const cpuRound = Number(/cpu_ms_per_round=([\d.]+)/.exec(out)[1]);
  return { round: Number(/wall_ms_per_round=([\d.]+)/.exec(out)[1]), perWrite: (cpuRound * 1000) / n };
}

// CPU time of every thread of the process, in ms (schedstat: nanoseconds).
function cpuMs(pid) {
  let ns = 0;
  for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
    ns += Number(fs.readFileSync(`/proc/${pid}/task/${t}/schedstat`, 'utf8').split(' ')[0]);
  }
  return ns / 1e6;
}

const onDisk = process.env.PELMAR_BENCH_DB !== 'memory';
const traceDir = tempDir('pelmar-trace-');
const traceFile = path.join(traceDir, 'fanout.txt');
const dataDir = path.join(traceDir, 'data');
fs.mkdirSync(dataDir);
const srv = await startServer({
  ephemeral: !onDisk,
  cwd: dataDir,
  env: { PELMAR_MAX_USERS: String(n + 2), PELMAR_FANOUT_TRACE: traceFile },
});
const serverAtFifo = serverFirst && serverAhead(srv.child.pid);
const workers = [];
const summary = [];
let frameBytes = 206; // a message frame of this bench; each run then reports its own
try {
  const t0 = Date.now();
  const maxSenders = Math.max(...runs);
  for (let left = n, k = 0; left > 0; left -= perWorker, k++) {
    const w = worker(clientsHeldBack ? { idle: true, nice: 19 } : {});
    w.count = Math.min(perWorker, left);
    w.prefix = `c${k}-`;
    workers.push(w);
  }
  // Senders are spread over the workers; every session reads.
  const share = (total, i) => Math.floor(total / workers.length) + (i < total % workers.length ? 1 : 0);
  await Promise.all(
    workers.map((w, i) => w.ask({ cmd: 'connect', port: srv.port, count: w.count, prefix: w.prefix, senders: share(maxSenders, i) }, 'connected')),
  );
  console.log(`chat fan-out: ${n} sessions in "general", ${seconds} s per run, ${os.cpus().length} CPUs, clients ${workers[0].sched}, server ${serverAtFifo ? 'at SCHED_FIFO 1' : 'at normal priority'}, database ${onDisk ? 'on disk' : 'in memory'}; setup ${((Date.now() - t0) / 1000).toFixed(1)} s`);
  // The joins' states drain before anything is timed.
  for (;;) {
    await new Promise((r) => setTimeout(r, 500));
    const quiet = await Promise.all(workers.map((w) => w.ask({ cmd: 'quiet' }, 'quiet')));
    if (Math.min(...quiet.map((q) => q.ms)) >= 1000) break;
  }

  for (const s of runs) {
    const floorBefore = floor(frameBytes);
    const traceFrom = fs.existsSync(traceFile) ? fs.statSync(traceFile).size : 0;
    const cpu0 = cpuMs(srv.child.pid);
    const results = await Promise.all(
      workers.map((w, i) =>
        w.ask(
          {
            cmd: 'start',
            channelId: 'general',
            intervalMs,
            durationMs: seconds * 1000,
            drainMs: 3000,
            senders: share(s, i),
            // The senders of all workers take turns rather than sending together.
            first: workers.slice(0, i).reduce((a, _, k) => a + share(s, k), 0),
            of: s,
          },
          'result',
        ),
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
      if (r.frameBytes) frameBytes = r.frameBytes;
    }
    const t = traced(fs.readFileSync(traceFile, 'utf8').slice(traceFrom).split('\n'));
    console.log(
      `${s} senders (${(sent / seconds).toFixed(0)} messages/s offered): ${(received / seconds).toFixed(0)} delivered/s ` +
        `(${received} of ${sent * n}); delay p50 ${percentile(hist, received, 0.5).toFixed(1)} ms, p99 ${percentile(hist, received, 0.99).toFixed(1)} ms, ` +
        `max ${percentile(hist, received, 1).toFixed(1)} ms; server CPU ${(cpu / sent).toFixed(3)} ms per message ` +
        `(${((cpu / (seconds * 1000 + 3000)) * 100).toFixed(0)}% of a core); refused ${errors}; sessions lost ${closed}`,
    );
    console.log(
      `  server side, ${t.count} broadcasts: read → last write p50 ${t.pick(3, 0.5).toFixed(2)} ms, p99 ${t.pick(3, 0.99).toFixed(2)} ms; ` +
        `read → queued p50 ${t.pick(1, 0.5).toFixed(2)} ms, p99 ${t.pick(1, 0.99).toFixed(2)} ms, max ${t.pick(1, 1).toFixed(2)} ms; ` +
        `read → first write p50 ${t.pick(2, 0.5).toFixed(2)} ms, p99 ${t.pick(2, 0.99).toFixed(2)} ms`,
    );
    summary.push({
      s,
      rate: received / seconds,
      p99: t.pick(3, 0.99),
      clientP99: percentile(hist, received, 0.99),
      perDelivery: (cpu * 1000) / received,
      floors: [floorBefore, floor(frameBytes)],
    });
  }
  // Accepted messages per second: every sender sends a burst of 50 at once
  // (within the action budget), timed until each worker's first session
  // has received all of them.
  await new Promise((r) => setTimeout(r, 6000)); // the budgets refill
  if (serverAtFifo) serverAhead(srv.child.pid, true);
  {
    const count = 50;
    const total = count * maxSenders;
    const t0 = Date.now();
    const bursts = await Promise.all(
      workers.map((w, i) =>
        w.ask({ cmd: 'burst', channelId: 'general', count, senders: share(maxSenders, i), expect: total, deadlineMs: 60000 }, 'burst'),
      ),
    );
    const ms = Date.now() - t0;
    const seen = Math.min(...bursts.map((b) => b.seen));
    console.log(
      `burst: ${maxSenders} senders × ${count} messages at once: ${seen} of ${total} accepted and delivered in ${ms} ms ` +
        `→ ${((seen * 1000) / ms).toFixed(0)} accepted messages/s with ${n} readers; refused ${bursts.reduce((a, b) => a + b.errors, 0)}; sessions lost ${bursts.reduce((a, b) => a + b.closed, 0)}`,
    );
  }
  if (!fs.existsSync(floorBin)) console.log('floor: bench_ws_floor not built');
  const ratios = new Map(); // sender count → { p99: [], cpu: [] }, against each row's floor
  for (const r of summary) {
    if (!r.floors[0] || !r.floors[1]) continue;
    const [before, after] = r.floors;
    const round = (before.round + after.round) / 2;
    const perWrite = (before.perWrite + after.perWrite) / 2;
    if (!ratios.has(r.s)) ratios.set(r.s, { p99: [], cpu: [] });
    ratios.get(r.s).p99.push(r.p99 / round);
    ratios.get(r.s).cpu.push(r.perDelivery / perWrite);
    console.log(
      `${r.s} senders, ${r.rate.toFixed(0)} deliveries/s: server p99 ${r.p99.toFixed(2)} ms vs floor ${round.toFixed(2)} ms ` +
        `(${(r.p99 / round).toFixed(2)}×; client p99 ${r.clientP99.toFixed(1)} ms); ` +
        `CPU per delivery ${r.perDelivery.toFixed(1)} µs vs ${perWrite.toFixed(1)} µs per write (${(r.perDelivery / perWrite).toFixed(2)}×) ` +
        `[floor: bench_ws_floor ${n} ${frameBytes}, one thread, mean of right before (${before.round.toFixed(2)} ms, ${before.perWrite.toFixed(1)} µs) ` +
        `and right after the run (${after.round.toFixed(2)} ms, ${after.perWrite.toFixed(1)} µs)]`,
    );
  }
  if (repeat > 1) {
    const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
    const list = (xs) => xs.map((x) => x.toFixed(2)).join(', ');
    for (const [s, r] of ratios) {
      console.log(
        `${s} senders, median of ${r.p99.length} runs: server p99 / floor ${median(r.p99).toFixed(2)}× (${list(r.p99)}); ` +
          `CPU per delivery / per write ${median(r.cpu).toFixed(2)}× (${list(r.cpu)})`,
      );
    }
  }
} finally {
  for (const w of workers) w.send({ cmd: 'exit' });
  await srv.stop();
  fs.rmSync(traceDir, { recursive: true, force: true });
}
