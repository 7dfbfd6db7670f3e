// werift peers as the interop tests use them: loopback only, IPv4, Opus as
// 111 and VP8 as 96, offers with every candidate gathered (nothing is trickled).
import { RTCPeerConnection, useOPUS, useVP8 } from 'werift';

export const weriftConfig = {
  iceServers: [],
  iceAdditionalHostAddresses: ['127.0.0.1'],
  iceUseIpv6: false,
  codecs: { audio: [useOPUS({ payloadType: 111 })], video: [useVP8({ payloadType: 96 })] },
};

// A maker of peers that remembers them, so that a test file closes them all.
export function weriftPeers() {
  const peers = [];
  return {
    make(config = {}) {
      const pc = new RTCPeerConnection({ ...weriftConfig, ...config });
      peers.push(pc);
      return pc;
    },
    closeAll: () => Promise.all(peers.map((pc) => pc.close())),
  };
}

export async function completeOffer(pc) {
  await pc.setLocalDescription(await pc.createOffer());
  if (pc.iceGatheringState !== 'complete')
    await new Promise((resolve) => pc.iceGatheringStateChange.subscribe((s) => s === 'complete' && resolve()));
  return pc.localDescription.sdp;
}

export const ssrcsOf = (sdp) => [...sdp.matchAll(/^a=ssrc:(\d+) /gm)].map((m) => Number(m[1]));
