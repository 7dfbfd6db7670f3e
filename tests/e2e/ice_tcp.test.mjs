// Voice over the TCP port: with UDP to the server's port dropped (an
// nftables rule inside the test's own network namespace), browser pages in
// a room still hear each other, over TCP; with UDP open they use UDP. The
// pages connect with the real client and drive WebRTC themselves through
// its connection (the voice screens are not needed for this).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { after, before, test } from 'node:test';

import { eventually, startServer } from '../integration/harness.mjs';
import { connectAs, launchBrowser, openPage } from './browser.mjs';

let srv;
let chrome;
let table = '';

before(async () => {
  srv = await startServer();
  chrome = await launchBrowser();
});

after(async () => {
  if (table) allowUdp();
  await chrome?.close();
  await srv?.stop();
});

const nft = (...args) => execFileSync('nft', args, { stdio: 'pipe' });

function dropUdp(port) {
  table = `pelmar_udp_${port}`;
  nft('add', 'table', 'inet', table);
  nft('add', 'chain', 'inet', table, 'input', '{ type filter hook input priority 0 ; }');
  nft('add', 'rule', 'inet', table, 'input', 'udp', 'dport', String(port), 'drop');
}

function allowUdp() {
  nft('delete', 'table', 'inet', table);
  table = '';
}

// Runs in the page: joins voice with the fake microphone, hears another
// member, and reports what arrives and over which transport.
async function drive([cmd, arg]) {
  const conn = window.pelmar.conn;
  const v = (window.iceTcpTest ??= {});
  const negotiate = async (pc, fields) => {
    await pc.setLocalDescription(await pc.createOffer());
    if (pc.iceGatheringState !== 'complete')
      await new Promise((resolve) =>
        pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve()));
    const answer = await conn.request({ type: 'offer', sdp: pc.localDescription.sdp, ...fields }, { expect: 'answer' });
    await pc.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
  };
  const transportOf = async (pc) => {
    const stats = await pc.getStats();
    let out = { protocol: '', bytes: 0, level: 0 };
    stats.forEach((s) => {
      if (s.type === 'inbound-rtp' && s.kind === 'audio') Object.assign(out, { bytes: s.bytesReceived, level: s.audioLevel ?? 0 });
      if (s.type === 'transport' && s.selectedCandidatePairId) {
        const pair = stats.get(s.selectedCandidatePairId);
        out.protocol = stats.get(pair?.localCandidateId)?.protocol ?? '';
      }
    });
    return out;
  };
  if (cmd === 'join') {
    const joined = await conn.request({ type: 'join_voice', channelId: 'lounge' }, { expect: 'voice_joined' });
    v.session = joined.sessionId;
    const mic = await navigator.mediaDevices.getUserMedia({ audio: true });
    v.mic = new RTCPeerConnection();
    v.mic.addTrack(mic.getAudioTracks()[0], mic);
    await negotiate(v.mic, { sessionId: v.session });
    return conn.welcome.selfId;
  }
  if (cmd === 'hear') {
    const ear = new RTCPeerConnection();
    (v.ears ??= []).push(ear);
    ear.addTransceiver('audio', { direction: 'recvonly' });
    ear.ontrack = (e) => {
      const el = document.createElement('audio');
      el.autoplay = true;
      el.srcObject = new MediaStream([e.track]);
      document.body.append(el);
    };
    await negotiate(ear, { sessionId: v.session, targetId: arg });
    return '';
  }
  // 'stats': what each ear receives and the transports of all connections.
  const ears = await Promise.all((v.ears ?? []).map(transportOf));
  const mic = await transportOf(v.mic);
  return { ears, micProtocol: mic.protocol };
}

// Members in the room, each hearing every other; resolves with what each
// receives once every one of them hears all the others, and a close for the
// pages (the caller may wait for the server first).
async function roomHearsItself(names) {
  const pages = [];
  for (const name of names) {
    const { page, errors } = await openPage(chrome.browser, srv.base);
    await connectAs(page, name);
    page.errors = errors;
    page.memberId = await page.evaluate(drive, ['join']);
    pages.push(page);
  }
  for (const page of pages)
    for (const other of pages) if (other !== page) await page.evaluate(drive, ['hear', other.memberId]);
  const heard = [];
  for (const page of pages)
    heard.push(await eventually(async () => {
      const s = await page.evaluate(drive, ['stats']);
      const all = s.ears.length === names.length - 1 && s.ears.every((e) => e.bytes > 0 && e.level > 0 && e.protocol);
      return all && s.micProtocol ? s : null;
    }, { timeoutMs: 30000, stepMs: 200, what: 'audio heard' }));
  const close = async () => {
    for (const page of pages) {
      assert.deepEqual(page.errors, []);
      await page.context().close();
    }
  };
  return { heard, close };
}

test('voice goes over UDP when it can and over the TCP port when UDP is dropped', async () => {
  const protocols = (s) => [...new Set([...s.ears.map((e) => e.protocol), s.micProtocol])];
  const open = await roomHearsItself(['Аня', 'Боря', 'Вера']);
  for (const s of open.heard) assert.deepEqual(protocols(s), ['udp']);
  await open.close();
  assert.equal(srv.lines.filter((l) => l.includes('voice over TCP')).length, 0);

  dropUdp(srv.port);
  const blocked = await roomHearsItself(['Вика', 'Гена', 'Дина']);
  for (const s of blocked.heard) assert.deepEqual(protocols(s), ['tcp']);
  // The owner learns it, once per member's voice session, once TCP has lasted.
  for (const name of ['Вика', 'Гена', 'Дина'])
    await srv.waitForLine(new RegExp(`${name}: voice over TCP: the UDP port \\d+ is not reachable for this member`));
  await blocked.close();
  assert.equal(srv.lines.filter((l) => l.includes('voice over TCP')).length, 3);
  allowUdp();
});
