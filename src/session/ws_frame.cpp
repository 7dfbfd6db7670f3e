#include "session/ws_frame.h"

#include <openssl/sha.h>

#include <algorithm>

#include "util/base64.h"
#include "util/text.h"

namespace pelmar::session::ws {
namespace {

bool isControl(opcode op) { return (static_cast<uint8_t>(op) & 0x8) != 0; }

bool knownOpcode(uint8_t op) { return op <= 0x2 || (op >= 0x8 && op <= 0xA); }

// Status codes a peer may send (RFC 6455 §7.4.1, §7.4.2): the defined ones
// except those reserved for local use, the registered 1012–1014, and the
// ranges for libraries (3000–3999) and applications (4000–4999).
bool validReceivedCode(uint16_t c) {
  if (c >= 3000 && c <= 4999) return true;
  if (c < 1000 || c > 1014) return false;
  return c != 1004 && c != 1005 && c != 1006;
}

}  // namespace

//  0                   1                   2                   3
//  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
// +-+-+-+-+-------+-+-------------+-------------------------------+
// |F|R|R|R| opcode|M| Payload len |    Extended payload length    |
// |I|S|S|S|  (4)  |A|     (7)     |             (16/64)           |
// |N|V|V|V|       |S|             |   (if payload len==126/127)   |
// | |1|2|3|       |K|             |                               |
// +-+-+-+-+-------+-+-------------+ - - - - - - - - - - - - - - - +
// |     Extended payload length continued, if payload len == 127  |
// + - - - - - - - - - - - - - - - +-------------------------------+
// |                               |Masking-key, if MASK set to 1  |
// +-------------------------------+-------------------------------+
// | Masking-key (continued)       |          Payload Data         |
// +-------------------------------- - - - - - - - - - - - - - - - +
void frameParser::feed(std::span<const uint8_t> data, std::vector<event>& out) {
  size_t i = 0;
  const size_t n = data.size();
  while (i < n && !finished_) {
    if (!inPayload_) {
      while (headerHave_ < headerNeed_ && i < n) header_[headerHave_++] = data[i++];
      if (headerHave_ < headerNeed_) return;
      if (!headerDone(out)) continue;  // needs more header bytes, or failed
      if (payloadLeft_ == 0) {
        payloadDone(out);
        continue;
      }
    }
    size_t take = size_t(std::min<uint64_t>(payloadLeft_, n - i));
    std::string& dst = isControl(op_) ? control_ : message_;
    size_t at = dst.size();
    dst.resize(at + take);
    // RFC 6455 §5.3: octet i of the payload is XORed with octet i mod 4 of the key.
    for (size_t k = 0; k < take; ++k) dst[at + k] = char(data[i + k] ^ mask_[(payloadDone_ + k) & 3]);
    i += take;
    payloadDone_ += take;
    payloadLeft_ -= take;
    if (payloadLeft_ == 0) payloadDone(out);
  }
}

// Called whenever headerNeed_ bytes are in; true once the whole header is
// read and checked.
bool frameParser::headerDone(std::vector<event>& out) {
  if (headerNeed_ == 2) {
    uint8_t b0 = header_[0], b1 = header_[1];
    uint8_t op = b0 & 0x0F;
    // No extension is negotiated, so the reserved bits must be clear (§5.2).
    if ((b0 & 0x70) != 0 || !knownOpcode(op)) return fail(closeProtocolError, out), false;
    // Every client frame is masked (§5.1).
    if ((b1 & 0x80) == 0) return fail(closeProtocolError, out), false;
    fin_ = (b0 & 0x80) != 0;
    op_ = static_cast<opcode>(op);
    uint8_t len7 = b1 & 0x7F;
    if (isControl(op_)) {
      // Control frames are never fragmented and carry at most 125 bytes (§5.5).
      if (!fin_ || len7 > 125) return fail(closeProtocolError, out), false;
    } else if ((op_ == opcode::continuation) != inMessage_) {
      // A continuation needs a message to continue; a new message needs the
      // previous one finished (§5.4).
      return fail(closeProtocolError, out), false;
    }
    headerNeed_ = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
    return false;
  }

  uint8_t len7 = header_[1] & 0x7F;
  uint64_t length = len7;
  size_t at = 2;
  if (len7 == 126) {
    length = (uint64_t(header_[2]) << 8) | header_[3];
    at = 4;
  } else if (len7 == 127) {
    length = 0;
    for (size_t k = 0; k < 8; ++k) length = (length << 8) | header_[2 + k];
    if (length >> 63) return fail(closeProtocolError, out), false;  // the top bit must be 0 (§5.2)
    at = 10;
  }
  std::copy_n(header_ + at, 4, mask_);
  if (!isControl(op_)) {
    if (length > maxMessage_ || message_.size() + length > maxMessage_) return fail(closeTooBig, out), false;
    if (op_ != opcode::continuation) {
      inMessage_ = true;
      message_.clear();
    }
    message_.reserve(message_.size() + size_t(length));
  } else {
    control_.clear();
  }
  payloadLeft_ = length;
  payloadDone_ = 0;
  inPayload_ = true;
  return true;
}

void frameParser::payloadDone(std::vector<event>& out) {
  inPayload_ = false;
  headerHave_ = 0;
  headerNeed_ = 2;
  switch (op_) {
    case opcode::ping: out.push_back({event::kind::ping, std::move(control_), 0}); break;
    case opcode::pong: out.push_back({event::kind::pong, std::move(control_), 0}); break;
    case opcode::close: {
      // A close body is empty or a status code followed by a UTF-8 reason (§5.5.1).
      if (control_.empty()) {
        out.push_back({event::kind::close, {}, closeNoStatus});
      } else if (control_.size() == 1) {
        return fail(closeProtocolError, out);
      } else {
        uint16_t code = uint16_t((uint8_t(control_[0]) << 8) | uint8_t(control_[1]));
        if (!validReceivedCode(code)) return fail(closeProtocolError, out);
        std::string reason = control_.substr(2);
        if (!isValidUTF8(reason)) return fail(closeInvalidData, out);
        out.push_back({event::kind::close, std::move(reason), code});
      }
      finished_ = true;
      break;
    }
    default:
      if (fin_) {
        inMessage_ = false;
        out.push_back({event::kind::message, std::move(message_), 0});
        message_.clear();
      }
      break;
  }
  control_.clear();
}

void frameParser::fail(uint16_t code, std::vector<event>& out) {
  out.push_back({event::kind::error, {}, code});
  finished_ = true;
}

void appendFrameHeader(std::string& out, opcode op, size_t payloadLength) {
  out.push_back(char(0x80 | static_cast<uint8_t>(op)));
  if (payloadLength < 126) {
    out.push_back(char(payloadLength));
  } else if (payloadLength <= 0xFFFF) {
    out.push_back(char(126));
    out.push_back(char(payloadLength >> 8));
    out.push_back(char(payloadLength & 0xFF));
  } else {
    out.push_back(char(127));
    for (int shift = 56; shift >= 0; shift -= 8) out.push_back(char((uint64_t(payloadLength) >> shift) & 0xFF));
  }
}

std::string frame(opcode op, std::string_view payload) {
  std::string out;
  out.reserve(payload.size() + 10);
  appendFrameHeader(out, op, payload.size());
  out.append(payload);
  return out;
}

std::string closeFrame(uint16_t code, std::string_view reason) {
  // 125 bytes of control payload, two of them the code; never split a character.
  size_t cut = std::min<size_t>(reason.size(), 123);
  while (cut < reason.size() && cut > 0 && (uint8_t(reason[cut]) & 0xC0) == 0x80) --cut;
  std::string body;
  body.push_back(char(code >> 8));
  body.push_back(char(code & 0xFF));
  body.append(reason.substr(0, cut));
  return frame(opcode::close, body);
}

std::string acceptKey(std::string_view clientKey) {
  static constexpr std::string_view guid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  std::string text(clientKey);
  text.append(guid);
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
  return base64Encode(digest, sizeof digest);
}

bool validClientKey(std::string_view clientKey) {
  auto raw = base64Decode(clientKey);
  return raw && raw->size() == 16;
}

}  // namespace pelmar::session::ws
