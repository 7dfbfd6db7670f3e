// Voice rooms over the wire with werift peers: members publish their
// microphones and subscribe to each other, every gate silences a speaker on
// the next packet, the offer's refusals, re-subscribing after a member's
// voice session changes, a screen share with ten viewers and its keyframe
// requests, and the room entry rules as join_voice applies them.
import assert from 'node:assert/strict';
import dgram from 'node:dgram';
import { after, before, test } from 'node:test';

import { MediaStreamTrack, RtpHeader, RtpPacket } from 'werift';

import { connect } from './client.mjs';
import { eventually } from './engine_peer.mjs';
import { startServer } from './harness.mjs';
import { completeOffer, ssrcsOf, weriftPeers } from './werift_peers.mjs';

const ownerPassword = 'x';
let srv;
const clients = [];
const peers = weriftPeers();
const werift = () => peers.make();

before(async () => {
  srv = await startServer({ env: { PELMAR_OWNER_PASSWORD: ownerPassword } });
});
after(async () => {
  await peers.closeAll();
  for (const c of clients) c.close();
  await srv?.stop();
  // werift leaves UDP sockets of connections with a video and an audio
  // section open after close(); they would keep this file's process alive.
  for (const h of process._getActiveHandles()) if (h instanceof dgram.Socket) h.close();
});

async function member(name, { owner = false } = {}) {
  const c = await connect(srv.wsURL, { name, hello: owner ? { password: ownerPassword } : {} });
  clients.push(c);
  return c;
}

async function ok(c, cmd) {
  const r = await c.request(cmd);
  assert.notEqual(r.type, 'error', `${cmd.type}: ${r.text}`);
  return r;
}

// Commands without a reply: a ping answered after them proves they ran.
async function quietly(c, cmd) {
  c.send(cmd);
  await c.request({ type: 'ping' });
}

async function joinVoice(c, channelId = 'lounge', extra = {}) {
  const r = await ok(c, { type: 'join_voice', channelId, ...extra });
  assert.equal(r.type, 'voice_joined');
  c.voiceSession = r.sessionId;
  return r;
}

// Sends the offer; resolves to the reply (answer or error).
async function offer(c, pc, fields) {
  const r = await c.request({ type: 'offer', sdp: await completeOffer(pc), ...fields });
  if (r.type === 'answer') await pc.setRemoteDescription({ type: 'answer', sdp: r.sdp });
  return r;
}

const connected = (pc) => eventually(() => pc.connectionState === 'connected');

async function publishMic(c) {
  const pc = werift();
  const mic = new MediaStreamTrack({ kind: 'audio' });
  const { sender } = pc.addTransceiver(mic, { direction: 'sendonly' });
  const speaker = { pc, mic, seq: 1000 * (clients.indexOf(c) + 1), acked: 0 };
  // The server's receiver reports: the highest sequence number it took in.
  sender.onRtcp.subscribe((p) => {
    for (const r of p.reports ?? []) speaker.acked = Math.max(speaker.acked, r.highestSequence & 0xffff);
  });
  const r = await offer(c, pc, { sessionId: c.voiceSession });
  assert.equal(r.type, 'answer', r.text);
  await connected(pc);
  return speaker;
}

// Receives `target`'s voice; `heard` collects the sequence numbers.
async function subscribe(c, target) {
  const pc = werift();
  pc.addTransceiver('audio', { direction: 'recvonly' });
  const heard = [];
  pc.onTrack.subscribe((t) => t.onReceiveRtp.subscribe((rtp) => heard.push(rtp.header.sequenceNumber)));
  const r = await offer(c, pc, { sessionId: c.voiceSession, targetId: idOf(target) });
  assert.equal(r.type, 'answer', r.text);
  await connected(pc);
  return { pc, heard };
}

function idOf(c) {
  return c.welcome.selfId;
}

function say(speaker, seq = ++speaker.seq) {
  speaker.mic.writeRtp(new RtpPacket(new RtpHeader({ payloadType: 111, sequenceNumber: seq, timestamp: seq * 960 }),
    Buffer.alloc(40, seq & 0xff)));
  return seq;
}

// Speaks until `ear` hears it: werift's sender starts a little after its
// own "connected", so the first packets may be lost.
async function heardAtAll(speaker, ear) {
  const from = speaker.seq + 1;
  await eventually(() => {
    say(speaker);
    return ear.heard.some((seq) => seq >= from);
  }, { stepMs: 30 });
}

test('members hear each other, and each gate silences a speaker on the next packet', async () => {
  const mod = await member('Модератор', { owner: true });
  const [a, b, c] = [await member('Аня'), await member('Боря'), await member('Вика')];
  for (const m of [a, b, c]) await joinVoice(m);
  const mics = new Map();
  for (const m of [a, b, c]) mics.set(m, await publishMic(m));
  const ears = new Map();
  for (const listener of [a, b, c])
    for (const speaker of [a, b, c])
      if (listener !== speaker) ears.set(`${idOf(listener)}>${idOf(speaker)}`, await subscribe(listener, speaker));
  for (const listener of [a, b, c])
    for (const speaker of [a, b, c])
      if (listener !== speaker) await heardAtAll(mics.get(speaker), ears.get(`${idOf(listener)}>${idOf(speaker)}`));

  const speaker = mics.get(a);
  const ear = ears.get(`${idOf(b)}>${idOf(a)}`);
  const gates = [
    ['muted', () => quietly(a, { type: 'voice_state', muted: true }), () => quietly(a, { type: 'voice_state', muted: false })],
    ['server-muted', () => ok(mod, { type: 'server_mute', targetId: idOf(a), muted: true }),
      () => ok(mod, { type: 'server_mute', targetId: idOf(a), muted: false })],
    ['no speak right', () => ok(mod, { type: 'set_override', scope: 'lounge', roleId: 'member', deny: ['speak'] }),
      () => ok(mod, { type: 'set_override', scope: 'lounge', roleId: 'member' })],
  ];
  for (const [name, close, open] of gates) {
    await close();
    const silenced = [say(speaker), say(speaker), say(speaker)];
    // The server took them in (its receiver report says so) before the gate opens.
    await eventually(() => speaker.acked >= silenced.at(-1));
    await open();
    await heardAtAll(speaker, ear);
    for (const seq of silenced) assert.ok(!ear.heard.includes(seq), `${name}: ${seq} was forwarded`);
  }
  for (const m of [a, b, c]) await quietly(m, { type: 'leave_voice' });
});

test('offers are refused with the texts of their faults', async () => {
  const [a, b, out] = [await member('Оля'), await member('Петя'), await member('Снаружи')];
  await joinVoice(a);
  await joinVoice(b);
  const recv = () => {
    const pc = werift();
    pc.addTransceiver('audio', { direction: 'recvonly' });
    return pc;
  };
  const send = () => {
    const pc = werift();
    pc.addTransceiver(new MediaStreamTrack({ kind: 'audio' }), { direction: 'sendonly' });
    return pc;
  };
  const cases = [
    [a, null, { sdp: '' }, 'Неполное предложение соединения'],
    [a, send, { media: 'video', sessionId: () => a.voiceSession }, 'Неизвестный тип медиа'],
    [out, send, { sessionId: () => a.voiceSession }, 'Голосовая сессия уже завершена'],
    [a, recv, { sessionId: () => a.voiceSession, targetId: () => idOf(out) }, 'Участник уже вышел из комнаты'],
    [a, recv, { sessionId: () => a.voiceSession, targetId: () => idOf(b), media: 'screen' }, 'Демонстрация экрана уже завершена'],
    [a, null, { sdp: 'v=0\r\nnonsense', sessionId: () => a.voiceSession }, 'Не удалось согласовать кодек'],
  ];
  for (const [who, make, fields, want] of cases) {
    const cmd = { type: 'offer' };
    for (const [k, v] of Object.entries(fields)) cmd[k] = typeof v === 'function' ? v() : v;
    if (make) cmd.sdp = await completeOffer(make());
    const r = await who.request(cmd);
    assert.equal(r.type, 'error', want);
    assert.equal(r.text, want);
  }
  // A second microphone is refused; the first keeps working.
  const first = await publishMic(a);
  const r = await offer(a, send(), { sessionId: a.voiceSession });
  assert.equal(r.text, 'Микрофон уже подключён');
  await heardAtAll(first, await subscribe(b, a));
  for (const m of [a, b]) await quietly(m, { type: 'leave_voice' });
});

test('a member\'s new voice session ends the old subscriptions; subscribing anew carries the new voice', async () => {
  const [a, b] = [await member('Рома'), await member('Света')];
  await joinVoice(a);
  await joinVoice(b);
  await publishMic(a);
  const old = await subscribe(b, a);
  const stale = a.voiceSession;
  await joinVoice(a);  // the same room: a new voice session
  assert.notEqual(a.voiceSession, stale);
  const stillHeard = old.heard.length;
  await quietly(b, { type: 'unsubscribe', targetId: idOf(a) });
  const mic = await publishMic(a);
  await heardAtAll(mic, await subscribe(b, a));
  assert.equal(old.heard.length, stillHeard, 'the old connection carries nothing of the new session');
  for (const m of [a, b]) await quietly(m, { type: 'leave_voice' });
});

test('a screen share reaches ten viewers; their keyframe requests reach the sharer at most once per window', async () => {
  const sharer = await member('Показ');
  await joinVoice(sharer);
  const viewers = [];
  for (let i = 0; i < 11; i++) {
    viewers.push(await member(`Зритель ${i}`));
    await joinVoice(viewers.at(-1));
  }
  const { screenId } = await ok(sharer, { type: 'start_screen' });
  const pub = werift();
  const cam = new MediaStreamTrack({ kind: 'video' });
  const { sender } = pub.addTransceiver(cam, { direction: 'sendonly' });
  const sound = new MediaStreamTrack({ kind: 'audio' });
  pub.addTransceiver(sound, { direction: 'sendonly' });
  const plis = [];
  sender.onRtcp.subscribe((p) => p.type === 206 && p.feedback.count === 1 && plis.push(Date.now()));
  assert.equal((await offer(sharer, pub, { media: 'screen', sessionId: screenId })).type, 'answer');
  await connected(pub);
  let seq = 0;
  const frame = () => {
    seq++;
    cam.writeRtp(new RtpPacket(new RtpHeader({ payloadType: 96, sequenceNumber: seq, timestamp: seq * 3000, marker: true }),
      Buffer.alloc(900, seq & 0xff)));
    sound.writeRtp(new RtpPacket(new RtpHeader({ payloadType: 111, sequenceNumber: seq, timestamp: seq * 960 }), Buffer.alloc(40, 1)));
  };
  const shown = (c) => c.lastState.members.find((m) => m.id === idOf(sharer));
  await eventually(() => {
    frame();
    const m = shown(viewers[0]);
    return m.screen === screenId && m.screenAudio;
  }, { stepMs: 30 });

  // Ten viewers watch; each gets the video.
  const watch = async (v) => {
    const pc = werift();
    const { receiver } = pc.addTransceiver('video', { direction: 'recvonly' });
    pc.addTransceiver('audio', { direction: 'recvonly' });
    const seen = [];
    pc.onTrack.subscribe((t) => t.kind === 'video' && t.onReceiveRtp.subscribe((rtp) => seen.push(rtp.header.sequenceNumber)));
    const r = await offer(v, pc, { media: 'screen', sessionId: v.voiceSession, targetId: idOf(sharer) });
    assert.equal(r.type, 'answer', r.text);
    await connected(pc);
    return { pc, receiver, seen, ssrc: ssrcsOf(r.sdp)[0] };
  };
  const watchers = [];
  for (const v of viewers.slice(0, 10)) watchers.push(await watch(v));
  await eventually(() => {
    frame();
    return watchers.every((w) => w.seen.length > 0);
  }, { stepMs: 30 });
  assert.ok(plis.length >= 1, 'a new viewer asks the sharer for a picture');

  // Once the window has passed, all ten ask at once: one request goes through.
  await eventually(() => Date.now() - plis.at(-1) > 400);
  const before = plis.length;
  await Promise.all(watchers.map((w) => w.receiver.sendRtcpPLI(w.ssrc)));
  await eventually(() => plis.length > before);
  // A new viewer, later than the window: its "connected" asks again. What
  // the burst let through arrived before this one, on the same path.
  await eventually(() => Date.now() - plis.at(-1) > 400);
  await watch(viewers[10]);
  await eventually(() => plis.length >= before + 2);
  assert.equal(plis.length, before + 2, 'ten requests in one window, then the new viewer\'s');

  // Stopping the share hides it for everyone.
  await quietly(sharer, { type: 'stop_screen' });
  await viewers[0].request({ type: 'ping' });
  assert.equal(shown(viewers[0]).screen, '');
  for (const m of [sharer, ...viewers]) await quietly(m, { type: 'leave_voice' });
});

test('join_voice applies the room entry rules: passwords and stored access, limits, full rooms, knocking', async () => {
  const admin = await member('Админ', { owner: true });
  const [p, q, r] = [await member('Первый'), await member('Второй'), await member('Третий')];
  await ok(admin, { type: 'save_channel', channelId: 'focus', name: 'Тихая комната', room: { password: 'тайна1', limit: 2, knock: true } });
  const refused = async (c, extra, code, text) => {
    const e = await c.request({ type: 'join_voice', channelId: 'focus', ...extra });
    assert.deepEqual([e.type, e.code, e.text, e.knock], ['error', code, text, true]);
  };
  await refused(p, {}, 'password', 'У комнаты есть пароль');
  await refused(p, { password: 'нет' }, 'password', 'Неверный пароль комнаты');
  await joinVoice(p, 'focus', { password: 'тайна1' });
  await quietly(p, { type: 'leave_voice' });
  await joinVoice(p, 'focus');  // stored access: no password the second time
  await joinVoice(q, 'focus', { password: 'тайна1' });
  await refused(r, { password: 'тайна1' }, 'full', 'В комнате уже нет мест');
  await joinVoice(p, 'focus');  // already inside: no check, a new voice session
  await joinVoice(admin, 'focus');  // "admit" skips the password and the limit

  // Without the join right: refused, then let in once by an answered knock.
  await ok(admin, { type: 'set_override', scope: 'focus', roleId: 'member', deny: ['join'] });
  await quietly(q, { type: 'leave_voice' });
  await refused(r, {}, 'no_access', 'В эту комнату вам нельзя заходить');
  await ok(r, { type: 'knock', channelId: 'focus' });
  const knock = await admin.next('join_request');
  assert.equal(knock.request.uid, r.welcome.uid);
  await ok(admin, { type: 'answer_knock', channelId: 'focus', uid: r.welcome.uid, on: true });
  await joinVoice(r, 'focus');
  await quietly(r, { type: 'leave_voice' });
  await refused(r, {}, 'no_access', 'В эту комнату вам нельзя заходить');
  for (const m of [admin, p]) await quietly(m, { type: 'leave_voice' });
});
