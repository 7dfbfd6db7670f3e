// A small voice client for the browser tests: it speaks the protocol on its
// own (signed hello, join_voice, offers), publishes the fake microphone,
// subscribes to every other member of its room as the state shows them,
// and can share and watch screens. Injected into a page of the server's
// origin; the test drives it through `window.voiceClient`.
(() => {
  const helloLabel = new TextEncoder().encode('pelmar-hello-v1\n');
  const b64 = (bytes) => btoa(String.fromCharCode(...new Uint8Array(bytes)));
  const unb64 = (text) => Uint8Array.from(atob(text), (c) => c.charCodeAt(0));

  let ws;
  let nextId = 0;
  const pending = new Map();
  const me = { id: '', room: '', voiceSession: '' };
  let members = [];
  const heard = new Map();    // member id -> { session, pc }
  const watched = new Map();  // member id -> { screen, pc }

  function request(cmd) {
    const requestId = `p${++nextId}`;
    ws.send(JSON.stringify({ ...cmd, requestId }));
    return new Promise((resolve, reject) => pending.set(requestId, (m) => (m.type === 'error' ? reject(new Error(m.text)) : resolve(m))));
  }

  // An offer with every candidate gathered, answered by the server.
  async function negotiate(pc, fields) {
    await pc.setLocalDescription(await pc.createOffer());
    if (pc.iceGatheringState !== 'complete')
      await new Promise((resolve) => pc.addEventListener('icegatheringstatechange', () => pc.iceGatheringState === 'complete' && resolve()));
    const answer = await request({ type: 'offer', sdp: pc.localDescription.sdp, ...fields });
    await pc.setRemoteDescription({ type: 'answer', sdp: answer.sdp });
  }

  function play(kind, stream) {
    const el = document.createElement(kind);
    el.autoplay = true;
    el.muted = kind === 'video';
    el.srcObject = stream;
    document.body.append(el);
  }

  // Receives every other member of the room, anew when their voice session changes.
  function follow() {
    for (const m of members) {
      if (m.id === me.id || m.voiceChannel !== me.room || !m.voiceSession) continue;
      const had = heard.get(m.id);
      if (had && had.session === m.voiceSession) continue;
      if (had) {
        had.pc.close();
        ws.send(JSON.stringify({ type: 'unsubscribe', targetId: m.id }));
      }
      const pc = new RTCPeerConnection();
      pc.addTransceiver('audio', { direction: 'recvonly' });
      pc.ontrack = (e) => play('audio', new MediaStream([e.track]));
      heard.set(m.id, { session: m.voiceSession, pc });
      negotiate(pc, { sessionId: me.voiceSession, targetId: m.id }).catch((e) => console.log(`subscribe: ${e.message}`));
    }
  }

  function onMessage(m) {
    if (m.requestId && pending.has(m.requestId)) {
      pending.get(m.requestId)(m);
      pending.delete(m.requestId);
      return;
    }
    if (m.type === 'state') {
      members = m.members;
      if (me.voiceSession) follow();
    }
  }

  async function connect(name) {
    const keys = await crypto.subtle.generateKey({ name: 'ECDSA', namedCurve: 'P-256' }, false, ['sign']);
    const spki = await crypto.subtle.exportKey('spki', keys.publicKey);
    ws = new WebSocket(`${location.protocol === 'https:' ? 'wss' : 'ws'}://${location.host}/ws`);
    const welcome = await new Promise((resolve, reject) => {
      ws.onerror = () => reject(new Error('WebSocket failed'));
      ws.onmessage = async (e) => {
        const m = JSON.parse(e.data);
        if (m.type === 'challenge') {
          const signed = new Uint8Array([...helloLabel, ...unb64(m.nonce)]);
          const signature = await crypto.subtle.sign({ name: 'ECDSA', hash: 'SHA-256' }, keys.privateKey, signed);
          ws.send(JSON.stringify({ type: 'hello', publicKey: b64(spki), signature: b64(signature), name }));
        } else if (m.type === 'welcome') {
          resolve(m);
        } else if (m.type === 'rejected') {
          reject(new Error(m.text));
        } else {
          onMessage(m);
        }
      };
    });
    ws.onmessage = (e) => onMessage(JSON.parse(e.data));
    me.id = welcome.selfId;
  }

  window.voiceClient = {
    get id() {
      return me.id;
    },
    async start(name, room) {
      await connect(name);
      const joined = await request({ type: 'join_voice', channelId: room });
      me.room = room;
      me.voiceSession = joined.sessionId;
      const mic = await navigator.mediaDevices.getUserMedia({ audio: true });
      const pc = new RTCPeerConnection();
      pc.addTrack(mic.getAudioTracks()[0], mic);
      await negotiate(pc, { sessionId: me.voiceSession });
      follow();
    },
    mute(on) {
      ws.send(JSON.stringify({ type: 'voice_state', muted: on }));
    },
    async shareScreen() {
      const { screenId } = await request({ type: 'start_screen' });
      const screen = await navigator.mediaDevices.getDisplayMedia({ video: true });
      const pc = new RTCPeerConnection();
      pc.addTrack(screen.getVideoTracks()[0], screen);
      await negotiate(pc, { media: 'screen', sessionId: screenId });
      return screenId;
    },
    async watch(id) {
      const pc = new RTCPeerConnection();
      pc.addTransceiver('video', { direction: 'recvonly' });
      pc.addTransceiver('audio', { direction: 'recvonly' });
      pc.ontrack = (e) => e.track.kind === 'video' && play('video', new MediaStream([e.track]));
      watched.set(id, { pc });
      await negotiate(pc, { media: 'screen', sessionId: me.voiceSession, targetId: id });
    },
    // What arrives from each member: audio packets and level, decoded screen frames.
    async inbound() {
      const out = {};
      const collect = async (map, key) => {
        for (const [id, { pc }] of map) {
          (await pc.getStats()).forEach((s) => {
            if (s.type !== 'inbound-rtp') return;
            out[id] ??= {};
            if (key === 'audio' && s.kind === 'audio') Object.assign(out[id], { packets: s.packetsReceived, level: s.audioLevel ?? 0 });
            if (key === 'screen' && s.kind === 'video') out[id].frames = s.framesDecoded ?? 0;
          });
        }
      };
      await collect(heard, 'audio');
      await collect(watched, 'screen');
      return out;
    },
    screenOf: (id) => members.find((m) => m.id === id)?.screen ?? '',
  };
})();
