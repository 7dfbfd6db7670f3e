#pragma once
// What a local track needs of each connection that carries it. Internal to
// the engine; touched on the media thread only. A fan-out to a thousand
// connections is bound by memory, not arithmetic: everything one packet
// needs of a binding sits in its first cache line, the rest in its second.
#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/crypto/srtp.h"
#include "media/engine/datagram_io.h"
#include "media/proto/rtcp.h"

namespace pelmar::media {

class localTrack;

// One local track on one connection: the outgoing stream with its own SSRC.
struct alignas(64) trackBinding {
  // The SRTP indices this stream used (RFC 3711 §3.3.1): the highest, and a
  // window of which of the last `window` below it were sent, as a replay
  // window does on the receiving side. No index is ever protected twice,
  // except by a retransmission of the very same bytes.
  static constexpr size_t window = 256;

  // ---- first line: read for every packet ----
  srtpSession* srtp = nullptr;    // the connection's, copied in with the fields below
  uint16_t* nextTwcc = nullptr;   // the connection's transport-wide counter (in its first binding)
  uint64_t highestIndex = 0;
  uint16_t* twccOf = nullptr;     // the transport-wide number each packet carried, by sequence % ring size
  endpoint to;
  uint32_t ssrc = 0;
  uint32_t packets = 0, octets = 0;  // for sender reports: payload octets (RFC 3550 §6.4.1)
  uint32_t lastTimestamp = 0;
  uint16_t socket = 0;
  uint16_t ownTwcc = 1;  // the counter nextTwcc points to, when this is the connection's first binding
  uint8_t payloadType = 0;
  uint8_t twccId = 0;  // this connection's id for the transport-wide number; 0: not negotiated
  bool ready = false;  // SRTP keys, a selected pair, and consent
  bool started = false;

  // ---- second line ----
  std::array<uint64_t, window / 64> sentBits{};  // bit (index % window)
  int64_t lastSendUs = 0;
  uint64_t rtpSent = 0, retransmitted = 0;
  localTrack* track = nullptr;

  std::vector<uint16_t> twccStore;  // what twccOf points into

  bool wasSent(uint64_t index) const {
    if (!started || index > highestIndex || highestIndex - index >= window) return false;
    return (sentBits[(index % window) / 64] >> (index % 64)) & 1;
  }
  // Records `index` as sent; false for one already sent or below the window.
  bool markSent(uint64_t index) {
    if (started && index <= highestIndex) {
      if (highestIndex - index >= window || wasSent(index)) return false;
    } else {
      // Moving up: the bits of the indices passed over are cleared.
      uint64_t from = started ? highestIndex + 1 : index;
      if (index - from >= window) {
        sentBits.fill(0);
      } else {
        for (uint64_t i = from; i < index; ++i) sentBits[(i % window) / 64] &= ~(uint64_t{1} << (i % 64));
      }
      highestIndex = index;
      started = true;
    }
    sentBits[(index % window) / 64] |= uint64_t{1} << (index % 64);
    return true;
  }

  // The sender report for now: the RTP time extrapolated from the last
  // packet sent (RFC 3550 §6.4.1).
  RtcpSenderReport senderReport(uint32_t clockRate, uint64_t ntp, int64_t nowUs) const {
    RtcpSenderReport sr;
    sr.ssrc = ssrc;
    sr.ntpTime = ntp;
    sr.rtpTime = lastTimestamp + static_cast<uint32_t>((nowUs - lastSendUs) * static_cast<int64_t>(clockRate) /
                                                       1'000'000);
    sr.packetCount = packets;
    sr.octetCount = octets;
    return sr;
  }
};

}  // namespace pelmar::media
