#pragma once
// Packets over a TCP stream (RFC 4571 §2, as ICE-TCP uses it, RFC 6544
// §3.1): each one is a 2-byte big-endian length, then that many bytes. The
// reader is pure: it is fed whatever a read returned and hands out whole
// packets, however the stream was cut. No sockets, no logging.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace pelmar::media {

class streamDeframer {
 public:
  // Frames longer than `maxFrame` (and empty ones) are errors: nothing this
  // side takes in is that large, and a peer must not make it buffer more.
  explicit streamDeframer(size_t maxFrame);

  // Feeds the bytes of one read and calls fn(std::span<uint8_t>) for each
  // complete frame, in order; a frame may be changed in place. A frame held
  // whole in `in` is handed out in place, without a copy. Returns false, and
  // refuses everything afterwards, once the stream is broken: an empty or
  // oversized frame, or a first frame that is not a STUN message (a stream
  // starts with the peer's connectivity check, RFC 6544 §7.2).
  template <class Fn>
  bool feed(std::span<uint8_t> in, Fn&& fn) {
    while (!broken_ && !in.empty()) {
      if (headerHave_ < 2) {
        header_[headerHave_++] = in[0];
        in = in.subspan(1);
        if (headerHave_ < 2) continue;
        need_ = size_t{header_[0]} << 8 | header_[1];
        have_ = 0;
        if (need_ == 0 || need_ > maxFrame_) return fail();
        if (in.size() >= need_) {
          if (!deliver(in.first(need_), fn)) return false;
          in = in.subspan(need_);
        }
        continue;
      }
      size_t take = std::min(need_ - have_, in.size());
      std::copy(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take), held_.begin() + static_cast<std::ptrdiff_t>(have_));
      have_ += take;
      in = in.subspan(take);
      if (have_ == need_ && !deliver(std::span<uint8_t>(held_.data(), need_), fn)) return false;
    }
    return !broken_;
  }

  bool broken() const { return broken_; }
  // Frames handed out so far.
  uint64_t frames() const { return frames_; }

 private:
  template <class Fn>
  bool deliver(std::span<uint8_t> frame, Fn& fn) {
    headerHave_ = 0;
    if (frames_ == 0 && !firstFrameAcceptable(frame)) return fail();
    ++frames_;
    fn(frame);
    return true;
  }
  bool fail() {
    broken_ = true;
    return false;
  }
  static bool firstFrameAcceptable(std::span<const uint8_t> frame);

  size_t maxFrame_;
  std::vector<uint8_t> held_;  // a frame cut across reads
  uint8_t header_[2] = {0, 0};
  size_t headerHave_ = 0, need_ = 0, have_ = 0;
  uint64_t frames_ = 0;
  bool broken_ = false;
};

// Appends `packet` to `out` with its 2-byte length in front; false (and
// nothing appended) when it does not fit in a frame.
bool appendFrame(std::vector<uint8_t>& out, std::span<const uint8_t> packet);

}  // namespace pelmar::media
