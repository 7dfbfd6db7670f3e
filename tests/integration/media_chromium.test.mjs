// The media engine against a real browser, in one Chromium start: the page
// publishes its (fake) microphone and a canvas as VP8 to the engine on one
// connection and receives both back through the engine's local tracks on a
// second one, where they must play; the second connection's keyframe
// request must reach the first.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import { after, before, test } from 'node:test';

import { chromium } from 'playwright-core';

import { eventually, startEnginePeer } from './engine_peer.mjs';
import { tempDir } from './harness.mjs';

const chromiumArgs = [
  '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync', '--use-fake-ui-for-media-stream',
  '--use-fake-device-for-media-stream', '--allow-loopback-in-peer-connection',
  '--autoplay-policy=no-user-gesture-required',
];

const pageHtml = `<!doctype html><body>
  <audio id="heard" autoplay></audio><video id="seen" autoplay muted playsinline></video>
  <canvas id="drawn" width="320" height="240"></canvas></body>`;

let engine, browser, page, profileDir, site;

before(async () => {
  engine = await startEnginePeer();
  profileDir = tempDir('pelmar-chromium-');
  browser = await chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: chromiumArgs,
    env: { ...process.env, TMPDIR: profileDir },
  });
  // Capture needs a secure context: a page from a loopback origin is one.
  site = http.createServer((req, res) => res.end(pageHtml));
  await new Promise((r) => site.listen(0, '127.0.0.1', r));
  page = await browser.newPage();
  await page.goto(`http://127.0.0.1:${site.address().port}/`);
});

after(async () => {
  await browser?.close();
  await engine?.stop();
  site?.close();
  if (profileDir) fs.rmSync(profileDir, { recursive: true, force: true });
});

// Statistics of one of the page's connections, as plain objects.
const statsOf = (name) => page.evaluate(async (name) => {
  const out = [];
  (await window[name].getStats()).forEach((s) => out.push(s));
  return out;
}, name);

test('a browser\'s microphone and canvas go through the engine and back', async () => {
  await engine.track('A', 'audio');
  await engine.track('V', 'video');

  // Publisher: the fake microphone and a moving canvas.
  const publisherOffer = await page.evaluate(async () => {
    const canvas = document.getElementById('drawn');
    const g = canvas.getContext('2d');
    let n = 0;
    setInterval(() => {
      g.fillStyle = `hsl(${(n += 7) % 360} 80% 50%)`;
      g.fillRect(0, 0, 320, 240);
      g.fillStyle = '#fff';
      g.fillRect(n % 300, 100, 20, 20);
    }, 33);
    const mic = await navigator.mediaDevices.getUserMedia({ audio: true });
    const pc = new RTCPeerConnection();
    window.pub = pc;
    pc.addTransceiver(mic.getAudioTracks()[0], { direction: 'sendonly' });
    pc.addTransceiver(canvas.captureStream(30).getVideoTracks()[0], { direction: 'sendonly' });
    await pc.setLocalDescription();
    if (pc.iceGatheringState !== 'complete')
      await new Promise((r) => pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r()));
    return pc.localDescription.sdp;
  });
  const publisherAnswer = await engine.offer('pub', publisherOffer, { relay: { audio: 'A', video: 'V' } });
  await page.evaluate((sdp) => window.pub.setRemoteDescription({ type: 'answer', sdp }), publisherAnswer);
  await engine.waitFor((e) => e.event === 'state' && e.id === 'pub' && e.state === 'connected');

  // The engine receives the browser's Opus, decrypted.
  const opus = await eventually(async () => {
    const s = await engine.stats('pub');
    return s.tracks.find((t) => t.kind === 'audio' && t.packets > 20);
  });
  assert.equal(opus.payloadType, 111);
  assert.ok(opus.payloadBytes > opus.packets, 'Opus frames, not empty packets');
  await eventually(async () => (await engine.stats('pub')).tracks.some((t) => t.kind === 'video' && t.packets > 0));

  // Let the stream's first keyframe go by, so the receiver starts on delta frames.
  await eventually(() => page.evaluate(async () => {
    for (const r of (await window.pub.getStats()).values())
      if (r.type === 'outbound-rtp' && r.kind === 'video' && r.framesEncoded - r.keyFramesEncoded >= 10) return true;
    return false;
  }));

  // Receiver: both tracks back from the engine, played in the page.
  const receiverOffer = await page.evaluate(async () => {
    const pc = new RTCPeerConnection();
    window.sub = pc;
    pc.addTransceiver('audio', { direction: 'recvonly' });
    pc.addTransceiver('video', { direction: 'recvonly' });
    pc.ontrack = (e) => {
      const el = document.getElementById(e.track.kind === 'audio' ? 'heard' : 'seen');
      el.srcObject = new MediaStream([e.track]);
      el.play().catch(() => {});
    };
    await pc.setLocalDescription();
    if (pc.iceGatheringState !== 'complete')
      await new Promise((r) => pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && r()));
    return pc.localDescription.sdp;
  });
  const receiverAnswer = await engine.offer('sub', receiverOffer, { send: ['A', 'V'], keyframesTo: 'pub' });
  await page.evaluate((sdp) => window.sub.setRemoteDescription({ type: 'answer', sdp }), receiverAnswer);
  await engine.waitFor((e) => e.event === 'state' && e.id === 'sub' && e.state === 'connected');

  const heard = await eventually(async () => {
    const s = (await statsOf('sub')).find((x) => x.type === 'inbound-rtp' && x.kind === 'audio');
    return s && s.packetsReceived > 0 && s.audioLevel > 0 && s;
  }, { timeoutMs: 15000, stepMs: 200 });
  assert.ok(heard.packetsReceived > 0);

  const seen = await eventually(async () => {
    const s = (await statsOf('sub')).find((x) => x.type === 'inbound-rtp' && x.kind === 'video');
    return s && s.framesDecoded > 0 && s;
  }, { timeoutMs: 15000, stepMs: 200 });
  assert.ok(seen.framesDecoded > 0);

  // The receiver asked for a keyframe; the engine passed it to the publisher.
  await engine.waitFor((e) => e.event === 'keyframe' && e.id === 'sub' && e.track === 'V');
  const sent = await eventually(async () => {
    const s = (await statsOf('pub')).find((x) => x.type === 'outbound-rtp' && x.kind === 'video');
    return s && s.pliCount > 0 && s;
  });
  assert.ok(sent.pliCount > 0);
});
