// State broadcast: N clients connected, one more joins (and then leaves).
// Prints, per N, the time until every client has its new state, the
// server's CPU per broadcast, the bytes of one broadcast, and the CPU the
// same bytes cost when written pre-encoded to as many loopback sockets
// (bench_ws_floor, a round right after each broadcast, as this machine's
// speed drifts from one minute to the next), with their ratio. A join
// costs more than its broadcast (the hello's signature, the store, the
// welcome), so the state broadcast alone is measured too: a connected
// client registers its name and takes it back, each a command whose only
// other work is one store write.
//
//   node bench/ws_broadcast.bench.mjs [N ...]       (default 64 500 1000)
//   PELMAR_BENCH_ROUNDS=20 sets the joins per N.
//
// Then the join storm: PELMAR_BENCH_STORM users (default 1000) join one
// after another on each of four client processes, without pausing; printed:
// the states every client received in all, their bytes, the server's CPU
// and the time until the last join was welcomed and every state delivered.
// PELMAR_BENCH_STORM=0 skips it; PELMAR_BENCH_SIZES=none skips the rounds above.
// Run it inside the loopback-only namespace: scripts/netns.sh node …
import { fork, spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';

import { connect, open, helloFor, identity } from '../tests/integration/client.mjs';
import { request, serverBin, startServer } from '../tests/integration/harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const floorBin = path.join(path.dirname(serverBin), '../../bench/bench_ws_floor');
const perWorker = 250;
const joinStep = 25; // clients per worker between pauses
const rounds = Number(process.env.PELMAR_BENCH_ROUNDS || 10);
const sizes = process.argv.slice(2).map(Number);
const now = () => performance.timeOrigin + performance.now();
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// CPU time of every thread of a process, in ms: schedstat has nanoseconds;
// stat (utime + stime, clock ticks) is the coarse cross-check.
function cpuMs(pid) {
  let ns = 0;
  for (const t of fs.readdirSync(`/proc/${pid}/task`)) {
    ns += Number(fs.readFileSync(`/proc/${pid}/task/${t}/schedstat`, 'utf8').split(' ')[0]);
  }
  const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
  const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
  const ticks = Number(fields[11]) + Number(fields[12]); // utime, stime
  return { precise: ns / 1e6, ticks: (ticks * 1000) / 100 };
}

function worker() {
  const w = fork(path.join(here, 'ws_clients.mjs'), [], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  w.pending = [];
  w.on('exit', (code, signal) => {
    if (!w.leaving) {
      console.error(`a client worker ended (${code ?? signal})`);
      process.exit(1);
    }
  });
  w.on('message', (m) => {
    const i = w.pending.findIndex((p) => p.ev === m.ev);
    if (i >= 0) w.pending.splice(i, 1)[0].resolve(m);
  });
  w.ask = (msg, ev) =>
    new Promise((resolve) => {
      w.pending.push({ ev, resolve });
      w.send(msg);
    });
  return w;
}

// Waits until no client has received a state for `ms`.
async function quiet(workers, ms = 300) {
  for (;;) {
    const last = Math.max(...(await Promise.all(workers.map((w) => w.ask({ cmd: 'quiet' }, 'quiet')))).map((m) => m.last));
    if (now() - last >= ms) return;
    await sleep(ms);
  }
}

// One broadcast: `act` causes it; resolves when every client has it.
async function measure(srv, workers, act) {
  await Promise.all(workers.map((w) => w.ask({ cmd: 'arm' }, 'armed')));
  const done = Promise.all(workers.map((w) => new Promise((resolve) => w.pending.push({ ev: 'done', resolve }))));
  const cpu0 = cpuMs(srv.child.pid);
  const t0 = now();
  await act();
  const results = await done;
  const cpu1 = cpuMs(srv.child.pid);
  return {
    ms: Math.max(...results.map((r) => r.last)) - t0,
    cpu: cpu1.precise - cpu0.precise,
    cpuTicks: cpu1.ticks - cpu0.ticks,
    bytes: results.reduce((a, r) => a + r.bytes, 0),
  };
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

// bench_ws_floor kept running and asked for one round at a time (the CPU
// of `n` pre-encoded writes of `bytes` in all), so that each broadcast's
// floor is measured in the same seconds as the broadcast. Null without
// bench_ws_floor.
function floorRounds(n, bytes) {
  if (!fs.existsSync(floorBin)) return null;
  const child = spawn(floorBin, [String(n), String(Math.round(bytes / n)), '0'], { stdio: ['pipe', 'pipe', 'inherit'] });
  const waiting = [];
  let text = '';
  child.stdout.on('data', (d) => {
    text += d;
    for (let end; (end = text.indexOf('\n')) >= 0; text = text.slice(end + 1)) {
      waiting.shift()(Number(/cpu_ms=([\d.]+)/.exec(text.slice(0, end))[1]));
    }
  });
  return {
    round: () =>
      new Promise((resolve) => {
        waiting.push(resolve);
        child.stdin.write('\n');
      }),
    close: () => new Promise((resolve) => child.once('exit', resolve).stdin.end()),
  };
}

async function run(n) {
  const srv = await startServer({ env: { PELMAR_MAX_USERS: String(n + 2) } });
  const workers = [];
  try {
    const t0 = Date.now();
    for (let left = n, k = 0; left > 0; left -= perWorker, k++) {
      const w = worker();
      workers.push(w);
      w.count = Math.min(perWorker, left);
      w.prefix = `w${k}-`;
    }
    // Every join sends everyone a state; joining in steps lets the clients
    // keep up, as a slow reader's queue would overflow otherwise.
    for (let done = 0; done < perWorker; done += joinStep) {
      await Promise.all(
        workers.map((w) => {
          const count = Math.min(joinStep, w.count - done);
          return count > 0 ? w.ask({ cmd: 'connect', port: srv.port, count, prefix: w.prefix }, 'connected') : null;
        }),
      );
      await quiet(workers, 100);
    }
    console.error(`N=${n}: ${n} clients connected`);
    const setup = (Date.now() - t0) / 1000;

    // Every broadcast measured is followed by a round of the floor for its
    // bytes, sized by a first broadcast that is not counted.
    const named = await connect(srv.wsURL, { name: 'named' });
    const flip = (type, r) => measure(srv, workers, async () => named.send({ type, requestId: `${type}${r}` }));
    const sizing = await flip('register_name', 'sizing');
    await quiet(workers, 100);
    const floor = floorRounds(n, sizing.bytes);
    const withFloor = async (m) => ({ ...m, floor: floor ? await floor.round() : NaN });
    // The median CPU of `xs` against the median of their floors.
    const againstFloor = (xs) => {
      if (!floor) return 'floor: bench_ws_floor not built';
      const cpu = median(xs.map((x) => x.cpu));
      const floorCPU = median(xs.map((x) => x.floor));
      return (
        `pre-encoded writes ${floorCPU.toFixed(2)} ms, a round after each broadcast → ratio ${(cpu / floorCPU).toFixed(2)} ` +
        `(broadcast by broadcast: median ${median(xs.map((x) => x.cpu / x.floor)).toFixed(2)})`
      );
    };

    const joins = [];
    const leaves = [];
    for (let r = 0; r < rounds; r++) {
      const c = await open(srv.wsURL);
      const id = identity();
      joins.push(await withFloor(await measure(srv, workers, async () => c.send(helloFor(id, c.challenge.nonce, { name: `joiner${r}` })))));
      leaves.push(await withFloor(await measure(srv, workers, async () => c.terminate())));
      await quiet(workers, 100);
    }
    // The state broadcast by itself.
    const flips = [];
    for (let r = 0; r < rounds; r++) {
      for (const type of ['unregister_name', 'register_name']) {
        const m = await flip(type, r);
        await quiet(workers, 100);
        flips.push(await withFloor(m));
      }
    }
    await floor?.close();
    named.close();
    console.log(
      `N=${n}: state broadcast by a command: all states after ${median(flips.map((x) => x.ms)).toFixed(1)} ms; ` +
        `server CPU ${median(flips.map((x) => x.cpu)).toFixed(2)} ms/broadcast; ${(median(flips.map((x) => x.bytes)) / 1e6).toFixed(2)} MB/broadcast; ` +
        againstFloor(flips),
    );

    const all = [...joins, ...leaves];
    const bytes = median(all.map((x) => x.bytes));
    const ticks = all.reduce((a, x) => a + x.cpuTicks, 0) / all.length;
    console.log(
      `N=${n}: join→all states ${median(joins.map((x) => x.ms)).toFixed(1)} ms (leave ${median(leaves.map((x) => x.ms)).toFixed(1)} ms); ` +
        `server CPU ${median(all.map((x) => x.cpu)).toFixed(2)} ms/broadcast (join ${median(joins.map((x) => x.cpu)).toFixed(2)}, leave ${median(leaves.map((x) => x.cpu)).toFixed(2)}; /proc stat mean ${ticks.toFixed(1)}); ` +
        `${(bytes / 1e6).toFixed(2)} MB/broadcast (${Math.round(bytes / n)} B per state); ` +
        againstFloor(all) +
        `; setup ${setup.toFixed(1)} s`,
    );
  } finally {
    for (const w of workers) {
      w.leaving = true;
      w.send({ cmd: 'exit' });
    }
    await srv.stop();
  }
}

async function storm(n) {
  const srv = await startServer({ env: { PELMAR_MAX_USERS: String(n + 2) } });
  const workers = [];
  try {
    const each = Math.ceil(n / 4);
    for (let left = n, k = 0; left > 0; left -= each, k++) {
      const w = worker();
      workers.push(w);
      w.count = Math.min(each, left);
      w.prefix = `s${k}-`;
    }
    const cpu0 = cpuMs(srv.child.pid);
    const t0 = now();
    await Promise.all(workers.map((w) => w.ask({ cmd: 'connect', port: srv.port, count: w.count, prefix: w.prefix }, 'connected')));
    const joined = now() - t0;
    await quiet(workers, 500);
    const cpu1 = cpuMs(srv.child.pid);
    const stats = await Promise.all(workers.map((w) => w.ask({ cmd: 'stats' }, 'stats')));
    const states = stats.reduce((a, x) => a + x.states, 0);
    const bytes = stats.reduce((a, x) => a + x.bytes, 0);
    console.log(
      `join storm N=${n}: ${states} states received (${(states / n).toFixed(1)} per user), ${(bytes / 1e9).toFixed(3)} GB; ` +
        `server CPU ${((cpu1.precise - cpu0.precise) / 1000).toFixed(2)} s; all joined after ${(joined / 1000).toFixed(1)} s; ` +
        `users still connected ${JSON.parse((await request(srv.base + '/api/info')).body).users}`,
    );
  } finally {
    for (const w of workers) {
      w.leaving = true;
      w.send({ cmd: 'exit' });
    }
    await srv.stop();
  }
}

console.log(`broadcast benchmark: ${rounds} joins and leaves per N, ${os.cpus().length} CPUs`);
if (process.env.PELMAR_BENCH_SIZES !== 'none') for (const n of sizes.length ? sizes : [64, 500, 1000]) await run(n);
const stormUsers = Number(process.env.PELMAR_BENCH_STORM ?? 1000);
if (stormUsers > 0) await storm(stormUsers);
