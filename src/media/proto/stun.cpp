#include "media/proto/stun.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "media/proto/byte_order.h"

namespace pelmar::media {
namespace {

constexpr size_t integritySize = 20;  // HMAC-SHA1
constexpr size_t maxUsername = 512;   // RFC 8489 §14.3: fewer than 513 bytes
constexpr size_t maxReason = 763;     // RFC 8489 §14.8

// RFC 8489 §5: the class bits C1 and C0 sit at 8 and 4 of the 14-bit type,
// the method bits around them.
uint16_t encodeType(StunClass c, uint16_t method) {
  auto cls = static_cast<uint16_t>(c);
  return static_cast<uint16_t>((method & 0x000F) | (method & 0x0070) << 1 | (method & 0x0F80) << 2 |
                               (cls & 1) << 4 | (cls & 2) << 7);
}

const std::array<uint32_t, 256>& crcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  return table;
}

// HMAC-SHA1 over the message up to (not including) the MESSAGE-INTEGRITY
// attribute at `miOffset`, with the header length counting up to the end of
// that attribute (RFC 8489 §14.5).
std::array<uint8_t, integritySize> integrityOver(std::span<const uint8_t> msg, size_t miOffset,
                                                 std::string_view key) {
  std::vector<uint8_t> buf(msg.begin(), msg.begin() + static_cast<std::ptrdiff_t>(miOffset));
  store16(buf.data() + 2, static_cast<uint16_t>(miOffset + 4 + integritySize - stunHeaderSize));
  std::array<uint8_t, integritySize> mac{};
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), buf.data(), buf.size(), mac.data(), &len);
  return mac;
}

bool headerValid(std::span<const uint8_t> d) {
  return d.size() >= stunHeaderSize && (d[0] & 0xC0) == 0 && load32(d.data() + 4) == stunMagicCookie &&
         (load16(d.data() + 2) & 3) == 0 && stunHeaderSize + load16(d.data() + 2) == d.size();
}

// Size checks of the attributes this code understands.
bool attributeValid(uint16_t type, std::span<const uint8_t> v) {
  switch (type) {
    case stunAttr::username: return v.size() <= maxUsername;
    case stunAttr::priority: return v.size() == 4;
    case stunAttr::useCandidate: return v.empty();
    case stunAttr::iceControlled:
    case stunAttr::iceControlling: return v.size() == 8;
    case stunAttr::xorMappedAddress:
    case stunAttr::mappedAddress:
      return (v.size() == 8 && v[1] == 1) || (v.size() == 20 && v[1] == 2);
    case stunAttr::errorCode:
      return v.size() >= 4 && v.size() <= 4 + maxReason && (v[2] & 7) >= 3 && (v[2] & 7) <= 6 && v[3] < 100;
    case stunAttr::unknownAttributes: return v.size() % 2 == 0;
    default: return true;
  }
}

size_t paddedLen(size_t n) { return (n + 3) & ~size_t{3}; }

void putAttribute(std::vector<uint8_t>& out, uint16_t type, std::span<const uint8_t> value) {
  put16(out, type);
  put16(out, static_cast<uint16_t>(value.size()));
  out.insert(out.end(), value.begin(), value.end());
  out.resize(out.size() + paddedLen(value.size()) - value.size(), 0);
}

std::optional<uint64_t> read64(const StunAttribute* a) {
  if (!a) return std::nullopt;
  return load64(a->value.data());
}

StunMessage responseTo(const StunMessage& request, StunClass cls) {
  StunMessage r;
  r.messageClass = cls;
  r.method = request.method;
  r.transactionId = request.transactionId;
  return r;
}

}  // namespace

bool isStun(std::span<const uint8_t> data) { return data.size() >= stunHeaderSize && data[0] < 4 && headerValid(data); }

uint32_t stunFingerprint(std::span<const uint8_t> bytes) {
  const auto& t = crcTable();
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : bytes) c = t[(c ^ b) & 0xFF] ^ (c >> 8);
  return ~c ^ 0x5354554Eu;
}

/*
 RFC 8489 §5, the header:
  0                   1                   2                   3
  0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0 1
 +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 |0 0|     STUN Message Type     |         Message Length        |
 +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 |                         Magic Cookie                          |
 +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 |                     Transaction ID (96 bits)                  |
 +-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+-+
 then attributes, §14: Type (16) | Length (16) | Value, padded to 4 bytes.
*/
std::optional<StunMessage> StunMessage::parse(std::span<const uint8_t> data) {
  if (!headerValid(data)) return std::nullopt;
  StunMessage m;
  uint16_t type = load16(data.data());
  m.method = static_cast<uint16_t>((type & 0x000F) | (type & 0x00E0) >> 1 | (type & 0x3E00) >> 2);
  m.messageClass = static_cast<StunClass>(((type >> 4) & 1) | ((type >> 7) & 2));
  std::copy_n(data.begin() + 8, 12, m.transactionId.begin());

  size_t pos = stunHeaderSize;
  while (pos < data.size()) {
    if (data.size() - pos < 4) return std::nullopt;
    uint16_t at = load16(data.data() + pos);
    size_t len = load16(data.data() + pos + 2);
    size_t start = pos + 4;
    if (data.size() - start < paddedLen(len)) return std::nullopt;
    auto value = data.subspan(start, len);
    size_t next = start + paddedLen(len);
    if (m.hadFingerprint) return std::nullopt;  // FINGERPRINT must be last
    if (at == stunAttr::fingerprint) {
      if (len != 4 || load32(value.data()) != stunFingerprint(data.first(pos))) return std::nullopt;
      m.hadFingerprint = true;
    } else if (at == stunAttr::messageIntegrity) {
      if (m.hadIntegrity) {
        // ignored like everything else after the first one
      } else if (len != integritySize) {
        return std::nullopt;
      } else {
        m.hadIntegrity = true;
      }
    } else if (!m.hadIntegrity) {
      if (!attributeValid(at, value)) return std::nullopt;
      m.attributes.push_back({at, std::vector<uint8_t>(value.begin(), value.end())});
    }
    pos = next;
  }
  return m;
}

std::vector<uint8_t> StunMessage::serialize(std::string_view integrityKey, bool fingerprint) const {
  std::vector<uint8_t> out;
  out.reserve(stunHeaderSize + 64);
  put16(out, encodeType(messageClass, method));
  put16(out, 0);  // the length, set below
  put32(out, stunMagicCookie);
  out.insert(out.end(), transactionId.begin(), transactionId.end());
  for (const auto& a : attributes) putAttribute(out, a.type, a.value);
  if (!integrityKey.empty()) {
    size_t at = out.size();
    auto mac = integrityOver(out, at, integrityKey);
    putAttribute(out, stunAttr::messageIntegrity, mac);
  }
  if (fingerprint) {
    // The length counts the FINGERPRINT attribute before the CRC is taken.
    store16(out.data() + 2, static_cast<uint16_t>(out.size() + 8 - stunHeaderSize));
    uint8_t v[4];
    store32(v, stunFingerprint(out));
    putAttribute(out, stunAttr::fingerprint, v);
  }
  store16(out.data() + 2, static_cast<uint16_t>(out.size() - stunHeaderSize));
  return out;
}

bool stunIntegrityValid(std::span<const uint8_t> packet, std::string_view key) {
  if (!headerValid(packet)) return false;
  size_t pos = stunHeaderSize;
  while (packet.size() - pos >= 4) {
    uint16_t at = load16(packet.data() + pos);
    size_t len = load16(packet.data() + pos + 2);
    if (packet.size() - pos - 4 < paddedLen(len)) return false;
    if (at == stunAttr::messageIntegrity) {
      if (len != integritySize) return false;
      auto want = integrityOver(packet, pos, key);
      return CRYPTO_memcmp(want.data(), packet.data() + pos + 4, integritySize) == 0;
    }
    pos += 4 + paddedLen(len);
  }
  return false;
}

const StunAttribute* StunMessage::find(uint16_t type) const {
  for (const auto& a : attributes)
    if (a.type == type) return &a;
  return nullptr;
}

std::optional<std::string_view> StunMessage::username() const {
  const auto* a = find(stunAttr::username);
  if (!a) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(a->value.data()), a->value.size());
}

std::optional<std::string_view> StunMessage::software() const {
  const auto* a = find(stunAttr::software);
  if (!a) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(a->value.data()), a->value.size());
}

std::optional<uint32_t> StunMessage::priority() const {
  const auto* a = find(stunAttr::priority);
  if (!a) return std::nullopt;
  return load32(a->value.data());
}

bool StunMessage::useCandidate() const { return find(stunAttr::useCandidate) != nullptr; }
std::optional<uint64_t> StunMessage::iceControlling() const { return read64(find(stunAttr::iceControlling)); }
std::optional<uint64_t> StunMessage::iceControlled() const { return read64(find(stunAttr::iceControlled)); }

/*
 RFC 8489 §14.2, XOR-MAPPED-ADDRESS:
 |0 0 0 0 0 0 0 0|    Family     |         X-Port                |
 |                X-Address (Variable)
 X-Port is the port xor the top 16 bits of the magic cookie; an IPv4
 address is xored with the cookie, an IPv6 one with the cookie followed by
 the transaction ID.
*/
std::optional<TransportAddress> StunMessage::xorMappedAddress() const {
  const auto* a = find(stunAttr::xorMappedAddress);
  if (!a) return std::nullopt;
  TransportAddress r;
  r.ipv6 = a->value[1] == 2;
  r.port = static_cast<uint16_t>(load16(a->value.data() + 2) ^ (stunMagicCookie >> 16));
  uint8_t mask[16];
  store32(mask, stunMagicCookie);
  std::copy(transactionId.begin(), transactionId.end(), mask + 4);
  size_t n = r.ipv6 ? 16 : 4;
  for (size_t i = 0; i < n; ++i) r.ip[i] = a->value[4 + i] ^ mask[i];
  return r;
}

void StunMessage::addXorMappedAddress(const TransportAddress& addr) {
  std::vector<uint8_t> v(addr.ipv6 ? 20 : 8, 0);
  v[1] = addr.ipv6 ? 2 : 1;
  store16(v.data() + 2, static_cast<uint16_t>(addr.port ^ (stunMagicCookie >> 16)));
  uint8_t mask[16];
  store32(mask, stunMagicCookie);
  std::copy(transactionId.begin(), transactionId.end(), mask + 4);
  for (size_t i = 0; i + 4 < v.size(); ++i) v[4 + i] = addr.ip[i] ^ mask[i];
  attributes.push_back({stunAttr::xorMappedAddress, std::move(v)});
}

/*
 RFC 8489 §14.8, ERROR-CODE:
 |           Reserved, should be 0         |Class|     Number    |
 |      Reason Phrase (variable)                                ..
*/
std::optional<StunErrorCode> StunMessage::errorCode() const {
  const auto* a = find(stunAttr::errorCode);
  if (!a) return std::nullopt;
  StunErrorCode e;
  e.code = (a->value[2] & 7) * 100 + a->value[3];
  e.reason.assign(a->value.begin() + 4, a->value.end());
  return e;
}

void StunMessage::addErrorCode(int code, std::string_view reason) {
  reason = reason.substr(0, maxReason);
  std::vector<uint8_t> v{0, 0, static_cast<uint8_t>(code / 100 & 7), static_cast<uint8_t>(code % 100)};
  v.insert(v.end(), reason.begin(), reason.end());
  attributes.push_back({stunAttr::errorCode, std::move(v)});
}

std::vector<uint16_t> StunMessage::unknownRequired() const {
  static constexpr uint16_t known[] = {stunAttr::mappedAddress, stunAttr::username, stunAttr::errorCode,
                                       stunAttr::unknownAttributes, stunAttr::xorMappedAddress,
                                       stunAttr::priority, stunAttr::useCandidate};
  std::vector<uint16_t> out;
  for (const auto& a : attributes)
    if (a.type < 0x8000 && std::find(std::begin(known), std::end(known), a.type) == std::end(known) &&
        std::find(out.begin(), out.end(), a.type) == out.end())
      out.push_back(a.type);
  return out;
}

void StunMessage::addUsername(std::string_view name) {
  name = name.substr(0, maxUsername);
  attributes.push_back({stunAttr::username, std::vector<uint8_t>(name.begin(), name.end())});
}

void StunMessage::addSoftware(std::string_view text) {
  text = text.substr(0, maxReason);
  attributes.push_back({stunAttr::software, std::vector<uint8_t>(text.begin(), text.end())});
}

void StunMessage::addPriority(uint32_t p) {
  std::vector<uint8_t> v(4);
  store32(v.data(), p);
  attributes.push_back({stunAttr::priority, std::move(v)});
}

void StunMessage::addUseCandidate() { attributes.push_back({stunAttr::useCandidate, {}}); }

void StunMessage::addIceControlling(uint64_t tieBreaker) {
  std::vector<uint8_t> v(8);
  store64(v.data(), tieBreaker);
  attributes.push_back({stunAttr::iceControlling, std::move(v)});
}

void StunMessage::addIceControlled(uint64_t tieBreaker) {
  std::vector<uint8_t> v(8);
  store64(v.data(), tieBreaker);
  attributes.push_back({stunAttr::iceControlled, std::move(v)});
}

void StunMessage::addUnknownAttributes(const std::vector<uint16_t>& types) {
  std::vector<uint8_t> v;
  for (uint16_t t : types) put16(v, t);
  attributes.push_back({stunAttr::unknownAttributes, std::move(v)});
}

std::vector<uint8_t> stunBindingSuccess(const StunMessage& request, const TransportAddress& mapped,
                                        std::string_view key) {
  StunMessage r = responseTo(request, StunClass::success);
  r.addXorMappedAddress(mapped);
  return r.serialize(key, true);
}

std::vector<uint8_t> stunBindingError(const StunMessage& request, int code, std::string_view reason,
                                      std::string_view key) {
  StunMessage r = responseTo(request, StunClass::error);
  r.addErrorCode(code, reason);
  if (code == 420) r.addUnknownAttributes(request.unknownRequired());
  return r.serialize(key, true);
}

}  // namespace pelmar::media
