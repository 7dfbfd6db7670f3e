import assert from 'node:assert/strict';
import { test } from 'node:test';

import { negotiateWith } from '../../web/negotiate.js';
import { FakeClock, settle } from './fakes.mjs';

/** A peer connection that gathers when told to. */
class FakePeer extends EventTarget {
  iceGatheringState = 'new';
  signalingState = 'stable';
  localDescription = null;
  remote = null;
  async createOffer() {
    return { type: 'offer', sdp: 'offer' };
  }
  async setLocalDescription(d) {
    this.localDescription = { type: d.type, sdp: d.sdp };
    this.iceGatheringState = 'gathering';
  }
  async setRemoteDescription(d) {
    this.remote = d;
  }
  finishGathering() {
    this.localDescription.sdp += ' with candidates';
    this.iceGatheringState = 'complete';
    this.dispatchEvent(new Event('icegatheringstatechange'));
  }
}

function timersOf(clock) {
  return {
    setTimeout: clock.setTimeout,
    clearTimeout: clock.clearTimeout,
    setInterval(fn, ms) {
      const box = { id: 0 };
      const tick = () => {
        box.id = clock.setTimeout(tick, ms);
        fn();
      };
      box.id = clock.setTimeout(tick, ms);
      return box;
    },
    clearInterval: (box) => box && clock.clearTimeout(box.id),
  };
}


test('the offer goes out with every candidate and the purpose fields; the answer is applied', async () => {
  const clock = new FakeClock();
  const pc = new FakePeer();
  const sent = [];
  const done = negotiateWith(async (c) => (sent.push(c), { sdp: 'answer' }), /** @type {any} */ (pc), { sessionId: 'v1', targetId: 'm2' }, timersOf(clock));
  await settle();
  assert.deepEqual(sent, []); // nothing before gathering ends
  pc.finishGathering();
  await done;
  assert.deepEqual(sent, [{ type: 'offer', media: '', targetId: 'm2', sessionId: 'v1', sdp: 'offer with candidates' }]);
  assert.deepEqual(pc.remote, { type: 'answer', sdp: 'answer' });
});

test('negotiation fails without a request when gathering stalls, the connection closes, or the purpose lapses', async () => {
  const cases = [
    ['Не удалось найти сетевой маршрут. Проверьте настройки STUN/TURN сервера.', async (pc, clock) => clock.advance(14000), () => true],
    ['Соединение закрыто', async (pc, clock) => ((pc.signalingState = 'closed'), clock.advance(200)), () => true],
    ['Подключение отменено', async (pc) => pc.finishGathering(), () => false],
  ];
  for (const [text, act, purpose] of cases) {
    const clock = new FakeClock();
    const pc = new FakePeer();
    const sent = [];
    const done = negotiateWith(async (c) => (sent.push(c), { sdp: 'answer' }), /** @type {any} */ (pc), { purpose }, timersOf(clock));
    const failed = done.then(
      () => null,
      (e) => e.message,
    );
    await settle();
    await act(pc, clock);
    assert.equal(await failed, text);
    assert.deepEqual(sent, [], text);
    assert.equal(clock.timers.size, 0, `${text}: timers left`);
  }
  // A purpose that lapses while the answer is on its way: the answer is not applied.
  let wanted = true;
  const pc = new FakePeer();
  const done = negotiateWith(async () => ((wanted = false), { sdp: 'answer' }), /** @type {any} */ (pc), { purpose: () => wanted }, timersOf(new FakeClock()));
  await settle();
  pc.finishGathering();
  await assert.rejects(done, { message: 'Подключение отменено' });
  assert.equal(pc.remote, null);
});
