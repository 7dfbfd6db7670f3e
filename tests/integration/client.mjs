// A small WebSocket client for tests and benchmarks: a P-256 identity, the
// signed hello, and replies matched by requestId.
//
//   const id = identity();                       // { privateKey, publicKey (DER), uid }
//   const c = await connect(srv.wsURL, { id, name: 'Аня' });
//   c.welcome                                    // the welcome message
//   const r = await c.request({ type: 'history', channelId });  // reply with that requestId
//   const m = await c.next('message');           // next unread message of that type (or a predicate)
//   c.send({ type: 'ping' }); c.sendRaw('[]');   // without waiting
//   c.lastState                                  // the latest "state"
//   const { code, reason } = await c.closed;     // when the server closes
//   c.close();
//
//   // Handshake tests: what the server answers to a hello.
//   const { reply, close } = await tryHello(srv.wsURL, { id, name, hello: { password: 'x' } });
//   (connect and tryHello also take `origin`, `dh: true` for a signed key-agreement
//   key, and `wsOptions` for the ws constructor.)
import crypto from 'node:crypto';

import WebSocket from 'ws';

const helloLabel = Buffer.from('pelmar-hello-v1\n');
const dhLabel = Buffer.from('pelmar-dh-v1\n');

// A client key pair and the user ID the server derives from it.
export function identity() {
  const { privateKey, publicKey } = crypto.generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const der = publicKey.export({ type: 'spki', format: 'der' });
  return { privateKey, publicKey: der, uid: uidOf(der) };
}

export function uidOf(publicKeyDER) {
  return crypto.createHash('sha256').update(publicKeyDER).digest().subarray(0, 16).toString('hex');
}

// ECDSA P-256 over SHA-256, raw r‖s (64 bytes).
export function signRaw(id, data) {
  return crypto.sign('sha256', data, { key: id.privateKey, dsaEncoding: 'ieee-p1363' });
}

// A hello for the challenge's nonce (base64); `fields` are added or replace
// what is built here (name, password, serverPassword, dhKey, dhSig, …).
export function helloFor(id, nonceB64, fields = {}) {
  const nonce = Buffer.from(nonceB64, 'base64');
  return {
    type: 'hello',
    publicKey: id.publicKey.toString('base64'),
    signature: signRaw(id, Buffer.concat([helloLabel, nonce])).toString('base64'),
    ...fields,
  };
}

// A key-agreement public key (raw P-256 point) with its signature by `id`.
export function dhKeyFor(id) {
  const ecdh = crypto.createECDH('prime256v1');
  const key = ecdh.generateKeys();
  return { dhKey: key.toString('base64'), dhSig: signRaw(id, Buffer.concat([dhLabel, key])).toString('base64') };
}

// An open WebSocket whose messages are kept in arrival order until taken.
class connection {
  constructor(ws) {
    this.ws = ws;
    this.unread = [];
    this.waiters = [];
    this.lastState = null;
    this.closed = new Promise((resolve) => {
      ws.on('close', (code, reason) => {
        resolve({ code, reason: reason.toString() });
        for (const w of this.waiters.splice(0)) w.wake();
      });
    });
    ws.on('error', () => {});
    ws.on('message', (data) => {
      let msg;
      try {
        msg = JSON.parse(data.toString());
      } catch {
        msg = { type: '(not json)', raw: data.toString() };
      }
      if (msg.type === 'state') this.lastState = msg;
      this.unread.push(msg);
      for (const w of this.waiters.splice(0)) w.wake();
    });
  }

  get isOpen() {
    return this.ws.readyState === WebSocket.OPEN;
  }

  send(obj) {
    this.ws.send(JSON.stringify(obj));
  }

  sendRaw(data, options) {
    this.ws.send(data, options);
  }

  // The next unread message of a type (or matching a predicate); it is
  // taken out of the unread list. Rejects after `timeoutMs` or on close.
  next(match, timeoutMs = 5000) {
    const test = typeof match === 'function' ? match : (m) => m.type === match;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        entry.wake = () => {};
        reject(new Error(`no message ${match} within ${timeoutMs} ms; unread: ${JSON.stringify(this.unread.map((m) => m.type))}`));
      }, timeoutMs);
      const entry = {
        wake: () => {
          const i = this.unread.findIndex(test);
          if (i >= 0) {
            clearTimeout(timer);
            resolve(this.unread.splice(i, 1)[0]);
          } else if (this.ws.readyState === WebSocket.CLOSED) {
            clearTimeout(timer);
            reject(new Error(`connection closed while waiting for ${match}`));
          } else {
            this.waiters.push(entry);
          }
        },
      };
      entry.wake();
    });
  }

  // Sends a command with a fresh requestId and waits for the message that
  // carries it back (done, error, or a reply of its own type).
  request(cmd, timeoutMs = 5000) {
    const requestId = cmd.requestId ?? crypto.randomUUID();
    this.send({ ...cmd, requestId });
    return this.next((m) => m.requestId === requestId, timeoutMs);
  }

  close() {
    if (this.ws.readyState === WebSocket.OPEN || this.ws.readyState === WebSocket.CONNECTING) this.ws.close();
  }

  terminate() {
    this.ws.terminate();
  }
}

// Opens the WebSocket and waits for the challenge. `origin` sets the Origin
// header (none by default); `wsOptions` go to the ws constructor.
export async function open(url, { origin, headers = {}, wsOptions = {} } = {}) {
  const ws = new WebSocket(url, {
    headers: origin ? { Origin: origin, ...headers } : headers,
    rejectUnauthorized: false,
    perMessageDeflate: false,
    ...wsOptions,
  });
  const c = new connection(ws);
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('unexpected-response', (req, res) => reject(Object.assign(new Error(`HTTP ${res.statusCode}`), { status: res.statusCode, headers: res.headers })));
    ws.once('error', reject);
  });
  c.challenge = await c.next('challenge');
  return c;
}

// Sends a signed hello and returns the first answer (welcome or rejected);
// on rejection also how the server closed.
export async function tryHello(url, { id = identity(), name = 'Гость', hello = {}, origin, dh = false, wsOptions } = {}) {
  const c = await open(url, { origin, wsOptions });
  const fields = { name, ...(dh ? dhKeyFor(id) : {}), ...hello };
  c.send(helloFor(id, c.challenge.nonce, fields));
  const reply = await c.next((m) => m.type === 'welcome' || m.type === 'rejected');
  const close = reply.type === 'rejected' ? await c.closed : null;
  return { reply, close, conn: c, id };
}

// A session after its welcome. Throws with the rejection text when refused.
export async function connect(url, opts = {}) {
  const { reply, conn, id } = await tryHello(url, opts);
  if (reply.type !== 'welcome') throw Object.assign(new Error(`rejected: ${reply.text}`), { reply });
  conn.welcome = reply;
  conn.id = id;
  return conn;
}
