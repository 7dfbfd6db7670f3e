// A message that anyone received as broadcast survives the process being
// killed: clients send a storm, the server gets SIGKILL in the middle of it,
// and after a restart on the same data folder the history holds every
// message any client saw.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { test } from 'node:test';

import { connect } from './client.mjs';
import { startServer, tempDir } from './harness.mjs';

const senders = 8;
const perSender = 50; // within the action budget's burst: none is refused

test('messages broadcast before a SIGKILL are in the history after restart', { timeout: 60000 }, async () => {
  const dir = tempDir();
  let srv = await startServer({ cwd: dir, ephemeral: false });
  const conns = [];
  try {
    for (let i = 0; i < senders; i++) conns.push(await connect(srv.wsURL, { name: `Шторм${i}` }));
    // Every id any client received as a broadcast message.
    const seen = new Set();
    for (const c of conns) {
      c.ws.on('message', (data) => {
        const msg = JSON.parse(data.toString());
        if (msg.type !== 'message') return;
        seen.add(msg.message.id);
        // Killed at once, while the storm is still being handled and delivered.
        if (seen.size === 20) srv.child.kill('SIGKILL');
      });
    }
    for (let k = 0; k < perSender; k++) {
      for (const [i, c] of conns.entries()) c.send({ type: 'message', channelId: 'general', text: `${i}-${k}` });
    }
    assert.equal((await srv.exit).signal, 'SIGKILL');
    await Promise.all(conns.map((c) => c.closed));
    const received = [...seen];

    srv = await startServer({ cwd: dir, ephemeral: false });
    const reader = await connect(srv.wsURL, { name: 'Читатель' });
    conns.push(reader);
    const stored = new Set();
    for (let before = '', more = true; more; ) {
      const page = await reader.request({ type: 'history', channelId: 'general', before });
      assert.equal(page.type, 'history');
      for (const m of page.messages) stored.add(m.id);
      more = page.more && page.messages.length > 0;
      before = page.messages.length ? page.messages[0].id : '';
    }
    const lost = received.filter((id) => !stored.has(id));
    assert.deepEqual(lost, [], `${lost.length} of ${received.length} received messages are missing after restart`);
  } finally {
    for (const c of conns) c.terminate();
    await srv.stop();
    fs.rmSync(dir, { recursive: true, force: true });
  }
});
