// Drives tests/media/engine/engine_peer: the media engine behind a JSON-lines
// pipe, for interop tests against other WebRTC stacks.
import { spawn } from 'node:child_process';
import path from 'node:path';
import readline from 'node:readline';

import { serverBin } from './harness.mjs';

export { eventually } from './harness.mjs';

export const enginePeerBin =
  process.env.PELMAR_ENGINE_PEER_BIN ||
  path.join(path.dirname(serverBin), '../../tests/media/engine/engine_peer');

export async function startEnginePeer(args = []) {
  const child = spawn(enginePeerBin, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const events = [];
  let waiters = [];
  readline.createInterface({ input: child.stdout }).on('line', (line) => {
    const e = JSON.parse(line);
    events.push(e);
    waiters = waiters.filter((w) => !w(e));
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));

  // The first event from index `from` on that matches.
  function waitFor(match, { from = 0, timeoutMs = 10000 } = {}) {
    const seen = events.slice(from).find(match);
    if (seen) return Promise.resolve(seen);
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => reject(new Error('engine_peer: no matching event in time')), timeoutMs);
      waiters.push((e) => {
        if (!match(e)) return false;
        clearTimeout(timer);
        resolve(e);
        return true;
      });
    });
  }
  function send(cmd) {
    child.stdin.write(JSON.stringify(cmd) + '\n');
  }
  async function request(cmd, match) {
    const from = events.length;
    send(cmd);
    return waitFor(match, { from });
  }
  const ready = await waitFor((e) => e.event === 'ready' || e.event === 'fatal');
  if (ready.event === 'fatal') throw new Error(ready.error);

  return {
    port: ready.port,
    events,
    waitFor,
    track: (name, kind) => request({ op: 'track', name, kind }, (e) => e.event === 'done'),
    async offer(id, sdp, opts = {}) {
      const e = await request({ op: 'offer', id, sdp, ...opts },
        (e) => (e.event === 'answer' || e.event === 'error') && e.id === id);
      if (e.event === 'error') throw new Error(e.error);
      return e.sdp;
    },
    stats: (id) => request({ op: 'stats', id }, (e) => e.event === 'stats' && e.id === id),
    close: (id) => request({ op: 'close', id }, (e) => e.event === 'done' && e.id === id),
    async stop() {
      if (child.exitCode !== null) return;
      send({ op: 'quit' });
      const timer = setTimeout(() => child.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    },
  };
}
