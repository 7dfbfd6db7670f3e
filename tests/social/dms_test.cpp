// Direct messages: what dm_send accepts, the push to both parties' windows,
// pages of history from either side, the conversation list, and which keys
// are handed out.
#include <gtest/gtest.h>

#include <cctype>

#include <boost/json.hpp>

#include "fixture.h"
#include "session/identity.h"
#include "social/social.h"
#include "store/store.h"
#include "test_key.h"
#include "util/base64.h"
#include "util/text.h"

using namespace pelmar;
using namespace pelmar::session::testing;
namespace json = boost::json;

namespace {

// Builds the bytes a key-agreement key's signature must cover: the session's dh label followed by
// the raw key bytes. A signature over the key alone, without the label, is therefore a different
// payload and must fail.
bytes dhPayload(const bytes& dhKey) {
  std::string p(session::dhLabel);
  p.append(dhKey.begin(), dhKey.end());
  return bytes(p.begin(), p.end());
}

// Adds to serverFixture sessions whose UID is derived from a real test key's DER encoding, so the
// server can check a published key-agreement key against that public key.
struct dmFixture : serverFixture {
  // A session of the user behind `key`, who published a key-agreement key
  // signed as `sig` (by default a valid signature).
  user keyed(const std::string& name, const testKey& key, const bytes& dhKey = {4, 5, 6},
             std::optional<bytes> sig = std::nullopt) {
    user u = connect(name);
    // Replaces the UID that connect gave with the one derived from the key, so the store's records
    // and the signature checks refer to the same identity.
    u.s->m.UID = session::uidOf(key.der());
    // Records the public key and name under this UID first; the DH key on the next line is then
    // stored under the same UID.
    EXPECT_TRUE(st->seen(u.s->m.UID, key.der(), name));
    // With no `sig` given, the user signs the labelled payload with their own key, which is the
    // valid case. The key test passes signatures that are forged, unlabelled or cut short.
    EXPECT_TRUE(st->setDHKey(u.s->m.UID, dhKey, sig ? *sig : key.signRaw(dhPayload(dhKey))));
    return u;
  }

  // Runs one command through socialLocked on the user's session and returns the error text. The
  // text is empty on success, which is what the case tables compare against.
  std::string run(const user& u, json::object cmd) {
    return errorOf(social::socialLocked(*srv, *u.s, decoded(cmd)));
  }
};

// The fixed requestId "s" comes back in the sender's closing done message, which the push test
// checks.
json::object dm(const std::string& uid, const bytes& iv, const bytes& body) {
  return {{"type", "dm_send"}, {"uid", uid}, {"iv", base64Encode(iv)}, {"body", base64Encode(body)},
          {"requestId", "s"}};
}

// A 12-byte IV filled with 7s. In the case table, IVs of 16 and 0 bytes are refused.
const bytes iv12(12, 7);

// Converts through unsigned char so std::toupper never gets a negative value from non-ASCII bytes.
// The tests use it to show that UIDs are matched without regard to case.
std::string upper(std::string s) {
  for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

TEST(DirectMessages, WhatSendingAccepts) {
  dmFixture f;
  testKey ka("EC", "P-256"), kb("EC", "P-256");
  auto anya = f.keyed("Аня", ka);
  auto borya = f.keyed("Боря", kb);
  auto keyless = f.connect("Без ключа");
  std::string b = borya.s->m.UID;
  const std::string nobody = "Некому отправить", tooLong = "Сообщение слишком длинное";
  struct Case {
    std::string uid;
    bytes iv, body;
    std::string want;
  } cases[] = {
      {anya.s->m.UID, iv12, {1}, nobody},
      {b.substr(0, 31), iv12, {1}, nobody},
      {b.substr(0, 31) + "g", iv12, {1}, nobody},
      {"", iv12, {1}, nobody},
      {keyless.s->m.UID, iv12, {1}, "У этого человека ещё нет ключа для личных сообщений"},
      {b, bytes(16, 7), {1}, tooLong},
      {b, {}, {1}, tooLong},
      {b, iv12, {}, tooLong},
      {b, iv12, bytes(24577, 1), tooLong},
      {b, iv12, bytes(24576, 0xff), ""},
      {upper(b), iv12, {0, 1, 2, 0xfe}, ""},
  };
  // Every case is sent from Anya. These all read as having nobody to send to: her own UID, a
  // 31-character UID, a UID with a non-hex 'g', and an empty UID. A user who has no key gets an
  // error of its own. A 24,576-byte body passes and 24,577 is refused, so the limit is inclusive.
  // An empty body also counts as too long.
  for (const auto& c : cases)
    EXPECT_EQ(f.run(anya, dm(c.uid, c.iv, c.body)), c.want) << c.uid << " iv " << c.iv.size() << " body " << c.body.size();

  // Only the two accepted sends are stored, in the order they were sent. The upper-cased UID was
  // still matched to Borya.
  auto stored = f.st->dmHistory(anya.s->m.UID, b, "", 100);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].Body, bytes(24576, 0xff));
  EXPECT_EQ((*stored)[1].To, b);  // stored lower-cased
  EXPECT_EQ((*stored)[1].Body, (bytes{0, 1, 2, 0xfe}));
  EXPECT_EQ((*stored)[1].IV, iv12);
}

// Anya's phone takes her UID but publishes no key. The push must still reach it, along with Borya,
// while the unrelated third session gets nothing.
TEST(DirectMessages, PushReachesEveryWindowOfBothPartiesOnly) {
  dmFixture f;
  testKey ka("EC", "P-256"), kb("EC", "P-256");
  auto anya = f.keyed("Аня", ka);
  auto anyaPhone = f.connect("Аня (телефон)");
  anyaPhone.s->m.UID = anya.s->m.UID;
  auto borya = f.keyed("Боря", kb);
  auto third = f.connect("Третий");
  ASSERT_EQ(f.run(anya, dm(borya.s->m.UID, iv12, {9, 8, 7})), "");

  // The sender's own window gets the dm push first, then the done reply that carries requestId
  // "s".
  auto sent = anya.io->take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1], (json::value{{"type", "done"}, {"requestId", "s"}}));
  const json::value& push = sent[0];
  EXPECT_EQ(push.at("type"), "dm");
  EXPECT_EQ(push.at("dm").at("from"), json::value(anya.s->m.UID));
  EXPECT_EQ(push.at("dm").at("to"), json::value(borya.s->m.UID));
  EXPECT_EQ(push.at("dm").at("iv"), json::value(base64Encode(iv12)));
  // The body is the base64 encoding of bytes 9, 8, 7.
  EXPECT_EQ(push.at("dm").at("body"), "CQgH");
  // The other windows get only the push. The done reply goes to the requesting session alone.
  for (const user* u : {&anyaPhone, &borya}) EXPECT_EQ(u->io->take(), (std::vector<json::value>{push}));
  EXPECT_TRUE(third.io->take().empty());
}

TEST(DirectMessages, HistoryPagesAreTheSameFromEitherSide) {
  dmFixture f;
  auto anya = f.connect("Аня");
  auto borya = f.connect("Боря");
  // All 251 rows go in one transaction. Ids run d1000 to d1249 with times 1000 to 1249. Two of
  // every three messages (i % 3 != 0) go from Anya, so both directions share one conversation.
  auto tx = f.st->begin();
  ASSERT_TRUE(tx);
  for (int i = 0; i < 250; ++i) {
    bool fromA = i % 3 != 0;
    const std::string& from = fromA ? anya.s->m.UID : borya.s->m.UID;
    const std::string& to = fromA ? borya.s->m.UID : anya.s->m.UID;
    ASSERT_TRUE(f.st->addDM({"d" + std::to_string(1000 + i), from, to, iv12, {uint8_t(i)}, 1000 + i}));
  }
  // This message goes to a UID that has no session, at time 5000, later than all others. It must
  // stay out of the Anya–Borya history, yet it tops Anya's conversation list.
  ASSERT_TRUE(f.st->addDM({"other", anya.s->m.UID, "ffffffffffffffffffffffffffffffff", iv12, {1}, 5000}));
  ASSERT_TRUE(tx->commit());

  // Page by page: 100 newest in order, then the 100 before, then the rest.
  auto pages = [&](const user& reader, const std::string& peer) {
    std::vector<json::value> out;
    std::string before;
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(f.run(reader, {{"type", "dm_history"}, {"uid", peer}, {"before", before}}), "");
      out.push_back(reader.io->last("dm_history"));
      const auto& dms = out.back().at("dms").as_array();
      // A page is ordered oldest to newest, so its front holds the oldest id. Passing that id as
      // "before" asks for the page just older. The empty "before" on the first call asks for the
      // newest messages.
      if (!dms.empty()) before = std::string(dms.front().at("id").as_string());
    }
    return out;
  };
  // Anya names Borya upper-cased, while Borya names Anya as stored. Both must get identical pages.
  auto fromA = pages(anya, upper(borya.s->m.UID));
  auto fromB = pages(borya, anya.s->m.UID);
  // The 250 messages split 100/100/50. The first page runs d1150 to d1249, then d1050 to d1149,
  // then d1000 to d1049. "more" is true only on the two full pages.
  const size_t sizes[] = {100, 100, 50};
  const char* firsts[] = {"d1150", "d1050", "d1000"};
  for (int i = 0; i < 3; ++i) {
    const auto& dms = fromA[i].at("dms").as_array();
    ASSERT_EQ(dms.size(), sizes[i]);
    EXPECT_EQ(dms.front().at("id"), firsts[i]);
    EXPECT_EQ(fromA[i].at("more"), sizes[i] == 100);
    EXPECT_EQ(fromA[i].at("uid"), json::value(borya.s->m.UID));  // lower-cased
    EXPECT_EQ(dms, fromB[i].at("dms").as_array());
  }
  // Pages are oldest first, so the last entry of the first page is the newest message overall.
  EXPECT_EQ(fromA[0].at("dms").at(99).at("id"), "d1249");

  // The list names each conversation once, the latest first.
  ASSERT_EQ(f.run(borya, {{"type", "dm_list"}, {"requestId", "l"}}), "");
  auto list = borya.io->last("dm_list");
  ASSERT_EQ(list.at("peers").as_array().size(), 1u);
  EXPECT_EQ(list.at("peers").at(0).at("uid"), json::value(anya.s->m.UID));
  EXPECT_EQ(list.at("peers").at(0).at("name"), "Аня");
  ASSERT_EQ(f.run(anya, {{"type", "dm_list"}}), "");
  auto peers = anya.io->last("dm_list").at("peers").as_array();
  ASSERT_EQ(peers.size(), 2u);
  // The unknown peer comes first because its message is the latest (5000). It has no recorded
  // name, so its name is empty.
  EXPECT_EQ(peers[0].at("uid"), "ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(peers[0].at("name"), "");
  EXPECT_EQ(peers[1].at("uid"), json::value(borya.s->m.UID));
}

TEST(DirectMessages, OnlyKeysThatProveThemselvesAreHandedOut) {
  dmFixture f;
  testKey ka("EC", "P-256"), kb("EC", "P-256"), kc("EC", "P-256"), kd("EC", "P-256");
  bytes dh = {1, 2, 3, 4};
  auto good = f.keyed("Честный", ka, dh);
  // Signed by another key; signed without the label; cut short.
  auto forged = f.keyed("Чужая подпись", kb, dh, kc.signRaw(dhPayload(dh)));
  auto unlabeled = f.keyed("Без метки", kc, dh, kc.signRaw(dh));
  auto shortSig = f.keyed("Короткая", kd, dh, bytes(63, 1));
  const std::string none =
      "У этого человека ещё нет ключа для личных сообщений: он должен зайти на сервер с PELMAR 0.4 или новее";
  struct Case {
    std::string uid, want;
  } cases[] = {
      {upper(good.s->m.UID), ""},
      {forged.s->m.UID, none},
      {unlabeled.s->m.UID, none},
      {shortSig.s->m.UID, none},
      {f.connect("Без ключа").s->m.UID, none},
      {"00000000000000000000000000000000", none},
  };
  // Each lookup runs from `good`. Only good's own UID, even upper-cased, is expected to yield
  // keys. Every other case, including an unknown all-zero UID, gets the same error.
  for (const auto& c : cases)
    EXPECT_EQ(f.run(good, {{"type", "user_keys"}, {"uid", c.uid}}), c.want) << c.uid;
  // The reply read here is the one for good's UID, the only case expected to succeed.
  auto keys = good.io->last("user_keys").at("keys");
  // dhSig is compared with itself here, so only the other fields are checked by value. The
  // signature is checked on the next line by verifying it against good's public key over the
  // labelled payload.
  EXPECT_EQ(keys, (json::value{{"uid", good.s->m.UID},
                               {"name", "Честный"},
                               {"publicKey", base64Encode(ka.der())},
                               {"dhKey", base64Encode(dh)},
                               {"dhSig", keys.at("dhSig")}}));
  EXPECT_TRUE(session::verifySigned(ka.der(), base64Decode(std::string(keys.at("dhSig").as_string())).value(),
                                    dhPayload(dh)));
  // Nobody can be written to under a key that does not hold.
  EXPECT_EQ(f.run(good, dm(forged.s->m.UID, iv12, {1})), "У этого человека ещё нет ключа для личных сообщений");
}
