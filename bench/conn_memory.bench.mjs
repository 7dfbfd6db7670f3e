// Memory per accepted connection: many short HTTP connections to /healthz,
// one request each, and the server's resident memory as they go. A server
// that forgets each connection when it ends stays flat after the warm-up.
//
//   node bench/conn_memory.bench.mjs [connections]     (default 100000)
// Run it inside the loopback-only namespace: scripts/netns.sh node …
import fs from 'node:fs';
import net from 'node:net';

import { startServer } from '../tests/integration/harness.mjs';

const total = Number(process.argv[2] || 100000);
const parallel = 32;
const warmUp = Math.min(10000, Math.floor(total / 10));

function rssKB(pid) {
  const m = fs.readFileSync(`/proc/${pid}/status`, 'utf8').match(/VmRSS:\s+(\d+)/);
  return Number(m[1]);
}

// One connection: the request, the whole answer, the close. Source
// addresses rotate over 127.0.0.2-9 so that TIME_WAIT leaves ports enough.
function once(port, i) {
  return new Promise((resolve, reject) => {
    const sock = net.connect({ port, host: '127.0.0.1', localAddress: `127.0.0.${2 + (i % 8)}` });
    let got = '';
    sock.on('data', (d) => (got += d.toString('latin1')));
    sock.on('error', reject);
    sock.on('close', () => (got.startsWith('HTTP/1.1 200') ? resolve() : reject(new Error(`answer: ${got.slice(0, 40)}`))));
    sock.write('GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n');
  });
}

const srv = await startServer();
try {
  const pid = srv.child.pid;
  console.log(`connection memory: ${total} connections, ${parallel} at a time; RSS at start ${rssKB(pid)} kB`);
  let next = 0;
  let done = 0;
  let base = 0;
  const marks = [];
  const started = Date.now();
  const lane = async () => {
    while (next < total) {
      const i = next++;
      await once(srv.port, i);
      done++;
      if (done === warmUp) base = rssKB(pid);
      if (done % Math.max(1, Math.floor(total / 10)) === 0) marks.push([done, rssKB(pid)]);
    }
  };
  await Promise.all(Array.from({ length: parallel }, lane));
  const end = rssKB(pid);
  console.log(marks.map(([n, kb]) => `${n}: ${kb} kB`).join('; '));
  console.log(
    `RSS after the ${warmUp}-connection warm-up ${base} kB, after ${total} ${end} kB: ` +
      `growth ${end - base} kB (${(((end - base) * 1024) / (total - warmUp)).toFixed(1)} B per connection); ` +
      `${((Date.now() - started) / 1000).toFixed(1)} s`,
  );
} finally {
  await srv.stop();
}
