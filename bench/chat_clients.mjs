// A worker of the chat fan-out benchmark: many WebSocket sessions in one
// process, driven by chat_fanout.bench.mjs over IPC. Every session reads
// the channel's messages and records their delay; some also send. Frames
// larger than a chat message (the states) are skipped without copying, so
// one process can follow hundreds of sessions.
import { execFileSync, fork } from 'node:child_process';
import net from 'node:net';
import os from 'node:os';
import { performance } from 'node:perf_hooks';
import { fileURLToPath } from 'node:url';

import { helloFor, identity } from '../tests/integration/client.mjs';

const now = () => performance.timeOrigin + performance.now();
const smallFrame = 2048; // larger frames are never chat messages here
export const bucketMs = 0.1; // latency histogram resolution
export const buckets = 100000; // up to 10 s

// A worker process running this module, with `ask(message, event)` that
// sends a command and resolves with the worker's answer. With `idle`, it
// runs only when nothing else wants the CPU (SCHED_IDLE, through chrt);
// `nice` where that is not possible.
export function worker({ nice = 0, idle = false } = {}) {
  const w = fork(fileURLToPath(import.meta.url), [], { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  w.sched = 'at normal priority';
  if (idle && schedule(w.pid, '--idle', 0)) w.sched = 'at SCHED_IDLE';
  if (nice && w.sched === 'at normal priority') {
    os.setPriority(w.pid, nice);
    w.sched = `at nice ${nice}`;
  }
  w.ask = (msg, ev) =>
    new Promise((resolve) => {
      const on = (m) => {
        if (m.ev !== ev) return;
        w.off('message', on);
        resolve(m);
      };
      w.on('message', on);
      w.send(msg);
    });
  return w;
}

// Puts every thread of process `pid` ahead of the clients, at the lowest
// real-time priority (SCHED_FIFO 1), or back at normal priority with
// `normal`; true when chrt did it. A client held back at SCHED_IDLE still
// runs a full time slice, some 3 ms, once the scheduler picks it, and the
// server's thread that it displaced waits through it (perf sched on this
// machine's kernel); a real-time server displaces it at once. The kernel's
// real-time throttling leaves the clients at least 5% of the CPU.
export function serverAhead(pid, normal = false) {
  return normal ? schedule(pid, '--other', 0) : schedule(pid, '--fifo', 1);
}

// Sets the scheduling policy of every thread of process `pid` through
// chrt; false where chrt is missing or not allowed.
function schedule(pid, policy, priority) {
  try {
    execFileSync('chrt', ['--all-tasks', policy, '--pid', String(priority), String(pid)], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// The delay below which a share `p` of the `total` recorded ones fall, in ms.
export function percentile(hist, total, p) {
  let seen = 0;
  for (let i = 0; i < hist.length; i++) {
    seen += hist[i];
    if (seen >= total * p) return (i + 1) * bucketMs;
  }
  return buckets * bucketMs;
}

const hist = new Uint32Array(buckets);
let received = 0;
let errors = 0;
let closed = 0;
let frameBytes = 0; // the size of the last chat message received
let lastData = 0; // when any session last received bytes

class chatClient {
  constructor(port, name) {
    this.port = port;
    this.name = name;
    this.id = identity();
    this.buf = Buffer.alloc(0); // unparsed bytes: HTTP response, then frames
    this.upgraded = false;
    this.skip = 0; // bytes of a large frame still to skip
  }

  connect() {
    return new Promise((resolve, reject) => {
      this.sock = net.connect(this.port, '127.0.0.1');
      this.sock.setNoDelay(true);
      this.sock.on('error', reject);
      this.sock.on('close', () => closed++);
      this.sock.on('connect', () => {
        const key = Buffer.from(this.id.uid.slice(0, 16)).toString('base64');
        this.sock.write(`GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${this.port}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ${key}\r\n\r\n`);
      });
      this.sock.on('data', (chunk) => this.data(chunk));
      this.onText = (text) => {
        const msg = JSON.parse(text);
        if (msg.type === 'challenge') this.send(JSON.stringify(helloFor(this.id, msg.nonce, { name: this.name })));
        else if (msg.type === 'welcome') {
          this.onText = (t) => this.chat(t);
          resolve();
        } else if (msg.type === 'rejected') reject(new Error(`${this.name}: ${msg.text}`));
      };
    });
  }

  // A masked text frame (RFC 6455 section 5.2) with the all-zero key, which
  // leaves the payload as it is.
  send(text) {
    const payload = Buffer.from(text);
    const header = payload.length < 126
      ? Buffer.from([0x81, 0x80 | payload.length, 0, 0, 0, 0])
      : Buffer.from([0x81, 0x80 | 126, payload.length >> 8, payload.length & 0xff, 0, 0, 0, 0]);
    this.sock.write(Buffer.concat([header, payload]));
  }

  // The answer to a ping carries its payload (RFC 6455 section 5.5.3).
  pong(payload) {
    this.sock.write(Buffer.concat([Buffer.from([0x8a, 0x80 | payload.length, 0, 0, 0, 0]), payload]));
  }

  data(chunk) {
    lastData = now();
    if (this.skip > 0) {
      const n = Math.min(this.skip, chunk.length);
      this.skip -= n;
      chunk = chunk.subarray(n);
      if (chunk.length === 0) return;
    }
    this.buf = this.buf.length ? Buffer.concat([this.buf, chunk]) : chunk;
    if (!this.upgraded) {
      const end = this.buf.indexOf('\r\n\r\n');
      if (end < 0) return;
      this.upgraded = true;
      this.buf = this.buf.subarray(end + 4);
    }
    // Server frames are unmasked: 2, 4 or 10 header bytes, then the payload.
    while (this.buf.length >= 2) {
      const len7 = this.buf[1] & 0x7f;
      const head = len7 === 126 ? 4 : len7 === 127 ? 10 : 2;
      if (this.buf.length < head) break;
      const len = len7 === 126 ? this.buf.readUInt16BE(2) : len7 === 127 ? Number(this.buf.readBigUInt64BE(2)) : len7;
      const opcode = this.buf[0] & 0x0f;
      if (len > smallFrame) {
        const have = this.buf.length - head;
        this.skip = Math.max(0, len - have);
        this.buf = this.buf.subarray(Math.min(this.buf.length, head + len));
        continue;
      }
      if (this.buf.length < head + len) break;
      if (opcode === 0x1) this.onText(this.buf.toString('utf8', head, head + len));
      if (opcode === 0x9) this.pong(this.buf.subarray(head, head + len));
      this.buf = this.buf.subarray(head + len);
    }
    if (this.buf.length === 0) this.buf = Buffer.alloc(0);
  }

  chat(text) {
    if (text.startsWith('{"type":"message"')) {
      const m = /"text":"([\d.]+)"/.exec(text);
      if (!m) return;
      received++;
      frameBytes = Buffer.byteLength(text);
      this.onMessage?.();
      hist[Math.min(buckets - 1, Math.floor((now() - Number(m[1])) / bucketMs))]++;
    } else if (text.startsWith('{"type":"error"')) {
      errors++;
    }
  }
}

const clients = [];
let senders = [];

process.on('message', async (m) => {
  if (m.cmd === 'connect') {
    for (let i = 0; i < m.count; i++) {
      const c = new chatClient(m.port, `${m.prefix}${i}`);
      await c.connect();
      clients.push(c);
    }
    senders = clients.slice(0, m.senders);
    process.send({ ev: 'connected' });
  } else if (m.cmd === 'start') {
    // Each sender sends one message every intervalMs, spread over the period
    // with the senders of the other workers: this worker's are numbers
    // `first` … of `of` in all (default: its own alone).
    hist.fill(0);
    received = errors = closed = 0;
    let sent = 0;
    const active = senders.slice(0, m.senders);
    const timers = active.map((c, i) =>
      setTimeout(() => {
        const send = () => {
          c.send(JSON.stringify({ type: 'message', channelId: m.channelId, text: String(now()) }));
          sent++;
        };
        send();
        timers[i] = setInterval(send, m.intervalMs);
      }, (((m.first ?? 0) + i) * m.intervalMs) / (m.of ?? active.length)),
    );
    setTimeout(() => {
      for (const t of timers) {
        clearTimeout(t);
        clearInterval(t);
      }
      // Let what is under way arrive.
      setTimeout(() => process.send({ ev: 'result', hist: Array.from(hist), received, sent, errors, closed, frameBytes }), m.drainMs);
    }, m.durationMs);
  } else if (m.cmd === 'burst') {
    // Every sender sends `count` messages at once; answered when the first
    // session of this worker has received `expect` messages (or at the
    // deadline, with what arrived).
    const watcher = clients[0];
    let seen = 0;
    let answered = false;
    const answer = () => {
      if (answered) return;
      answered = true;
      watcher.onMessage = null;
      clearTimeout(deadline);
      process.send({ ev: 'burst', seen, errors, closed });
    };
    const deadline = setTimeout(answer, m.deadlineMs);
    errors = 0;
    watcher.onMessage = () => {
      if (++seen >= m.expect) answer();
    };
    for (const c of senders.slice(0, m.senders)) {
      for (let i = 0; i < m.count; i++) c.send(JSON.stringify({ type: 'message', channelId: m.channelId, text: String(now()) }));
    }
  } else if (m.cmd === 'quiet') {
    // How long ago any session last received something, in ms.
    process.send({ ev: 'quiet', ms: now() - lastData });
  } else if (m.cmd === 'exit') {
    for (const c of clients) c.sock.destroy();
    process.exit(0);
  }
});
