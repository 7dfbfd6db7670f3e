#pragma once
// A local track: one outgoing stream that any number of peer connections
// carry. Writing one RTP packet sends it on every carrying connection, each
// with that connection's own SSRC and negotiated payload type, sequence
// numbers and timestamps unchanged: one SRTP protect per connection, the
// datagrams batched into sendmmsg calls. The last few hundred packets are
// kept so that a receiver's NACK is answered with the very same bytes.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/engine/datagram_io.h"
#include "media/engine/rtp_streams.h"
#include "util/result.h"

namespace pelmar::media {

class mediaEngine;
struct trackBinding;

enum class mediaKind { audio, video };
std::string_view mediaKindName(mediaKind kind);

// The local identifiers of the header extensions a packet carries, as the
// connection it came from negotiated them (0: not negotiated). Outgoing,
// the MID and stream-id elements are blanked (their values belong to the
// publisher's connection) and the transport-wide sequence number is
// renumbered per receiving connection under that connection's identifier.
struct rtpExtensionIds {
  uint8_t mid = 0;
  uint8_t rid = 0;
  uint8_t repairedRid = 0;
  uint8_t transportWideCc = 0;
};

class localTrack : public std::enable_shared_from_this<localTrack> {
 public:
  ~localTrack();
  localTrack(const localTrack&) = delete;
  localTrack& operator=(const localTrack&) = delete;

  mediaKind kind() const { return kind_; }
  const std::string& trackId() const { return trackId_; }
  const std::string& streamId() const { return streamId_; }
  uint32_t clockRate() const { return kind_ == mediaKind::audio ? 48000 : 90000; }

  // Sends one plain RTP packet on every connection that carries the track
  // and is connected. From any thread: on the media thread (in a packet
  // callback) it is sent at once; from any other, a copy is handed to the
  // media thread. A track carries one sequence-number space (one source at a
  // time): a repeated sequence number, or one older than the kept packets,
  // is dropped. Fails only for bytes that are not an RTP packet, or when the
  // engine has been closed.
  Status write(std::span<const uint8_t> rtp, const rtpExtensionIds& ids = {});

 private:
  friend class mediaEngine;
  friend class connection;
  friend class remoteTrack;

  // Where the elements to change sit in a packet: offsets from its start.
  struct extensionEdit {
    uint16_t at = 0;     // the element's first byte (its id)
    uint16_t value = 0;  // its value
    uint8_t length = 0;  // of the value
  };
  struct extensionLayout {
    bool oneByte = true;
    uint8_t blanks = 0;
    extensionEdit blank[3];
    bool hasTwcc = false;
    extensionEdit twcc;
  };
  struct storedPacket {
    uint64_t writeId = 0;  // 0: empty
    uint16_t sequence = 0;
    uint16_t length = 0;
    uint32_t timestamp = 0;
    uint16_t payloadLength = 0;
    extensionLayout layout;
    std::vector<uint8_t> bytes;
  };

  localTrack(std::weak_ptr<mediaEngine> engine, mediaKind kind, std::string trackId, std::string streamId);

  // Media thread only, like everything below.
  void writeHere(std::span<const uint8_t> rtp, const rtpExtensionIds& ids);
  // Answers a NACK for `sequence` on one binding: the stored packet, rebuilt
  // exactly as that binding first sent it; nothing if it never sent it.
  void retransmit(trackBinding& b, uint16_t sequence);
  void attach(trackBinding* b);
  void detach(trackBinding* b);
  void sendOn(trackBinding& b, const storedPacket& p, bool again);
  // At most trackBinding::window: a retransmission needs both.
  size_t ringSize() const { return kind_ == mediaKind::audio ? 128 : 256; }

  std::weak_ptr<mediaEngine> engineRef_;
  mediaEngine* engine_;
  mediaKind kind_;
  std::string trackId_, streamId_;
  std::vector<trackBinding*> bindings_;
  std::vector<storedPacket> ring_;
  uint64_t writes_ = 0;
  sequenceUnwrapper unwrap_;
  int64_t highestSeq_ = 0;
};

}  // namespace pelmar::media
