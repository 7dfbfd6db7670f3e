#pragma once
// What a local track needs of each connection that carries it. Internal to
// the engine; touched on the media thread only.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/crypto/srtp.h"
#include "media/engine/datagram_io.h"
#include "media/engine/rtp_streams.h"

namespace pelmar::media {

class localTrack;

// A connection's way out, owned by the connection.
struct outPath {
  bool ready = false;  // SRTP keys, a selected pair, and consent
  size_t socket = 0;
  endpoint to;
  srtpSession* srtp = nullptr;
  uint16_t nextTwcc = 1;  // transport-wide: shared by all streams of the connection
  uint64_t rtpSent = 0, rtpBytesSent = 0, retransmitted = 0;
};

// One local track on one connection: the outgoing stream with its own SSRC.
struct trackBinding {
  outPath* path = nullptr;
  localTrack* track = nullptr;
  uint32_t ssrc = 0;
  uint8_t payloadType = 0;
  uint8_t twccId = 0;  // this connection's id for the transport-wide number; 0: not negotiated

  // What was sent, by sequence number modulo the track's ring size: the SRTP
  // index (plus one; 0: nothing) and the transport-wide number it carried,
  // so that a retransmission is byte for byte the same packet and no index
  // is ever protected twice with other content.
  struct sentRecord {
    uint64_t index1 = 0;
    uint64_t writeId = 0;
    uint16_t twcc = 0;
  };
  std::vector<sentRecord> sent;
  uint64_t highestIndex = 0;
  bool started = false;
  sendStats stats;
};

}  // namespace pelmar::media
