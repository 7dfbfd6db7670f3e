#include <gtest/gtest.h>

#include "media/proto/stun.h"
#include "patch.h"

using namespace pelmar::media;

namespace {

using test::Bytes;
const std::string rfcPassword = "VOkJxbRl1RmTxUk/WvJxBt";

// RFC 5769 §2.1, sample request.
const Bytes sampleRequest = {
    0x00, 0x01, 0x00, 0x58,  // Binding request, length 88
    0x21, 0x12, 0xa4, 0x42,  // magic cookie
    0xb7, 0xe7, 0xa7, 0x01,  // }
    0xbc, 0x34, 0xd6, 0x86,  // } transaction ID
    0xfa, 0x87, 0xdf, 0xae,  // }
    0x80, 0x22, 0x00, 0x10,  // SOFTWARE, 16 bytes
    0x53, 0x54, 0x55, 0x4e,  // }
    0x20, 0x74, 0x65, 0x73,  // } "STUN test client"
    0x74, 0x20, 0x63, 0x6c,  // }
    0x69, 0x65, 0x6e, 0x74,  // }
    0x00, 0x24, 0x00, 0x04,  // PRIORITY
    0x6e, 0x00, 0x01, 0xff,  // 0x6e0001ff
    0x80, 0x29, 0x00, 0x08,  // ICE-CONTROLLED
    0x93, 0x2f, 0xf9, 0xb1,  // } tie breaker
    0x51, 0x26, 0x3b, 0x36,  // }
    0x00, 0x06, 0x00, 0x09,  // USERNAME, 9 bytes
    0x65, 0x76, 0x74, 0x6a,  // }
    0x3a, 0x68, 0x36, 0x76,  // } "evtj:h6vY" and 3 bytes of padding
    0x59, 0x20, 0x20, 0x20,  // }
    0x00, 0x08, 0x00, 0x14,  // MESSAGE-INTEGRITY
    0x9a, 0xea, 0xa7, 0x0c,  // }
    0xbf, 0xd8, 0xcb, 0x56,  // }
    0x78, 0x1e, 0xf2, 0xb5,  // } HMAC-SHA1
    0xb2, 0xd3, 0xf2, 0x49,  // }
    0xc1, 0xb5, 0x71, 0xa2,  // }
    0x80, 0x28, 0x00, 0x04,  // FINGERPRINT
    0xe5, 0x7a, 0x3b, 0xcf,  // CRC-32 xor 0x5354554e
};

// RFC 5769 §2.2, sample IPv4 response: 192.0.2.1 port 32853.
const Bytes sampleIPv4Response = {
    0x01, 0x01, 0x00, 0x3c,  // Binding success response, length 60
    0x21, 0x12, 0xa4, 0x42,  // magic cookie
    0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae,  // transaction ID
    0x80, 0x22, 0x00, 0x0b,  // SOFTWARE, 11 bytes
    0x74, 0x65, 0x73, 0x74,  // }
    0x20, 0x76, 0x65, 0x63,  // } "test vector" and a padding space
    0x74, 0x6f, 0x72, 0x20,  // }
    0x00, 0x20, 0x00, 0x08,  // XOR-MAPPED-ADDRESS
    0x00, 0x01, 0xa1, 0x47,  // IPv4, port xor 0x2112
    0xe1, 0x12, 0xa6, 0x43,  // address xor the cookie
    0x00, 0x08, 0x00, 0x14,  // MESSAGE-INTEGRITY
    0x2b, 0x91, 0xf5, 0x99, 0xfd, 0x9e, 0x90, 0xc3, 0x8c, 0x74,
    0x89, 0xf9, 0x2a, 0xf9, 0xba, 0x53, 0xf0, 0x6b, 0xe7, 0xd7,
    0x80, 0x28, 0x00, 0x04,  // FINGERPRINT
    0xc0, 0x7d, 0x4c, 0x96,
};

// RFC 5769 §2.3, sample IPv6 response: 2001:db8:1234:5678:11:2233:4455:6677 port 32853.
const Bytes sampleIPv6Response = {
    0x01, 0x01, 0x00, 0x48,  // Binding success response, length 72
    0x21, 0x12, 0xa4, 0x42,  // magic cookie
    0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae,  // transaction ID
    0x80, 0x22, 0x00, 0x0b,  // SOFTWARE "test vector"
    0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63, 0x74, 0x6f, 0x72, 0x20,
    0x00, 0x20, 0x00, 0x14,  // XOR-MAPPED-ADDRESS
    0x00, 0x02, 0xa1, 0x47,  // IPv6, port xor 0x2112
    0x01, 0x13, 0xa9, 0xfa,  // }
    0xa5, 0xd3, 0xf1, 0x79,  // } address xor the cookie and the transaction ID
    0xbc, 0x25, 0xf4, 0xb5,  // }
    0xbe, 0xd2, 0xb9, 0xd9,  // }
    0x00, 0x08, 0x00, 0x14,  // MESSAGE-INTEGRITY
    0xa3, 0x82, 0x95, 0x4e, 0x4b, 0xe6, 0x7b, 0xf1, 0x17, 0x84,
    0xc9, 0x7c, 0x82, 0x92, 0xc2, 0x75, 0xbf, 0xe3, 0xed, 0x41,
    0x80, 0x28, 0x00, 0x04,  // FINGERPRINT
    0xc8, 0xfb, 0x0b, 0x4c,
};

// The §2.2 response as this code writes it (zero padding instead of a
// space), its integrity and CRC computed independently with Python's hmac
// and zlib.
const Bytes zeroPaddedIPv4Response = {
    0x01, 0x01, 0x00, 0x3c, 0x21, 0x12, 0xa4, 0x42,                          // header
    0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae,  // transaction ID
    0x80, 0x22, 0x00, 0x0b, 0x74, 0x65, 0x73, 0x74, 0x20, 0x76, 0x65, 0x63,  // SOFTWARE
    0x74, 0x6f, 0x72, 0x00,                                                  // ... zero padding
    0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0xa1, 0x47, 0xe1, 0x12, 0xa6, 0x43,  // XOR-MAPPED-ADDRESS
    0x00, 0x08, 0x00, 0x14,                                                  // MESSAGE-INTEGRITY
    0x5d, 0x6b, 0x58, 0xbe, 0xad, 0x94, 0xe0, 0x7e, 0xef, 0x0d,
    0xfc, 0x12, 0x82, 0xa2, 0xbd, 0x08, 0x43, 0x14, 0x10, 0x28,
    0x80, 0x28, 0x00, 0x04, 0x25, 0x16, 0x7a, 0x15,  // FINGERPRINT
};

TransportAddress addr(const char* ip, uint16_t port) { return *TransportAddress::fromText(ip, port); }

}  // namespace

TEST(Stun, ParsesTheRfc5769SampleRequest) {
  ASSERT_TRUE(isStun(sampleRequest));
  auto m = StunMessage::parse(sampleRequest);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->messageClass, StunClass::request);
  EXPECT_EQ(m->method, stunBindingMethod);
  EXPECT_EQ(m->username(), "evtj:h6vY");
  EXPECT_EQ(m->software(), "STUN test client");
  EXPECT_EQ(m->priority(), 0x6e0001ffu);
  EXPECT_EQ(m->iceControlled(), 0x932ff9b151263b36u);
  EXPECT_FALSE(m->iceControlling());
  EXPECT_FALSE(m->useCandidate());
  EXPECT_TRUE(m->hadIntegrity);
  EXPECT_TRUE(m->hadFingerprint);
  EXPECT_TRUE(m->unknownRequired().empty());
  EXPECT_TRUE(stunIntegrityValid(sampleRequest, rfcPassword));
  EXPECT_FALSE(stunIntegrityValid(sampleRequest, "VOkJxbRl1RmTxUk/WvJxBu"));
}

TEST(Stun, ParsesTheRfc5769SampleResponses) {
  struct Case {
    const Bytes* bytes;
    TransportAddress mapped;
  } cases[] = {{&sampleIPv4Response, addr("192.0.2.1", 32853)},
               {&sampleIPv6Response, addr("2001:db8:1234:5678:11:2233:4455:6677", 32853)}};
  for (const auto& c : cases) {
    auto m = StunMessage::parse(*c.bytes);
    ASSERT_TRUE(m);
    EXPECT_EQ(m->messageClass, StunClass::success);
    EXPECT_EQ(m->xorMappedAddress(), c.mapped) << c.mapped.text();
    EXPECT_EQ(m->software(), "test vector");
    EXPECT_TRUE(stunIntegrityValid(*c.bytes, rfcPassword));
  }
}

TEST(Stun, WritesTheSampleResponseByteForByte) {
  StunMessage r;
  r.messageClass = StunClass::success;
  r.transactionId = {0xb7, 0xe7, 0xa7, 0x01, 0xbc, 0x34, 0xd6, 0x86, 0xfa, 0x87, 0xdf, 0xae};
  r.addSoftware("test vector");
  r.addXorMappedAddress(addr("192.0.2.1", 32853));
  EXPECT_EQ(r.serialize(rfcPassword, true), zeroPaddedIPv4Response);
  // And the parsed form writes the same bytes again.
  auto back = StunMessage::parse(zeroPaddedIPv4Response);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->serialize(rfcPassword, true), zeroPaddedIPv4Response);
}

TEST(Stun, BindingSuccessAnswersTheRequest) {
  auto req = StunMessage::parse(sampleRequest);
  ASSERT_TRUE(req);
  for (auto mapped : {addr("127.0.0.1", 50000), addr("::1", 443)}) {
    auto bytes = stunBindingSuccess(*req, mapped, "server-password");
    ASSERT_TRUE(isStun(bytes));
    auto r = StunMessage::parse(bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->messageClass, StunClass::success);
    EXPECT_EQ(r->transactionId, req->transactionId);
    EXPECT_EQ(r->xorMappedAddress(), mapped);
    EXPECT_TRUE(r->hadFingerprint);
    EXPECT_TRUE(stunIntegrityValid(bytes, "server-password"));
    EXPECT_FALSE(stunIntegrityValid(bytes, rfcPassword));
  }
}

TEST(Stun, RequestRoundTrip) {
  StunMessage m;
  m.transactionId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  m.addUsername("serverUfrag:clientUfrag");
  m.addPriority(1853824767);
  m.addIceControlling(0x0102030405060708);
  m.addUseCandidate();
  auto bytes = m.serialize("pwd", true);
  auto p = StunMessage::parse(bytes);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->username(), "serverUfrag:clientUfrag");
  EXPECT_EQ(p->priority(), 1853824767u);
  EXPECT_EQ(p->iceControlling(), 0x0102030405060708u);
  EXPECT_TRUE(p->useCandidate());
  EXPECT_TRUE(stunIntegrityValid(bytes, "pwd"));
  EXPECT_EQ(p->serialize("pwd", true), bytes);
}

TEST(Stun, ErrorResponses) {
  auto req = StunMessage::parse(sampleRequest);
  ASSERT_TRUE(req);
  // A request with an attribute nobody knows (0x7777, comprehension-required).
  StunMessage odd = *req;
  odd.attributes.push_back({0x7777, {1, 2}});
  ASSERT_EQ(odd.unknownRequired(), std::vector<uint16_t>{0x7777});

  struct Case {
    int code;
    const char* reason;
    std::string key;
  } cases[] = {{401, "Unauthorized", ""}, {420, "Unknown Attribute", "k"}, {487, "Role Conflict", "k"}};
  for (const auto& c : cases) {
    auto bytes = stunBindingError(odd, c.code, c.reason, c.key);
    auto r = StunMessage::parse(bytes);
    ASSERT_TRUE(r) << c.code;
    EXPECT_EQ(r->messageClass, StunClass::error);
    auto e = r->errorCode();
    ASSERT_TRUE(e);
    EXPECT_EQ(e->code, c.code);
    EXPECT_EQ(e->reason, c.reason);
    EXPECT_EQ(r->hadIntegrity, !c.key.empty());
    EXPECT_EQ(r->find(stunAttr::unknownAttributes) != nullptr, c.code == 420);
  }
  auto withUnknown = StunMessage::parse(stunBindingError(odd, 420, "Unknown Attribute"));
  ASSERT_TRUE(withUnknown);
  const StunAttribute* unknown = withUnknown->find(stunAttr::unknownAttributes);
  ASSERT_NE(unknown, nullptr);
  EXPECT_EQ(unknown->value, (std::vector<uint8_t>{0x77, 0x77}));
}

TEST(Stun, IntegrityCoversEverythingBeforeIt) {
  // A changed byte anywhere before MESSAGE-INTEGRITY breaks it (the
  // FINGERPRINT is left out so that parse() alone would still accept).
  StunMessage m;
  m.addUsername("a:b");
  m.addPriority(7);
  auto good = m.serialize("key", false);
  for (size_t i = 0; i < good.size() - 24; ++i) {
    if (i == 2 || i == 3) continue;  // the length is rewritten for the MAC
    auto bad = good;
    bad[i] ^= 0x01;
    EXPECT_FALSE(stunIntegrityValid(bad, "key")) << "byte " << i;
  }
  // Attributes after MESSAGE-INTEGRITY are ignored (RFC 8489 §14.5).
  auto extra = good;
  extra.insert(extra.end(), {0x00, 0x24, 0x00, 0x04, 0, 0, 0, 9});
  extra[3] += 8;
  auto p = StunMessage::parse(extra);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->priority(), 7u);
  EXPECT_TRUE(stunIntegrityValid(extra, "key"));
}

TEST(Stun, TruncatedMessagesAreRefused) {
  for (size_t n = 0; n < sampleRequest.size(); ++n) {
    std::span<const uint8_t> part(sampleRequest.data(), n);
    EXPECT_FALSE(isStun(part)) << n;
    EXPECT_FALSE(StunMessage::parse(part)) << n;
  }
}

TEST(Stun, MalformedMessagesAreRefused) {
  // Without its FINGERPRINT, so that each case fails for its own reason
  // (the cases built on the whole sample test the FINGERPRINT).
  Bytes base(sampleRequest.begin(), sampleRequest.end() - 8);
  base[3] = 0x50;
  ASSERT_TRUE(StunMessage::parse(base));
  const test::Patch cases[] = {
      {"top bits set", &base, 0, {0x40}},
      {"wrong cookie", &base, 4, {0x21, 0x12, 0xa4, 0x43}},
      {"length not a multiple of 4", &base, 2, {0x00, 0x4f}},
      {"length beyond the datagram", &base, 2, {0x00, 0x54}},
      {"attribute overruns", &base, 22, {0x00, 0x60}},
      {"attribute length 65535", &base, 22, {0xff, 0xff}},  // once wrapped the padded length
      {"PRIORITY of 3 bytes", &base, 42, {0x00, 0x03}},
      {"ICE-CONTROLLED of 4 bytes", &base, 50, {0x00, 0x04}},
      {"MESSAGE-INTEGRITY of 16 bytes", &base, 78, {0x00, 0x10}},
      {"changed byte under the FINGERPRINT", &sampleRequest, 64, {0x66}},
      {"wrong FINGERPRINT", &sampleRequest, 104, {0x00}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(StunMessage::parse(c.apply())) << c.what;
  }
  // Anything after FINGERPRINT.
  auto after = sampleRequest;
  after.insert(after.end(), {0x00, 0x25, 0x00, 0x00});
  after[3] += 4;
  EXPECT_FALSE(StunMessage::parse(after));

  // Attribute contents that cannot be right.
  struct Attr {
    const char* what;
    uint16_t type;
    std::vector<uint8_t> value;
  } attrs[] = {
      {"address family 3", stunAttr::xorMappedAddress, {0, 3, 0, 0, 0, 0, 0, 0}},
      {"IPv6 family with 4 address bytes", stunAttr::xorMappedAddress, {0, 2, 0, 0, 0, 0, 0, 0}},
      {"error class 7", stunAttr::errorCode, {0, 0, 7, 0}},
      {"error number 100", stunAttr::errorCode, {0, 0, 4, 100}},
      {"USE-CANDIDATE with a value", stunAttr::useCandidate, {1, 2, 3, 4}},
      {"USERNAME of 513 bytes", stunAttr::username, std::vector<uint8_t>(513, 'a')},
  };
  for (const auto& a : attrs) {
    StunMessage m;
    m.attributes.push_back({a.type, a.value});
    EXPECT_FALSE(StunMessage::parse(m.serialize())) << a.what;
  }
}
