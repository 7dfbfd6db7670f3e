#pragma once
// Per-stream bookkeeping of the engine's RTP interceptors: reception
// statistics for receiver reports (RFC 3550 §6.4, appendix A), the NACK
// generator of received streams (RFC 4585 §6.2.1), transport-wide arrival
// records for congestion-control feedback, and the counters of sender
// reports. Pure logic with the time passed in. Internal to the engine.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "media/proto/rtcp.h"

namespace pelmar::media {

// NTP time (RFC 5905 §6: seconds since 1900 in the high 32 bits) of the
// system clock now.
uint64_t ntpNow();
// The middle 32 bits, as LSR carries them (RFC 3550 §6.4.1).
inline uint32_t ntpMiddle(uint64_t ntp) { return static_cast<uint32_t>(ntp >> 16); }

// Extends 16-bit sequence numbers to 64 bits across wraps.
class sequenceUnwrapper {
 public:
  int64_t unwrap(uint16_t seq) {
    if (!started_) {
      started_ = true;
      last_ = seq;
      return last_;
    }
    last_ += static_cast<int16_t>(static_cast<uint16_t>(seq - static_cast<uint16_t>(last_)));
    return last_;
  }

 private:
  bool started_ = false;
  int64_t last_ = 0;
};

// What a receiver report says about one received stream.
class receiveStats {
 public:
  explicit receiveStats(uint32_t clockRate) : clockRate_(clockRate) {}
  // Every packet that authenticated, in arrival order; `arrivalUs` on any
  // monotonic microsecond scale.
  void onPacket(uint16_t seq, uint32_t timestamp, int64_t arrivalUs);
  void onSenderReport(uint64_t ntpTime, int64_t arrivalUs);
  // The report block for now; moves the "since the last report" counters on.
  RtcpReportBlock reportBlock(uint32_t ssrc, int64_t nowUs);
  uint64_t packets() const { return received_; }
  bool started() const { return started_; }

 private:
  uint32_t clockRate_;
  bool started_ = false;
  uint32_t baseSeq_ = 0;
  uint32_t maxSeq_ = 0;   // the highest extended sequence number (cycles in the high bits)
  uint64_t received_ = 0;
  uint64_t expectedPrior_ = 0, receivedPrior_ = 0;
  double jitter_ = 0;
  bool haveTransit_ = false;
  int64_t lastTransit_ = 0;
  uint32_t lastSr_ = 0;        // middle 32 bits of the last SR's NTP time
  int64_t lastSrArrivalUs_ = 0;
  bool haveSr_ = false;
};

// Remembers the sequence numbers missing from a received stream and says
// which to ask for again, each at most `maxTries` times, `retryUs` apart.
class nackGenerator {
 public:
  static constexpr size_t maxMissing = 256;  // a larger gap is a new stream, not a loss
  static constexpr int maxTries = 10;
  static constexpr int64_t retryUs = 100'000;

  void onPacket(uint16_t seq);
  // The sequence numbers to ask for now, oldest first.
  std::vector<uint16_t> due(int64_t nowUs);
  bool pending() const { return !missing_.empty(); }

 private:
  struct entry {
    int64_t seq;
    int tries = 0;
    int64_t lastUs = 0;
  };
  sequenceUnwrapper unwrap_;
  bool started_ = false;
  int64_t highest_ = 0;
  std::vector<entry> missing_;  // ascending
};

// Transport-wide sequence numbers and arrival times of received packets,
// turned into feedback packets on demand.
class twccRecorder {
 public:
  static constexpr size_t maxPending = 4096;
  void onPacket(uint16_t sequence, int64_t arrivalUs);
  // Feedback for everything recorded since the last call, in as many packets
  // as it takes; packets older than what was already reported are left out.
  std::vector<RtcpTransportFeedback> take(uint32_t senderSsrc, uint32_t mediaSsrc);
  bool pending() const { return !arrivals_.empty(); }

 private:
  sequenceUnwrapper unwrap_;
  std::vector<std::pair<int64_t, int64_t>> arrivals_;  // unwrapped sequence, arrival
  std::optional<int64_t> nextExpected_;                // first sequence not yet reported
  uint8_t feedbackCount_ = 0;
};

}  // namespace pelmar::media
