#pragma once
// STUN messages as ICE uses them (RFC 8489, formerly RFC 5389; ICE
// attributes from RFC 8445 §16): Binding requests, success and error
// responses, with MESSAGE-INTEGRITY over a short-term key and FINGERPRINT.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "media/proto/address.h"

namespace pelmar::media {

inline constexpr uint32_t stunMagicCookie = 0x2112A442;
inline constexpr size_t stunHeaderSize = 20;
inline constexpr uint16_t stunBindingMethod = 0x0001;

// Attribute types (RFC 8489 §18.3, RFC 8445 §16.1).
namespace stunAttr {
inline constexpr uint16_t mappedAddress = 0x0001;
inline constexpr uint16_t username = 0x0006;
inline constexpr uint16_t messageIntegrity = 0x0008;
inline constexpr uint16_t errorCode = 0x0009;
inline constexpr uint16_t unknownAttributes = 0x000A;
inline constexpr uint16_t xorMappedAddress = 0x0020;
inline constexpr uint16_t priority = 0x0024;
inline constexpr uint16_t useCandidate = 0x0025;
inline constexpr uint16_t software = 0x8022;
inline constexpr uint16_t fingerprint = 0x8028;
inline constexpr uint16_t iceControlled = 0x8029;
inline constexpr uint16_t iceControlling = 0x802A;
}  // namespace stunAttr

enum class StunClass : uint8_t { request = 0, indication = 1, success = 2, error = 3 };

using StunTransactionId = std::array<uint8_t, 12>;

struct StunAttribute {
  uint16_t type = 0;
  std::vector<uint8_t> value;  // without the padding
};

struct StunErrorCode {
  int code = 0;  // 300..699
  std::string reason;
};

// A cheap test for demultiplexing (RFC 7983): first byte 0..3, the magic
// cookie, a length that matches the datagram.
bool isStun(std::span<const uint8_t> data);

// A STUN message. Parsed messages keep their attributes in wire order except
// MESSAGE-INTEGRITY and FINGERPRINT, which serialize() adds itself.
struct StunMessage {
  StunClass messageClass = StunClass::request;
  uint16_t method = stunBindingMethod;
  StunTransactionId transactionId{};
  std::vector<StunAttribute> attributes;
  // What the parsed message carried (a FINGERPRINT that was present was also
  // correct: parse() refuses a wrong one). Check the integrity with
  // stunIntegrityValid() on the same bytes.
  bool hadIntegrity = false;
  bool hadFingerprint = false;

  // Nothing on anything that is not a well-formed STUN message: bad header,
  // attributes overrunning the length, a known attribute of the wrong size,
  // a wrong FINGERPRINT or attributes after it. Attributes that follow
  // MESSAGE-INTEGRITY other than FINGERPRINT are ignored (RFC 8489 §14.5).
  static std::optional<StunMessage> parse(std::span<const uint8_t> data);

  // The wire form: attributes in order, zero-padded; then MESSAGE-INTEGRITY
  // with `integrityKey` when it is not empty; then FINGERPRINT when asked.
  std::vector<uint8_t> serialize(std::string_view integrityKey = {}, bool fingerprint = false) const;

  const StunAttribute* find(uint16_t type) const;
  std::optional<std::string_view> username() const;
  std::optional<std::string_view> software() const;
  std::optional<uint32_t> priority() const;
  bool useCandidate() const;
  std::optional<uint64_t> iceControlling() const;
  std::optional<uint64_t> iceControlled() const;
  std::optional<TransportAddress> xorMappedAddress() const;
  std::optional<StunErrorCode> errorCode() const;
  // Comprehension-required types (below 0x8000) this code does not know; a
  // request carrying any is answered 420 with them (RFC 8489 §7.3.1).
  std::vector<uint16_t> unknownRequired() const;

  void addUsername(std::string_view name);
  void addSoftware(std::string_view text);
  void addPriority(uint32_t p);
  void addUseCandidate();
  void addIceControlling(uint64_t tieBreaker);
  void addIceControlled(uint64_t tieBreaker);
  void addXorMappedAddress(const TransportAddress& a);
  void addErrorCode(int code, std::string_view reason);
  void addUnknownAttributes(const std::vector<uint16_t>& types);
};

// Whether the message in `packet` carries a MESSAGE-INTEGRITY that is right
// for `key` (for ICE: the receiver's password, RFC 8445 §7.2.2).
bool stunIntegrityValid(std::span<const uint8_t> packet, std::string_view key);

// The FINGERPRINT value over `bytes`: CRC-32 xor 0x5354554e (RFC 8489 §14.7).
uint32_t stunFingerprint(std::span<const uint8_t> bytes);

// A Binding success response to `request` that tells the sender its address,
// with MESSAGE-INTEGRITY keyed with `key` and FINGERPRINT (RFC 8445 §7.3.1.1).
std::vector<uint8_t> stunBindingSuccess(const StunMessage& request, const TransportAddress& mapped,
                                        std::string_view key);

// An error response to `request`; with MESSAGE-INTEGRITY only when `key` is
// given (a 401 has no key to use), always with FINGERPRINT. A 420 lists the
// request's unknown comprehension-required attributes.
std::vector<uint8_t> stunBindingError(const StunMessage& request, int code, std::string_view reason,
                                      std::string_view key = {});

}  // namespace pelmar::media
