// Starts the real pelmar-server on a free loopback port and talks to it.
// Every test file uses this; each server is stopped by the test that made it.
import { spawn } from 'node:child_process';
import dgram from 'node:dgram';
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
export const serverBin = process.env.PELMAR_SERVER_BIN || path.join(root, 'build/default/src/app/pelmar-server');
// The build's version, from the one file that sets it.
export const buildVersion = fs.readFileSync(path.join(root, 'VERSION'), 'utf8').trim();

// The environment of a server under test: ours, without any PELMAR_* setting
// of the person running the tests.
function cleanEnv(extra) {
  const env = {};
  for (const [k, v] of Object.entries(process.env)) if (!k.startsWith('PELMAR_')) env[k] = v;
  return { ...env, ...extra };
}

function tcpPort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

function udpFree(port) {
  return new Promise((resolve) => {
    const sock = dgram.createSocket('udp4');
    sock.once('error', () => resolve(false));
    sock.bind(port, '127.0.0.1', () => sock.close(() => resolve(true)));
  });
}

// A port free for both TCP and UDP: the server uses the same number for both.
export async function freePort() {
  for (;;) {
    const port = await tcpPort();
    if (await udpFree(port)) return port;
  }
}

export function tempDir(prefix = 'pelmar-test-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

// One HTTP(S) request; self-signed certificates are accepted.
export function request(url, { method = 'GET', headers = {}, body } = {}) {
  const u = new URL(url);
  const mod = u.protocol === 'https:' ? https : http;
  return new Promise((resolve, reject) => {
    const req = mod.request(u, { method, headers, rejectUnauthorized: false, agent: false }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
    if (body !== undefined) req.write(body);
    req.end();
  });
}

// Servers this process started and that still run; a failed test must not
// leave one behind.
const started = new Set();
process.on('exit', () => {
  for (const child of started) child.kill('SIGKILL');
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Polls `fn` until it returns a truthy value, which it returns; fails after
// `timeoutMs` with `what` in the message.
export async function eventually(fn, { timeoutMs = 10000, stepMs = 50, what = 'condition' } = {}) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`${what} not met in time`);
    await sleep(stepMs);
  }
}

function watchOutput(child) {
  const out = { lines: [], stdout: '', stderr: '', waiters: [] };
  const feed = (name) => (chunk) => {
    const text = chunk.toString();
    out[name] += text;
    for (const line of text.split('\n')) if (line) out.lines.push(line);
    for (const w of out.waiters.splice(0)) w();
  };
  child.stdout.on('data', feed('stdout'));
  child.stderr.on('data', feed('stderr'));
  return out;
}

// Runs the executable to its end (commands, failing starts).
export function runOnce(args, { cwd, env = {}, timeoutMs = 15000 } = {}) {
  return new Promise((resolve, reject) => {
    const child = spawn(serverBin, args, { cwd, env: cleanEnv(env), stdio: ['ignore', 'pipe', 'pipe'] });
    const out = watchOutput(child);
    const timer = setTimeout(() => {
      child.kill('SIGKILL');
      reject(new Error(`pelmar-server ${args.join(' ')} did not finish; output:\n${out.stdout}${out.stderr}`));
    }, timeoutMs);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout: out.stdout, stderr: out.stderr, lines: out.lines });
    });
  });
}

// Starts a server and waits until /healthz answers. By default: ephemeral,
// plain HTTP, on a free loopback port. `openFiles` caps the descriptors the
// server may hold (its hard limit).
export async function startServer({ args = [], env = {}, cwd, ephemeral = true, tls = 'off', port, openFiles } = {}) {
  port ??= await freePort();
  const fullArgs = [...(ephemeral ? ['-ephemeral'] : []), '-addr', `127.0.0.1:${port}`, ...args];
  // tls: null leaves the choice to the configuration file.
  const fullEnv = tls === null ? env : { PELMAR_TLS: tls, ...env };
  const [bin, binArgs] = openFiles
    ? ['/bin/sh', ['-c', `ulimit -n ${Number(openFiles)} && exec "$0" "$@"`, serverBin, ...fullArgs]]
    : [serverBin, fullArgs];
  const child = spawn(bin, binArgs, { cwd, env: cleanEnv(fullEnv), stdio: ['ignore', 'pipe', 'pipe'] });
  started.add(child);
  child.on('exit', () => started.delete(child));
  const out = watchOutput(child);
  let exited = null;
  const exit = new Promise((resolve) => child.on('exit', (code, signal) => resolve((exited = { code, signal }))));
  // With tls null the configuration file decides the scheme: try both.
  const schemes = tls === null ? ['https', 'http'] : [tls === 'off' ? 'http' : 'https'];
  let scheme;
  const deadline = Date.now() + 15000;
  while (!scheme) {
    if (exited) throw new Error(`server exited (${exited.code}) during start:\n${out.stderr}`);
    for (const s of schemes) {
      try {
        const r = await request(`${s}://127.0.0.1:${port}/healthz`);
        if (r.status === 200) scheme = s;
      } catch {
        // not listening yet, or the other scheme
      }
    }
    if (scheme) break;
    if (Date.now() > deadline) {
      child.kill('SIGKILL');
      throw new Error(`server did not become healthy:\n${out.stderr}`);
    }
    await sleep(50);
  }
  const base = `${scheme}://127.0.0.1:${port}`;
  return {
    port,
    base,
    wsURL: `${scheme === 'https' ? 'wss' : 'ws'}://127.0.0.1:${port}/ws`,
    child,
    out,
    get lines() {
      return out.lines;
    },
    // Waits for a log line that matches.
    async waitForLine(re, timeoutMs = 5000) {
      const end = Date.now() + timeoutMs;
      for (;;) {
        const hit = out.lines.find((l) => re.test(l));
        if (hit) return hit;
        if (Date.now() > end) throw new Error(`no log line ${re}; got:\n${out.lines.join('\n')}`);
        await Promise.race([new Promise((r) => out.waiters.push(r)), sleep(100)]);
      }
    },
    // Stops the server with a signal and returns its exit status.
    async stop(signal = 'SIGINT', timeoutMs = 10000) {
      if (!exited) child.kill(signal);
      const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
      const r = await exit;
      clearTimeout(timer);
      return r;
    },
    exit,
  };
}
