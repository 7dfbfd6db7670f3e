// The media engine against werift, a WebRTC stack nobody here wrote: werift
// offers (its SDP differs from a browser's), the engine answers, media and
// keyframe requests flow through local tracks.
import assert from 'node:assert/strict';
import { after, before, test } from 'node:test';

import { MediaStreamTrack, RTCPeerConnection, RtpHeader, RtpPacket, useH264, useOPUS, usePCMU, useVP8 } from 'werift';

import { eventually, startEnginePeer } from './engine_peer.mjs';

const baseConfig = {
  iceServers: [],
  iceAdditionalHostAddresses: ['127.0.0.1'],
  iceUseIpv6: false,
  codecs: { audio: [useOPUS({ payloadType: 111 })], video: [useVP8({ payloadType: 96 })] },
};

const peers = [];
function werift(config = {}) {
  const pc = new RTCPeerConnection({ ...baseConfig, ...config });
  peers.push(pc);
  return pc;
}

// An offer with every candidate gathered: nothing is trickled.
async function completeOffer(pc) {
  await pc.setLocalDescription(await pc.createOffer());
  if (pc.iceGatheringState !== 'complete')
    await new Promise((resolve) => pc.iceGatheringStateChange.subscribe((s) => s === 'complete' && resolve()));
  return pc.localDescription.sdp;
}

const ssrcsOf = (sdp) => [...sdp.matchAll(/^a=ssrc:(\d+) /gm)].map((m) => Number(m[1]));
const connected = (pc) => eventually(() => pc.connectionState === 'connected');

let engine;
before(async () => {
  engine = await startEnginePeer();
});
after(async () => {
  await Promise.all(peers.map((pc) => pc.close()));
  await engine?.stop();
});

test('audio from one werift peer reaches another through a local track', async () => {
  await engine.track('A', 'audio');
  const pub = werift();
  const mic = new MediaStreamTrack({ kind: 'audio' });
  const micSender = pub.addTransceiver(mic, { direction: 'sendonly' }).sender;
  const pubOffer = await completeOffer(pub);
  await pub.setRemoteDescription({ type: 'answer', sdp: await engine.offer('pub', pubOffer, { relay: { audio: 'A' } }) });

  const sub = werift();
  sub.addTransceiver('audio', { direction: 'recvonly' });
  const got = [];
  sub.onTrack.subscribe((t) => t.onReceiveRtp.subscribe((rtp) => got.push(rtp)));
  const subAnswer = await engine.offer('sub', await completeOffer(sub), { send: ['A'] });
  assert.match(subAnswer, /a=sendonly/);
  await sub.setRemoteDescription({ type: 'answer', sdp: subAnswer });
  await Promise.all([connected(pub), connected(sub)]);
  await engine.waitFor((e) => e.event === 'state' && e.id === 'sub' && e.state === 'connected');
  await engine.waitFor((e) => e.event === 'state' && e.id === 'pub' && e.state === 'connected');
  // werift's sender drops what is written before its own DTLS is up.
  await eventually(() => micSender.canSendRtp());

  let sum = 0;
  for (let i = 0; i < 20; i++) {
    const payload = Buffer.alloc(60 + i, i + 1);
    sum += payload.reduce((a, b) => a + b, 0);
    mic.writeRtp(new RtpPacket(new RtpHeader({ payloadType: 111, sequenceNumber: 500 + i, timestamp: 960 * i }), payload));
    await new Promise((r) => setTimeout(r, 10));
  }
  await eventually(() => got.length >= 20);

  const [subSsrc] = ssrcsOf(subAnswer);
  got.forEach((rtp, i) => {
    assert.equal(rtp.header.ssrc, subSsrc, 'the connection\'s own SSRC');
    assert.equal(rtp.header.payloadType, 111);
    assert.equal(rtp.header.sequenceNumber, 500 + i, 'sequence numbers unchanged');
    assert.equal(rtp.header.timestamp, 960 * i, 'timestamps unchanged');
    assert.deepEqual(rtp.payload, Buffer.alloc(60 + i, i + 1));
  });

  // The engine decrypted what it relayed: its own count of the publisher's stream.
  const stats = await engine.stats('pub');
  assert.equal(stats.tracks.length, 1);
  assert.equal(stats.tracks[0].kind, 'audio');
  assert.equal(stats.tracks[0].ssrc, ssrcsOf(pubOffer)[0]);
  assert.equal(stats.tracks[0].packets, 20);
  assert.equal(stats.tracks[0].payloadSum, sum);
});

test('video flows and a receiver\'s keyframe request reaches the publisher', async () => {
  await engine.track('V', 'video');
  const pub = werift();
  const cam = new MediaStreamTrack({ kind: 'video' });
  const sender = pub.addTransceiver(cam, { direction: 'sendonly' }).sender;
  const plis = [];
  sender.onRtcp.subscribe((p) => p.type === 206 && p.feedback.count === 1 && plis.push(p.feedback));
  const pubOffer = await completeOffer(pub);
  await pub.setRemoteDescription({ type: 'answer', sdp: await engine.offer('pub2', pubOffer, { relay: { video: 'V' } }) });

  const sub = werift();
  const receiver = sub.addTransceiver('video', { direction: 'recvonly' }).receiver;
  const got = [];
  sub.onTrack.subscribe((t) => t.onReceiveRtp.subscribe((rtp) => got.push(rtp)));
  const subAnswer = await engine.offer('sub2', await completeOffer(sub), { send: ['V'], keyframesTo: 'pub2' });
  await sub.setRemoteDescription({ type: 'answer', sdp: subAnswer });
  await Promise.all([connected(pub), connected(sub)]);
  await engine.waitFor((e) => e.event === 'state' && e.id === 'sub2' && e.state === 'connected');
  await eventually(() => sender.canSendRtp());

  for (let i = 0; i < 10; i++) {
    cam.writeRtp(new RtpPacket(new RtpHeader({ payloadType: 96, sequenceNumber: 7000 + i, timestamp: 3000 * i, marker: true }),
      Buffer.alloc(900, i)));
    await new Promise((r) => setTimeout(r, 10));
  }
  await eventually(() => got.length >= 10);
  assert.equal(got[0].header.payloadType, 96);
  assert.equal(got[0].header.ssrc, ssrcsOf(subAnswer)[0]);

  await receiver.sendRtcpPLI(ssrcsOf(subAnswer)[0]);
  await engine.waitFor((e) => e.event === 'keyframe' && e.id === 'sub2' && e.track === 'V');
  await eventually(() => plis.length > 0);
  assert.equal(plis[0].mediaSsrc, ssrcsOf(pubOffer)[0]);
});

test('a peer with only IPv6 candidates cannot connect', async () => {
  const pc = werift({ iceUseIpv4: false, iceUseIpv6: true, iceAdditionalHostAddresses: ['::1'] });
  pc.addTransceiver('audio', { direction: 'sendonly' });
  const offer = await completeOffer(pc);
  const candidates = [...offer.matchAll(/^a=candidate:\S+ \d+ udp \d+ (\S+) /gm)].map((m) => m[1]);
  assert.ok(candidates.length > 0 && candidates.every((a) => a.includes(':')), `IPv6 only: ${candidates}`);
  const answer = await engine.offer('v6', offer);
  assert.doesNotMatch(answer, /a=candidate:.* [0-9a-f]*:[0-9a-f:]+ \d+ typ/, 'IPv4 candidates only');
  await pc.setRemoteDescription({ type: 'answer', sdp: answer });
  // No candidate pair can form: werift gives up, and nothing reached the engine.
  await eventually(() => pc.connectionState === 'failed');
  assert.equal((await engine.stats('v6')).state, 'connecting');
});

test('answers carry the public address and nothing but Opus and VP8, with the offered payload types', async () => {
  const nat = await startEnginePeer(['--public-ip', '203.0.113.5']);
  try {
    const pc = werift({
      codecs: {
        audio: [usePCMU(), useOPUS({ payloadType: 109 })],
        video: [useH264({ payloadType: 102 }), useVP8({ payloadType: 120 })],
      },
    });
    pc.addTransceiver('audio', { direction: 'sendrecv' });
    pc.addTransceiver('video', { direction: 'sendrecv' });
    const answer = await nat.offer('x', await completeOffer(pc));
    const candidates = [...answer.matchAll(/^a=candidate:(.*)$/gm)].map((m) => m[1].trim());
    assert.deepEqual([...new Set(candidates)], [`1 1 udp 2130706431 203.0.113.5 ${nat.port} typ host`]);
    assert.deepEqual([...answer.matchAll(/^m=(\w+) \d+ \S+ (.*)$/gm)].map((m) => [m[1], m[2].trim()]),
      [['audio', '109'], ['video', '120']]);
    assert.deepEqual([...answer.matchAll(/^a=rtpmap:(.*)$/gm)].map((m) => m[1].trim()),
      ['109 opus/48000/2', '120 VP8/90000']);
    assert.match(answer, /^a=ice-lite/m);
    assert.match(answer, /^a=setup:passive/m);
  } finally {
    await nat.stop();
  }
});
