// Direct conversations in memory: pages merged by id in time order, the
// "more" flag of paging, and the conversation list's order.
import assert from 'node:assert/strict';
import { test } from 'node:test';

import { Conversation, dmPeerOf, PeerList } from '../../web/dm-model.js';

const msg = (id, second) => ({ id, from: 'a', to: 'b', at: `2026-12-16T01:00:${String(second).padStart(2, '0')}.000Z`, text: id, file: null, failed: false });

test('history pages and pushed messages merge by id and sort by time', () => {
  const c = new Conversation();
  // A pushed message may arrive before the newest page that also holds it.
  c.merge([msg('m5', 50)]);
  c.addPage([msg('m3', 30), msg('m4', 40), msg('m5', 50)], { more: true, before: '' });
  assert.equal(c.loaded, true);
  assert.equal(c.more, true);
  assert.deepEqual(c.messages.map((m) => m.id), ['m3', 'm4', 'm5']);
  assert.equal(c.oldestId, 'm3');

  // The older page asked for last decides "more"; a stale one does not.
  c.askedBefore = 'm3';
  c.loadingOlder = true;
  c.addPage([msg('m0', 0)], { more: true, before: 'zz' });
  assert.equal(c.loadingOlder, true);
  c.addPage([msg('m1', 10), msg('m2', 20)], { more: false, before: 'm3' });
  assert.equal(c.more, false);
  assert.equal(c.loadingOlder, false);
  assert.deepEqual(c.messages.map((m) => m.id), ['m0', 'm1', 'm2', 'm3', 'm4', 'm5']);

  // Equal times keep a stable order by id; a replaced entry keeps one place.
  c.merge([{ ...msg('m4b', 40) }, { ...msg('m4', 40), text: 'new' }]);
  assert.deepEqual(c.messages.map((m) => m.id).slice(-3), ['m4', 'm4b', 'm5']);
  assert.equal(c.messages.find((m) => m.id === 'm4').text, 'new');
});

test('the conversation list keeps the server order and lifts the peer of a new message to the top', () => {
  const list = new PeerList();
  list.set([{ uid: 'u1', name: 'Аня', avatar: 'v1', lastAt: 't1' }, { uid: 'u2', name: 'Боря', avatar: '', lastAt: 't0' }, { name: 'без uid' }, null]);
  assert.deepEqual(list.peers.map((p) => p.uid), ['u1', 'u2']);
  list.touch('u2', { name: 'другое имя', at: 't2' });
  assert.deepEqual(list.peers[0], { uid: 'u2', name: 'Боря', avatar: '', lastAt: 't2' });
  list.touch('u3', { name: 'Вера', at: 't3' });
  assert.deepEqual(list.peers.map((p) => p.uid), ['u3', 'u2', 'u1']);
  assert.equal(list.get('u3').name, 'Вера');
  list.set('nonsense');
  assert.deepEqual(list.peers, []);
});

test('a selection names a direct conversation only with the dm prefix', () => {
  assert.equal(dmPeerOf('dm:abc'), 'abc');
  assert.equal(dmPeerOf('general'), '');
  assert.equal(dmPeerOf(undefined), '');
});
