// Negotiating one peer connection with the server: the client offers, waits
// until every ICE candidate is gathered (no trickling), sends the offer and
// applies the answer. No DOM: the connection and the request are passed in.
import { GATHER_LIMIT_MS } from './voice-logic.js';

export const TEXTS = {
  noRoute: 'Не удалось найти сетевой маршрут. Проверьте настройки STUN/TURN сервера.',
  closed: 'Соединение закрыто',
  cancelled: 'Подключение отменено',
};

/**
 * Resolves when gathering is complete (at once if it is); fails after the
 * limit, or when the connection is closed meanwhile.
 * @param {RTCPeerConnection} pc
 */
export function gathered(pc, timers = globalThis) {
  if (pc.iceGatheringState === 'complete') return Promise.resolve();
  return new Promise((resolve, reject) => {
    const finish = (error) => {
      timers.clearTimeout(limit);
      timers.clearInterval(watch);
      pc.removeEventListener('icegatheringstatechange', onGathering);
      if (error) reject(new Error(error));
      else resolve();
    };
    const onGathering = () => pc.iceGatheringState === 'complete' && finish('');
    // close() fires no event: look at the state now and then.
    const watch = timers.setInterval(() => pc.signalingState === 'closed' && finish(TEXTS.closed), 200);
    const limit = timers.setTimeout(() => finish(TEXTS.noRoute), GATHER_LIMIT_MS);
    pc.addEventListener('icegatheringstatechange', onGathering);
  });
}

/**
 * Offers, gathers, sends "offer" with the fields and applies the answer.
 * Fails with "Подключение отменено" when the purpose has lapsed before the
 * offer goes out or before the answer is applied.
 * @param {(command: object) => Promise<{sdp: string}>} request  sends a command, resolves with the "answer"
 * @param {RTCPeerConnection} pc
 * @param {{purpose?: () => boolean, sessionId?: string, targetId?: string, media?: string}} fields
 */
export async function negotiateWith(request, pc, { purpose = () => true, ...fields } = {}, timers = globalThis) {
  await pc.setLocalDescription(await pc.createOffer());
  await gathered(pc, timers);
  if (!purpose()) throw new Error(TEXTS.cancelled);
  const answer = await request({ type: 'offer', media: '', targetId: '', sessionId: '', ...fields, sdp: pc.localDescription.sdp });
  if (!purpose()) throw new Error(TEXTS.cancelled);
  await pc.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
}
