#pragma once
// The server side of WebSocket framing (RFC 6455), without any I/O: a push
// parser for client frames and the encoders of server frames. The
// connection code feeds the parser whatever the socket returned; tests feed
// it byte arrays split at every offset.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelmar::session::ws {

// Opcodes (RFC 6455 §5.2).
enum class opcode : uint8_t {
  continuation = 0x0,
  text = 0x1,
  binary = 0x2,
  close = 0x8,
  ping = 0x9,
  pong = 0xA,
};

// Close status codes (RFC 6455 §7.4.1).
inline constexpr uint16_t closeNormal = 1000;
inline constexpr uint16_t closeProtocolError = 1002;
inline constexpr uint16_t closeNoStatus = 1005;  // never sent: a close frame without a body
inline constexpr uint16_t closeInvalidData = 1007;
inline constexpr uint16_t closePolicy = 1008;
inline constexpr uint16_t closeTooBig = 1009;

// What one client frame (or a whole fragmented message) amounts to.
struct event {
  enum class kind : uint8_t {
    message,  // a complete text or binary message; `payload` holds it
    ping,     // `payload`: what the pong must echo
    pong,
    close,    // `code` (1005 when the frame had no body), `payload`: the reason
    error,    // the client broke the protocol; close with `code`
  };
  kind what = kind::message;
  std::string payload;
  uint16_t code = 0;
};

// Incremental parser of client frames (RFC 6455 §5): checks masking, reserved
// bits, opcodes, control-frame rules and fragmentation, unmasks payloads and
// joins fragments. A message longer than `maxMessage` is an error with
// status 1009, detected from the frame headers before its payload arrives.
// After an error or a close nothing more is parsed.
class frameParser {
 public:
  explicit frameParser(size_t maxMessage) : maxMessage_(maxMessage) {}

  // Consumes every byte of `data`, appending the events it completes.
  void feed(std::span<const uint8_t> data, std::vector<event>& out);
  // Whether the parser has stopped (after an error or a close frame).
  bool finished() const { return finished_; }

 private:
  bool headerDone(std::vector<event>& out);
  void payloadDone(std::vector<event>& out);
  void fail(uint16_t code, std::vector<event>& out);

  size_t maxMessage_;
  bool finished_ = false;

  // The frame being read.
  uint8_t header_[14] = {};
  size_t headerHave_ = 0;
  size_t headerNeed_ = 2;
  bool inPayload_ = false;
  bool fin_ = false;
  opcode op_ = opcode::continuation;
  uint8_t mask_[4] = {};
  uint64_t payloadLeft_ = 0;
  uint64_t payloadDone_ = 0;  // bytes of this frame unmasked so far (mask phase)

  // The message being joined, and the control frame being read.
  bool inMessage_ = false;
  std::string message_;
  std::string control_;
};

// Appends one unmasked server frame with FIN set (RFC 6455 §5.2): the 2 to
// 10 header bytes, then the payload.
void appendFrameHeader(std::string& out, opcode op, size_t payloadLength);
std::string frame(opcode op, std::string_view payload);
// A close frame: the status code in network order, then the reason
// (RFC 6455 §5.5.1). The reason is cut to fit a control frame.
std::string closeFrame(uint16_t code, std::string_view reason);

// Sec-WebSocket-Accept for a client's Sec-WebSocket-Key (RFC 6455 §4.2.2).
std::string acceptKey(std::string_view clientKey);
// Whether a Sec-WebSocket-Key is the base64 of 16 bytes (RFC 6455 §4.1).
bool validClientKey(std::string_view clientKey);

}  // namespace pelmar::session::ws
