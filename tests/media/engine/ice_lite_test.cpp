// The ICE-lite agent: which Binding requests it answers and how, what it
// learns from them, and which pair it sends on.
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "media/engine/ice_lite.h"
#include "memory_net.h"

using namespace pelmar::media;
using pelmar::media::testing::ep;
using namespace std::chrono_literals;

namespace {

const std::string localUfrag = "LOCALufrag123456", localPwd = "localPasswordlocalPassword123456";

StunMessage check(std::string username = localUfrag + ":remote", bool useCandidate = false, uint32_t priority = 100) {
  StunMessage m;
  m.messageClass = StunClass::request;
  for (size_t i = 0; i < m.transactionId.size(); ++i) m.transactionId[i] = static_cast<uint8_t>(i + 1);
  m.addUsername(username);
  m.addPriority(priority);
  m.addIceControlling(7);
  if (useCandidate) m.addUseCandidate();
  return m;
}

// Parses the bytes back, as the engine does, and hands them to the agent.
std::optional<iceLiteAgent::answer> send(iceLiteAgent& a, const std::vector<uint8_t>& bytes, const endpoint& from,
                                         mediaTime at = mediaTime{} + 1s) {
  auto m = StunMessage::parse(bytes);
  if (!m) return std::nullopt;
  return a.handleRequest(*m, bytes, 0, from, at);
}

}  // namespace

TEST(IceLite, AnswersAnAuthenticatedCheckWithTheSendersAddress) {
  iceLiteAgent a(localUfrag, localPwd);
  a.setRemoteUfrag("remote");
  endpoint from = ep("192.0.2.7", 50123);
  auto req = check();
  auto answer = send(a, req.serialize(localPwd, true), from);
  ASSERT_TRUE(answer);
  EXPECT_TRUE(answer->valid);
  auto resp = StunMessage::parse(answer->response);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->messageClass, StunClass::success);
  EXPECT_EQ(resp->transactionId, req.transactionId);
  EXPECT_EQ(resp->xorMappedAddress(), from.transportAddress());
  EXPECT_TRUE(resp->hadFingerprint);
  EXPECT_TRUE(stunIntegrityValid(answer->response, localPwd));
  EXPECT_TRUE(a.knows(from));
  ASSERT_TRUE(a.lastConsent());
  EXPECT_EQ(*a.lastConsent(), mediaTime{} + 1s);
}

TEST(IceLite, DropsChecksItCannotAuthenticate) {
  struct row {
    const char* name;
    std::function<std::vector<uint8_t>()> bytes;
  };
  const row rows[] = {
      {"wrong password", [] { return check().serialize("someoneElsesPassword0000000000", true); }},
      {"no MESSAGE-INTEGRITY", [] { return check().serialize("", true); }},
      {"another connection's ufrag", [] { return check("OTHERufrag:remote").serialize(localPwd, true); }},
      {"another remote ufrag", [] { return check(localUfrag + ":intruder").serialize(localPwd, true); }},
      {"no colon in USERNAME", [] { return check(localUfrag).serialize(localPwd, true); }},
      {"an indication", [] {
         auto m = check();
         m.messageClass = StunClass::indication;
         return m.serialize(localPwd, true);
       }},
      {"a success response", [] {
         auto m = check();
         m.messageClass = StunClass::success;
         return m.serialize(localPwd, true);
       }},
  };
  for (const auto& r : rows) {
    iceLiteAgent a(localUfrag, localPwd);
    a.setRemoteUfrag("remote");
    EXPECT_FALSE(send(a, r.bytes(), ep("192.0.2.7", 1000))) << r.name;
    EXPECT_TRUE(a.pairs().empty()) << r.name;
    EXPECT_FALSE(a.lastConsent()) << r.name;
  }
}

TEST(IceLite, AnswersUnknownRequiredAttributesWith420AndLearnsNothing) {
  iceLiteAgent a(localUfrag, localPwd);
  auto req = check();
  req.attributes.push_back({0x7001, {1, 2, 3, 4}});
  auto answer = send(a, req.serialize(localPwd, true), ep("192.0.2.7", 1000));
  ASSERT_TRUE(answer);
  EXPECT_FALSE(answer->valid);
  auto resp = StunMessage::parse(answer->response);
  ASSERT_TRUE(resp && resp->errorCode());
  EXPECT_EQ(resp->errorCode()->code, 420);
  EXPECT_TRUE(a.pairs().empty());
}

TEST(IceLite, SendsOnTheNominatedPairOfHighestPriority) {
  iceLiteAgent a(localUfrag, localPwd);
  endpoint x = ep("192.0.2.1", 1), y = ep("192.0.2.2", 2), z = ep("192.0.2.3", 3);
  ASSERT_TRUE(send(a, check(localUfrag + ":r", false, 500).serialize(localPwd, true), x, mediaTime{} + 1s));
  ASSERT_TRUE(send(a, check(localUfrag + ":r", false, 100).serialize(localPwd, true), y, mediaTime{} + 2s));
  EXPECT_EQ(a.selected()->remote, y) << "before nomination: the latest valid pair";
  ASSERT_TRUE(send(a, check(localUfrag + ":r", true, 100).serialize(localPwd, true), y, mediaTime{} + 3s));
  ASSERT_TRUE(send(a, check(localUfrag + ":r", false, 900).serialize(localPwd, true), z, mediaTime{} + 4s));
  EXPECT_EQ(a.selected()->remote, y) << "a later check does not move a nominated pair";
  ASSERT_TRUE(send(a, check(localUfrag + ":r", true, 500).serialize(localPwd, true), x, mediaTime{} + 5s));
  EXPECT_EQ(a.selected()->remote, x) << "of two nominated pairs, the higher priority";
}

TEST(IceLite, KeepsABoundedNumberOfPairsAndTheSelectedOne) {
  iceLiteAgent a(localUfrag, localPwd);
  endpoint first = ep("192.0.2.1", 1);
  ASSERT_TRUE(send(a, check(localUfrag + ":r", true).serialize(localPwd, true), first, mediaTime{} + 1s));
  std::vector<endpoint> evicted;
  for (uint16_t i = 0; i < 20; ++i) {
    auto answer = send(a, check().serialize(localPwd, true), ep("198.51.100.1", static_cast<uint16_t>(100 + i)),
                       mediaTime{} + 2s + std::chrono::milliseconds(i));
    ASSERT_TRUE(answer && answer->valid);
    if (answer->evicted) evicted.push_back(*answer->evicted);
  }
  EXPECT_EQ(a.pairs().size(), iceLiteAgent::maxPairs);
  EXPECT_EQ(evicted.size(), 20 + 1 - iceLiteAgent::maxPairs);
  EXPECT_EQ(a.selected()->remote, first);
  EXPECT_EQ(evicted.front(), ep("198.51.100.1", 100)) << "the least recently checked goes first";
}

TEST(IceLite, CredentialsAreLettersAndDigits) {
  auto u = newIceUfrag(), p = newIcePwd();
  EXPECT_EQ(u.size(), 16u);
  EXPECT_EQ(p.size(), 32u);
  for (char c : u + p) EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c))) << c;
  EXPECT_NE(newIceUfrag(), u);
}
