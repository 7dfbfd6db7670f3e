// A worker of the broadcast benchmark: many WebSocket clients in one
// process, driven by the coordinator (ws_broadcast.bench.mjs) over IPC.
// The clients speak just enough WebSocket to take part: they read frame
// headers, keep the first bytes of each frame to tell its type, and skip the
// rest without copying, so a process can follow hundreds of sessions that
// each receive every state.
import net from 'node:net';
import { performance } from 'node:perf_hooks';

import { helloFor, identity } from '../tests/integration/client.mjs';

const now = () => performance.timeOrigin + performance.now();
const keep = 4096; // bytes of a frame kept for inspection

class benchClient {
  constructor(port, name) {
    this.port = port;
    this.name = name;
    this.id = identity();
    this.handshakeDone = false;
    this.head = Buffer.alloc(0); // HTTP response, then frame header bytes
    this.need = 0; // payload bytes left in the current frame
    this.kept = [];
    this.keptLen = 0;
    this.frameLen = 0;
    this.states = 0;
    this.stateBytes = 0;
    this.lastStateAt = 0;
    this.lastStateLen = 0;
    this.onFrame = null;
  }

  connect() {
    return new Promise((resolve, reject) => {
      this.sock = net.connect(this.port, '127.0.0.1');
      this.sock.setNoDelay(true);
      this.sock.on('error', reject);
      this.sock.on('connect', () => {
        const key = Buffer.from(this.id.uid.slice(0, 16)).toString('base64');
        this.sock.write(`GET /ws HTTP/1.1\r\nHost: 127.0.0.1:${this.port}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: ${key}\r\n\r\n`);
      });
      this.sock.on('data', (chunk) => this.data(chunk));
      this.onFrame = (text) => {
        const msg = JSON.parse(text);
        if (msg.type === 'challenge') {
          this.send(JSON.stringify(helloFor(this.id, msg.nonce, { name: this.name })));
        } else if (msg.type === 'welcome') {
          this.onFrame = null;
          resolve();
        } else if (msg.type === 'rejected') {
          reject(new Error(`${this.name}: ${msg.text}`));
        }
      };
    });
  }

  // A masked text frame (RFC 6455 §5.2) with the all-zero key, which leaves
  // the payload as it is.
  send(text, opcode = 0x1) {
    const payload = Buffer.from(text);
    let header;
    if (payload.length < 126) {
      header = Buffer.from([0x80 | opcode, 0x80 | payload.length, 0, 0, 0, 0]);
    } else {
      header = Buffer.from([0x80 | opcode, 0x80 | 126, payload.length >> 8, payload.length & 0xff, 0, 0, 0, 0]);
    }
    this.sock.write(Buffer.concat([header, payload]));
  }

  data(chunk) {
    let at = 0;
    if (!this.handshakeDone) {
      this.head = Buffer.concat([this.head, chunk]);
      const end = this.head.indexOf('\r\n\r\n');
      if (end < 0) return;
      if (!this.head.subarray(0, 12).toString().includes('101')) throw new Error(this.head.toString());
      this.handshakeDone = true;
      chunk = this.head.subarray(end + 4);
      this.head = Buffer.alloc(0);
    }
    while (at < chunk.length) {
      if (this.need === 0 && this.frameLen === 0) {
        // Collect a whole header (2, 4 or 10 bytes; server frames are unmasked).
        const avail = Buffer.concat([this.head, chunk.subarray(at, at + 10)]);
        if (avail.length < 2) {
          this.head = avail;
          return;
        }
        const len7 = avail[1] & 0x7f;
        const size = len7 === 126 ? 4 : len7 === 127 ? 10 : 2;
        if (avail.length < size) {
          this.head = avail;
          return;
        }
        const used = size - this.head.length;
        let len = len7;
        if (len7 === 126) len = avail.readUInt16BE(2);
        if (len7 === 127) len = Number(avail.readBigUInt64BE(2));
        this.head = Buffer.alloc(0);
        at += used;
        this.frameLen = len;
        this.need = len;
        this.opcode = avail[0] & 0x0f;
        if (len === 0) this.frameDone();
        continue;
      }
      const take = Math.min(this.need, chunk.length - at);
      if (this.keptLen < keep) {
        const piece = chunk.subarray(at, at + Math.min(take, keep - this.keptLen));
        this.kept.push(Buffer.from(piece));
        this.keptLen += piece.length;
      }
      at += take;
      this.need -= take;
      if (this.need === 0) this.frameDone();
    }
  }

  frameDone() {
    const start = Buffer.concat(this.kept).toString('latin1', 0, Math.min(this.keptLen, 64));
    const len = this.frameLen;
    const text = this.keptLen === len ? Buffer.concat(this.kept).toString() : null;
    this.kept = [];
    this.keptLen = 0;
    this.frameLen = 0;
    if (this.opcode === 0x9) return this.send(text ?? '', 0xa); // the server ends sessions that do not answer
    if (this.opcode !== 0x1) return;
    if (start.includes('"type":"state"')) {
      this.states++;
      this.stateBytes += len;
      this.lastStateAt = now();
      this.lastStateLen = len;
      if (armed && !this.seen) {
        this.seen = true;
        if (++seenCount === clients.length) report();
      }
    }
    if (this.onFrame && text !== null) this.onFrame(text);
  }
}

const clients = [];
let armed = false;
let seenCount = 0;

function report() {
  armed = false;
  let last = 0;
  let bytes = 0;
  for (const c of clients) {
    last = Math.max(last, c.lastStateAt);
    bytes += c.lastStateLen;
  }
  process.send({ ev: 'done', last, bytes, count: clients.length });
}

process.on('message', async (m) => {
  if (m.cmd === 'connect') {
    for (let i = 0; i < m.count; i++) {
      const c = new benchClient(m.port, `${m.prefix}${clients.length}`);
      await c.connect();
      clients.push(c);
    }
    process.send({ ev: 'connected' });
  } else if (m.cmd === 'arm') {
    for (const c of clients) c.seen = false;
    seenCount = 0;
    armed = true;
    process.send({ ev: 'armed' });
  } else if (m.cmd === 'quiet') {
    // The time of the last state any client received, to wait for silence.
    process.send({ ev: 'quiet', last: Math.max(0, ...clients.map((c) => c.lastStateAt)) });
  } else if (m.cmd === 'stats') {
    // Every state received so far, for the join storm.
    let states = 0;
    let bytes = 0;
    for (const c of clients) {
      states += c.states;
      bytes += c.stateBytes;
    }
    process.send({ ev: 'stats', states, bytes, count: clients.length });
  } else if (m.cmd === 'exit') {
    for (const c of clients) c.sock.destroy();
    process.exit(0);
  }
});
