// The connection to one server: the WebSocket, the signed handshake, requests
// and replies, ping and reconnection. No DOM: the socket class and the timers
// are passed in, so the tests drive it with a fake socket.
import { socketURL } from './address.js';
import { signHello } from './identity.js';
import { RequestError, Requests, TEXTS as REQUEST_TEXTS } from './protocol.js';
import { fromBase64, toBase64, uuid } from './util.js';

export const TEXTS = {
  noAnswer: 'Сервер не ответил. Проверьте адрес, порт и что сервер запущен.',
  cannotConnect: 'Не удалось подключиться. Проверьте адрес, порт и что сервер запущен.',
  lost: 'Связь с сервером потеряна. Можно подключиться снова.',
  manual: 'Вы отключились от сервера.',
};

export const WELCOME_TIMEOUT_MS = 12000;
export const PING_FIRST_MS = 500;
export const PING_EVERY_MS = 10000;
export const PING_TIMEOUT_MS = 8000;

/** Seconds before reconnect number `attempt` (from 0): 1, 2, 4, 8, 16, 30, 30… */
export function reconnectDelay(attempt) {
  return Math.min(30, 2 ** Math.max(0, attempt));
}

/**
 * @typedef {object} ConnectParams
 * @property {string} origin
 * @property {string} name
 * @property {string} [password]        owner password
 * @property {string} [serverPassword]
 *
 * @typedef {object} CloseOutcome  what the page shows after a close
 * @property {'manual'|'kicked'|'serverPassword'|'lost'|'retrying'|'rejected'|'failed'} kind
 * @property {string} text
 * @property {boolean} [wrongPassword]  serverPassword: the password given was refused
 * @property {boolean} [afterWelcome]
 * @property {boolean} [automatic]
 * @property {boolean} [rejected]       the server refused the handshake
 */

/**
 * @typedef {object} ConnectionEnv
 * @property {new (url: string) => WebSocket} WebSocket
 * @property {() => Promise<import('./identity.js').ActiveIdentity>} identity
 * @property {Function} [setTimeout]
 * @property {Function} [clearTimeout]
 * @property {() => number} [now]
 */

export class Connection {
  /** @param {ConnectionEnv} env */
  constructor(env) {
    this.env = { setTimeout: globalThis.setTimeout.bind(globalThis), clearTimeout: globalThis.clearTimeout.bind(globalThis), now: () => Date.now(), ...env };
    this.requests = new Requests({ setTimeout: this.env.setTimeout, clearTimeout: this.env.clearTimeout });
    /** @type {ConnectParams|null} */
    this.params = null;
    this.attempt = 0; // number of the current socket; older sockets' events are ignored
    this.retries = 0; // reconnect attempts since the last welcome
    this.socket = null;
    this.welcomed = false;
    /** @type {import('./protocol.js').WelcomeMessage|null} */
    this.welcome = null;
    this.reconnectTimer = null;
    this.reconnectAt = 0; // time of the scheduled reconnect, 0 when none
    this.pingTimer = null;
    this.ping = null; // last round trip in milliseconds
    this.listeners = new Map();
    this.current = null; // per-attempt flags
  }

  on(type, fn) {
    if (!this.listeners.has(type)) this.listeners.set(type, new Set());
    this.listeners.get(type).add(fn);
    return () => this.listeners.get(type).delete(fn);
  }

  emit(type, value) {
    for (const fn of this.listeners.get(type) || []) fn(value);
  }

  get connected() {
    return this.welcomed;
  }

  /**
   * Opens a connection. By hand: with new parameters, the reconnect counter
   * reset. Automatic: with the remembered ones.
   * @param {ConnectParams|null} params
   * @param {{automatic?: boolean}} [options]
   */
  async connect(params, { automatic = false } = {}) {
    this.cancelReconnect();
    if (!automatic) {
      this.params = { password: '', serverPassword: '', ...params };
      this.retries = 0;
    }
    if (!this.params) return;
    // A connection that is replaced (another identity, another password)
    // ends here without a close outcome of its own.
    this.closeSocket();
    if (this.welcomed) {
      this.welcomed = false;
      this.ping = null;
      this.requests.failAll(REQUEST_TEXTS.closed);
    }
    const attempt = ++this.attempt;
    this.current = { attempt, automatic, welcomed: false, rejected: null, kicked: null, timedOut: false };
    this.emit('connecting', { automatic });
    let identity;
    try {
      identity = await this.env.identity();
    } catch {
      identity = null;
    }
    if (attempt !== this.attempt) return;
    if (!identity) {
      this.onClose(attempt);
      return;
    }
    let socket;
    try {
      socket = new this.env.WebSocket(socketURL(this.params.origin));
    } catch {
      this.onClose(attempt);
      return;
    }
    this.socket = socket;
    const flags = this.current;
    flags.welcomeTimer = this.env.setTimeout(() => {
      if (attempt !== this.attempt || flags.welcomed) return;
      flags.timedOut = true;
      try {
        socket.close();
      } catch {
        // already closing
      }
      // Some sockets never report a close of a connection that never opened.
      this.onClose(attempt);
    }, WELCOME_TIMEOUT_MS);
    socket.onmessage = (ev) => this.onMessage(attempt, identity, ev.data);
    socket.onclose = () => this.onClose(attempt);
    socket.onerror = () => {};
  }

  closeSocket() {
    const s = this.socket;
    this.socket = null;
    this.stopPing();
    if (s) {
      s.onmessage = null;
      s.onclose = null;
      try {
        s.close();
      } catch {
        // already closed
      }
    }
  }

  async onMessage(attempt, identity, data) {
    if (attempt !== this.attempt) return;
    let msg;
    try {
      msg = JSON.parse(typeof data === 'string' ? data : String(data));
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object' || Array.isArray(msg)) return;
    const flags = this.current;
    switch (msg.type) {
      case 'challenge':
        await this.sendHello(attempt, identity, msg);
        return;
      case 'rejected':
        flags.rejected = { text: String(msg.text || ''), code: String(msg.code || '') };
        return;
      case 'kicked':
        flags.kicked = String(msg.text || '');
        return;
      case 'welcome':
        this.onWelcome(msg);
        return;
      default:
        if (this.requests.handle(msg)) return;
        this.emit('message', msg);
    }
  }

  async sendHello(attempt, identity, challenge) {
    const nonce = fromBase64(challenge.nonce);
    if (!nonce || !nonce.length) return;
    const signature = await signHello(identity, nonce);
    if (attempt !== this.attempt || !this.socket) return;
    this.socket.send(
      JSON.stringify({
        type: 'hello',
        name: this.params.name,
        password: this.params.password || '',
        serverPassword: this.params.serverPassword || '',
        publicKey: toBase64(identity.publicKey),
        signature: toBase64(signature),
        dhKey: toBase64(identity.dhKey),
        dhSig: toBase64(identity.dhSig),
      }),
    );
  }

  onWelcome(msg) {
    const flags = this.current;
    flags.welcomed = true;
    this.env.clearTimeout(flags.welcomeTimer);
    this.welcomed = true;
    this.retries = 0;
    this.welcome = {
      selfId: String(msg.selfId || ''),
      uid: String(msg.uid || ''),
      name: String(msg.name || ''),
      iceServers: Array.isArray(msg.iceServers) ? msg.iceServers : [],
      uploadToken: String(msg.uploadToken || ''),
      version: String(msg.version || '0.0.0'),
      avatar: String(msg.avatar || ''),
      owner: !!msg.owner,
      type: 'welcome',
    };
    // The owner password is used once; reconnects go without it.
    if (this.params) this.params.password = '';
    this.schedulePing(PING_FIRST_MS);
    this.emit('welcome', { welcome: this.welcome, automatic: flags.automatic });
  }

  onClose(attempt) {
    if (attempt !== this.attempt || !this.current || this.current.closed) return;
    const flags = this.current;
    flags.closed = true;
    this.env.clearTimeout(flags.welcomeTimer);
    this.closeSocket();
    const wasWelcomed = this.welcomed;
    this.welcomed = false;
    this.ping = null;
    this.requests.failAll(REQUEST_TEXTS.closed);
    /** @type {CloseOutcome} */
    let outcome;
    if (flags.kicked !== null) {
      outcome = { kind: 'kicked', text: flags.kicked };
    } else if (flags.rejected && flags.rejected.code === 'server_password') {
      outcome = { kind: 'serverPassword', text: flags.rejected.text, wrongPassword: flags.rejected.text.includes('Неверный'), rejected: true };
    } else if (wasWelcomed) {
      outcome = { kind: 'lost', text: TEXTS.lost, afterWelcome: true };
      this.scheduleReconnect();
    } else if (flags.automatic) {
      if (flags.rejected) outcome = { kind: 'rejected', text: flags.rejected.text, automatic: true, rejected: true };
      else {
        outcome = { kind: 'retrying', text: TEXTS.lost, automatic: true };
        this.scheduleReconnect();
      }
    } else {
      const text = flags.rejected ? flags.rejected.text : flags.timedOut ? TEXTS.noAnswer : TEXTS.cannotConnect;
      outcome = { kind: 'failed', text, rejected: !!flags.rejected };
    }
    this.emit('closed', outcome);
  }

  scheduleReconnect() {
    const seconds = reconnectDelay(this.retries++);
    this.reconnectAt = this.env.now() + seconds * 1000;
    this.reconnectTimer = this.env.setTimeout(() => {
      this.reconnectTimer = null;
      this.reconnectAt = 0;
      this.connect(null, { automatic: true });
    }, seconds * 1000);
  }

  cancelReconnect() {
    if (this.reconnectTimer) this.env.clearTimeout(this.reconnectTimer);
    this.reconnectTimer = null;
    this.reconnectAt = 0;
  }

  /** Runs a pending reconnect at once (the button, or the network came back). */
  reconnectNow() {
    if (!this.reconnectTimer) return false;
    this.cancelReconnect();
    this.connect(null, { automatic: true });
    return true;
  }

  /** Disconnecting by hand: no reconnect. */
  disconnect() {
    this.cancelReconnect();
    const was = this.socket || this.welcomed;
    this.attempt++;
    this.current = null;
    this.closeSocket();
    this.welcomed = false;
    this.ping = null;
    this.requests.failAll(REQUEST_TEXTS.closed);
    if (was) this.emit('closed', { kind: 'manual', text: TEXTS.manual });
  }

  /** Sends a command without waiting for an answer. */
  send(command) {
    if (!this.welcomed || !this.socket) throw new RequestError(REQUEST_TEXTS.offline);
    this.socket.send(JSON.stringify(command));
  }

  /**
   * Sends a command with a fresh request id and waits for its reply.
   * @param {Record<string, any>} command
   * @param {{expect?: string, timeoutMs?: number, match?: Function}} [options]
   */
  request(command, options = {}) {
    if (!this.welcomed || !this.socket) return Promise.reject(new RequestError(REQUEST_TEXTS.offline));
    const requestId = uuid();
    const reply = this.requests.wait(requestId, options);
    this.socket.send(JSON.stringify({ ...command, requestId }));
    return reply;
  }

  schedulePing(ms) {
    this.stopPing();
    this.pingTimer = this.env.setTimeout(() => this.measurePing(), ms);
  }

  stopPing() {
    if (this.pingTimer) this.env.clearTimeout(this.pingTimer);
    this.pingTimer = null;
  }

  async measurePing() {
    const attempt = this.attempt;
    const start = this.env.now();
    try {
      await this.request({ type: 'ping' }, { expect: 'pong', timeoutMs: PING_TIMEOUT_MS });
      if (attempt !== this.attempt) return;
      this.ping = Math.max(0, Math.round(this.env.now() - start));
    } catch {
      if (attempt !== this.attempt) return;
      this.ping = null;
    }
    this.emit('ping', this.ping);
    if (this.welcomed) this.schedulePing(PING_EVERY_MS);
  }
}
