#include "media/engine/rtp_streams.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace pelmar::media {

uint64_t ntpNow() {
  // RFC 5905 §6: the NTP era starts 2208988800 s before the Unix epoch.
  constexpr uint64_t unixToNtp = 2208988800ULL;
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  uint64_t seconds = static_cast<uint64_t>(us / 1'000'000) + unixToNtp;
  uint64_t fraction = (static_cast<uint64_t>(us % 1'000'000) << 32) / 1'000'000;
  return seconds << 32 | fraction;
}

// ---- receiveStats (RFC 3550 appendix A.1, A.3, A.8) ----

void receiveStats::onPacket(uint16_t seq, uint32_t timestamp, int64_t arrivalUs) {
  if (!started_) {
    started_ = true;
    baseSeq_ = maxSeq_ = seq;
  } else {
    auto delta = static_cast<uint16_t>(seq - static_cast<uint16_t>(maxSeq_));
    if (delta != 0 && delta < 0x8000) {
      uint32_t cycles = maxSeq_ & 0xFFFF0000u;
      if (seq < static_cast<uint16_t>(maxSeq_)) cycles += 0x10000;  // wrapped
      maxSeq_ = cycles | seq;
    }
  }
  ++received_;
  // Interarrival jitter in timestamp units.
  int64_t arrival = arrivalUs * static_cast<int64_t>(clockRate_) / 1'000'000;
  int64_t transit = arrival - static_cast<int64_t>(timestamp);
  if (haveTransit_) {
    double d = std::fabs(static_cast<double>(transit - lastTransit_));
    jitter_ += (d - jitter_) / 16.0;
  }
  haveTransit_ = true;
  lastTransit_ = transit;
}

void receiveStats::onSenderReport(uint64_t ntpTime, int64_t arrivalUs) {
  lastSr_ = ntpMiddle(ntpTime);
  lastSrArrivalUs_ = arrivalUs;
  haveSr_ = true;
}

RtcpReportBlock receiveStats::reportBlock(uint32_t ssrc, int64_t nowUs) {
  RtcpReportBlock b;
  b.ssrc = ssrc;
  uint64_t expected = uint64_t{maxSeq_} - baseSeq_ + 1;
  int64_t lost = static_cast<int64_t>(expected) - static_cast<int64_t>(received_);
  b.cumulativeLost = static_cast<int32_t>(std::clamp<int64_t>(lost, -0x800000, 0x7FFFFF));
  int64_t expectedInterval = static_cast<int64_t>(expected - expectedPrior_);
  int64_t receivedInterval = static_cast<int64_t>(received_ - receivedPrior_);
  int64_t lostInterval = expectedInterval - receivedInterval;
  expectedPrior_ = expected;
  receivedPrior_ = received_;
  b.fractionLost = expectedInterval <= 0 || lostInterval <= 0
                       ? 0
                       : static_cast<uint8_t>(std::min<int64_t>(255, (lostInterval << 8) / expectedInterval));
  b.highestSequence = maxSeq_;
  b.jitter = static_cast<uint32_t>(jitter_);
  if (haveSr_) {
    b.lastSenderReport = lastSr_;
    // In units of 1/65536 s.
    b.delaySinceLastSenderReport = static_cast<uint32_t>((nowUs - lastSrArrivalUs_) * 65536 / 1'000'000);
  }
  return b;
}

// ---- nackGenerator ----

void nackGenerator::onPacket(uint16_t seq) {
  int64_t s = unwrap_.unwrap(seq);
  if (!started_) {
    started_ = true;
    highest_ = s;
    return;
  }
  if (s > highest_) {
    if (s - highest_ - 1 > static_cast<int64_t>(maxMissing)) {
      missing_.clear();  // a jump, not a loss
    } else {
      for (int64_t k = highest_ + 1; k < s; ++k) missing_.push_back({k});
      if (missing_.size() > maxMissing)
        missing_.erase(missing_.begin(), missing_.begin() + static_cast<long>(missing_.size() - maxMissing));
    }
    highest_ = s;
    return;
  }
  auto it = std::lower_bound(missing_.begin(), missing_.end(), s,
                             [](const entry& e, int64_t v) { return e.seq < v; });
  if (it != missing_.end() && it->seq == s) missing_.erase(it);
}

std::vector<uint16_t> nackGenerator::due(int64_t nowUs) {
  std::vector<uint16_t> out;
  for (auto& e : missing_) {
    if (e.tries >= maxTries || (e.tries > 0 && nowUs - e.lastUs < retryUs)) continue;
    ++e.tries;
    e.lastUs = nowUs;
    out.push_back(static_cast<uint16_t>(e.seq));
  }
  std::erase_if(missing_, [&](const entry& e) { return e.tries >= maxTries && nowUs - e.lastUs >= retryUs; });
  return out;
}

// ---- twccRecorder ----

void twccRecorder::onPacket(uint16_t sequence, int64_t arrivalUs) {
  if (arrivals_.size() >= maxPending) return;
  arrivals_.emplace_back(unwrap_.unwrap(sequence), arrivalUs);
}

std::vector<RtcpTransportFeedback> twccRecorder::take(uint32_t senderSsrc, uint32_t mediaSsrc) {
  std::vector<RtcpTransportFeedback> out;
  std::sort(arrivals_.begin(), arrivals_.end());
  std::optional<TwccFeedbackBuilder> builder;
  int64_t last = 0;
  for (const auto& [seq, at] : arrivals_) {
    if ((nextExpected_ && seq < *nextExpected_) || (builder && seq == last)) continue;  // late, or a duplicate
    if (!builder || !builder->add(static_cast<uint16_t>(seq), at)) {
      if (builder) out.push_back(builder->feedback());
      builder.emplace(senderSsrc, mediaSsrc, feedbackCount_++);
      builder->add(static_cast<uint16_t>(seq), at);
    }
    last = seq;
  }
  if (builder) {
    out.push_back(builder->feedback());
    nextExpected_ = last + 1;
  }
  arrivals_.clear();
  return out;
}

}  // namespace pelmar::media
