// The parts of opening a session that need no socket: signatures, the
// origin rule, client addresses, ban texts, the action budget, and admission
// when the server is shutting down or the same key connects twice.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <boost/json/parse.hpp>

#include "httpfront/http.h"
#include "session/budget.h"
#include "session/handshake.h"
#include "session/identity.h"
#include "session/server.h"
#include "session/session.h"
#include "session/ws_connection.h"
#include "store/records.h"
#include "store/store.h"
#include "test_key.h"
#include "util/base64.h"
#include "util/ids.h"
#include "util/timefmt.h"

using namespace pelmar;
using namespace pelmar::session;
using pelmar::session::testing::testKey;
using sessionPtr = std::shared_ptr<pelmar::session::session>;

namespace {

using bytes = std::vector<uint8_t>;

bytes toBytes(std::string_view s) { return bytes(s.begin(), s.end()); }

// The hello signature covers helloLabel followed by the raw nonce bytes, exactly as verifyHello
// rebuilds it.
bytes helloPayload(const bytes& nonce) {
  std::string p(helloLabel);
  p.append(nonce.begin(), nonce.end());
  return toBytes(p);
}

// What the server queued on a session.
struct recordingTransport : sessionTransport {
  std::vector<std::string> frames;  // "" stands for the close item
  bool cancelled = false;
  // Copies each frame and never refuses, so admission output is recorded in full.
  bool push(std::shared_ptr<const std::string> f) override {
    frames.push_back(*f);
    return true;
  }
  bool pushClose() override {
    frames.emplace_back();
    return true;
  }
  void cancel() override { cancelled = true; }
};

// Each fixture draws its own challenge nonce. Every hello it builds is signed over that nonce, and
// admit is given the same one.
struct fixture {
  std::unique_ptr<store::store> st;
  std::unique_ptr<server> srv;
  httpfront::request req;
  bytes nonce = randomBytes(challengeNonceSize);

  fixture() {
    st = std::move(*store::openStore(""));
    srv = std::move(*newServer(st.get(), nullptr, "", config::defaultConfig()));
    req.remoteAddr = "127.0.0.1:5555";
  }

  // The hello carries the DER public key and a raw signature over helloPayload, both
  // base64-encoded.
  std::string hello(const testKey& k, const std::string& name) {
    return R"({"type":"hello","name":")" + name + R"(","publicKey":")" + base64Encode(k.der()) +
           R"(","signature":")" + base64Encode(k.signRaw(helloPayload(nonce))) + R"("})";
  }

  Result<sessionPtr> admitWith(const testKey& k, const std::string& name,
                                             std::shared_ptr<recordingTransport> io = std::make_shared<recordingTransport>()) {
    return admit(*srv, hello(k, name), nonce, req, io);
  }
};

}  // namespace

// A key that is not DER, or is DER followed by a trailing byte, gives the bad-key text. A P-384 or
// Ed25519 key, or a signature that is not 64 bytes, gives the P-256 text. A well-formed 64-byte
// signature that fails to verify gives the verification text.
TEST(Identity, VerifySignedRefusals) {
  testKey p256("EC", "P-256"), p384("EC", "P-384"), ed("ED25519");
  bytes msg = toBytes("pelmar-dh-v1\nkey");
  bytes good = p256.signRaw(msg);
  bytes withTrailer = p256.der();
  withTrailer.push_back(0);
  bytes flipped = good;
  // Flips one bit, so the signature keeps its valid length and fails only at verification.
  flipped[10] ^= 1;
  struct {
    const char* name;
    bytes key, sig;
    const char* want;  // "" for success
  } cases[] = {
      {"valid", p256.der(), good, ""},
      {"not DER", toBytes("not a key"), good, "Некорректный ключ клиента"},
      {"trailing byte", withTrailer, good, "Некорректный ключ клиента"},
      {"P-384", p384.der(), good, "Поддерживаются только ключи P-256"},
      {"Ed25519", ed.der(), good, "Поддерживаются только ключи P-256"},
      {"63-byte signature", p256.der(), bytes(good.begin(), good.end() - 1), "Поддерживаются только ключи P-256"},
      {"altered signature", p256.der(), flipped, "Подпись ключа не прошла проверку"},
      {"zero signature", p256.der(), bytes(64), "Подпись ключа не прошла проверку"},
      {"other message", p256.der(), p256.signRaw(toBytes("else")), "Подпись ключа не прошла проверку"},
  };
  for (const auto& c : cases) {
    auto r = verifySigned(c.key, c.sig, msg);
    EXPECT_EQ(r ? "" : r.error().text, c.want) << c.name;
  }
}

// The user id is the first 16 bytes of SHA-256 over the DER key, in lowercase hex: 32 characters.
TEST(Identity, VerifyHelloChecksSizesFirstAndDerivesTheUserID) {
  testKey k("EC", "P-256");
  bytes nonce = randomBytes(32);
  bytes sig = k.signRaw(helloPayload(nonce));
  auto uid = verifyHello(k.der(), sig, nonce);
  ASSERT_TRUE(uid) << uid.error().text;
  uint8_t digest[32];
  bytes der = k.der();
  SHA256(der.data(), der.size(), digest);
  EXPECT_EQ(*uid, hexLower(digest, 16));
  EXPECT_EQ(uidOf(der), *uid);

  // An empty key, a 513-byte key, a 63-byte signature and an empty nonce all get the no-key text.
  // The 513 bytes are not a key at all, so getting this text rather than the bad-key one shows
  // that sizes are checked before parsing.
  const char* noKey = "Нет ключа клиента. Обновите PELMAR";
  EXPECT_EQ(verifyHello({}, sig, nonce).error().text, noKey);
  EXPECT_EQ(verifyHello(bytes(513, 1), sig, nonce).error().text, noKey);
  EXPECT_EQ(verifyHello(der, bytes(sig.begin(), sig.end() - 1), nonce).error().text, noKey);
  EXPECT_EQ(verifyHello(der, sig, {}).error().text, noKey);
  // Signed for another challenge.
  EXPECT_EQ(verifyHello(der, sig, randomBytes(32)).error().text, "Подпись ключа не прошла проверку");
}

TEST(Handshake, OriginRule) {
  struct {
    const char* origin;
    const char* host;
    bool want;
  } cases[] = {
      {"", "chat.example:7700", true},
      {"https://chat.example:7700", "chat.example:7700", true},
      {"http://CHAT.example:7700/", "chat.example:7700", true},
      {"https://chat.example", "chat.example:7700", false},  // the port is part of the host
      {"https://evil.example", "chat.example:7700", false},
      {"pelmar://app", "chat.example:7700", true},
      {"PELMAR://APP", "chat.example:7700", true},
      {"pelmar://app2", "chat.example:7700", false},
      {"https://app", "chat.example:7700", false},
      {"null", "chat.example:7700", false},
      {"https://user@chat.example:7700", "chat.example:7700", true},
  };
  for (const auto& c : cases) EXPECT_EQ(originAllowed(c.origin, c.host), c.want) << c.origin << " / " << c.host;
}

// Without trust, the port and IPv6 brackets are stripped from remoteAddr, and forwarding headers
// are ignored. With trust, the first trimmed X-Forwarded-For entry wins over X-Real-IP, and an
// empty X-Forwarded-For falls through to X-Real-IP. A remote with no port is returned unchanged.
TEST(Handshake, ClientIP) {
  struct {
    const char* remote;
    const char* forwarded;  // nullptr: header absent
    const char* realIP;
    bool trust;
    const char* want;
  } cases[] = {
      {"10.0.0.1:4000", nullptr, nullptr, false, "10.0.0.1"},
      {"[::1]:4000", nullptr, nullptr, false, "::1"},
      {"pipe", nullptr, nullptr, false, "pipe"},
      {"10.0.0.1:4000", " 1.2.3.4 , 5.6.7.8", "9.9.9.9", true, "1.2.3.4"},
      {"10.0.0.1:4000", nullptr, " 9.9.9.9 ", true, "9.9.9.9"},
      {"10.0.0.1:4000", "", "9.9.9.9", true, "9.9.9.9"},  // empty counts as absent
      {"10.0.0.1:4000", "1.2.3.4", "9.9.9.9", false, "10.0.0.1"},
  };
  for (const auto& c : cases) {
    httpfront::request req;
    req.remoteAddr = c.remote;
    if (c.forwarded) req.headers.add("X-Forwarded-For", c.forwarded);
    if (c.realIP) req.headers.add("X-Real-IP", c.realIP);
    EXPECT_EQ(clientIP(req, c.trust), c.want) << c.remote;
  }
}

// A default record gives the bare text. A reason is appended after a colon, then an expiry as
// local day and minute.
TEST(Handshake, BanText) {
  store::banRecord ban;
  EXPECT_EQ(banText(ban), "Вы заблокированы на этом сервере");
  ban.Reason = "спам";
  EXPECT_EQ(banText(ban), "Вы заблокированы на этом сервере: спам");
  ban.Expires = 1800000000;
  EXPECT_EQ(banText(ban), "Вы заблокированы на этом сервере: спам. До " + localDayMinute(1800000000));
  EXPECT_EQ(localDayMinute(1800000000).size(), 16u);  // dd.mm.yyyy hh:mm
}

// Holds at most 60 tokens and refills at 10 per second. Once the bucket is emptied, 100 ms earns
// exactly one token, and a refused spend takes nothing.
TEST(Budget, SpendAndRefill) {
  using namespace std::chrono;
  pelmar::session::session s;
  auto t0 = s.lastToken;
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(spendLocked(s, 1, t0)) << i;
  EXPECT_FALSE(spendLocked(s, 1, t0));  // the 61st in the same instant
  EXPECT_TRUE(spendLocked(s, 1, t0 + milliseconds(100)));
  EXPECT_FALSE(spendLocked(s, 1, t0 + milliseconds(100)));

  // Six seconds of silence fill it, and never beyond 60.
  EXPECT_TRUE(spendLocked(s, 60, t0 + seconds(7)));
  EXPECT_FALSE(spendLocked(s, 1, t0 + seconds(7)));
  // At 60 seconds the bucket is still capped at 60, so spending 61 is refused and all 60 tokens
  // remain.
  EXPECT_FALSE(spendLocked(s, 61, t0 + seconds(60)));
  EXPECT_DOUBLE_EQ(s.tokens, 60);  // refused: spent nothing

  // Fractions count.
  s.tokens = 14.9;
  s.lastToken = t0;
  EXPECT_FALSE(spendLocked(s, 15, t0));
  EXPECT_TRUE(spendLocked(s, 15, t0 + milliseconds(10)));
}

// A closed server refuses every hello with the full-server text and an empty error code.
TEST(Handshake, AfterShutdownBeganEveryHelloIsRefusedAsFull) {
  fixture f;
  testKey k("EC", "P-256");
  f.srv->closed = true;
  auto r = f.admitWith(k, "Аня");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "Сервер заполнен");
  EXPECT_EQ(r.error().code, "");
}

// With MaxUsers 1 and one session admitted, another key is refused as full. The same key is still
// admitted, and its first session is dropped with a kicked frame followed by the close item.
TEST(Handshake, SecondWindowReplacesTheFirstEvenWhenFull) {
  fixture f;
  f.srv->cfg.MaxUsers = 1;
  testKey k("EC", "P-256");
  auto firstIO = std::make_shared<recordingTransport>();
  auto first = f.admitWith(k, "Аня", firstIO);
  ASSERT_TRUE(first) << first.error().text;
  // The welcome is the first frame and carries the session's id and upload token.
  auto welcome = boost::json::parse(firstIO->frames.at(0)).as_object();
  EXPECT_EQ(welcome.at("type").as_string(), "welcome");
  EXPECT_EQ(welcome.at("selfId").as_string(), (*first)->m.ID);
  EXPECT_EQ(welcome.at("uploadToken").as_string(), (*first)->uploadToken);

  testKey other("EC", "P-256");
  EXPECT_EQ(f.admitWith(other, "Боря").error().text, "Сервер заполнен");

  auto second = f.admitWith(k, "Аня");
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_TRUE((*first)->dropped);
  ASSERT_GE(firstIO->frames.size(), 3u);
  // kicked is the next-to-last frame on the first transport, queued just before the close item.
  auto kicked = boost::json::parse(firstIO->frames.at(firstIO->frames.size() - 2)).as_object();
  EXPECT_EQ(kicked.at("type").as_string(), "kicked");
  EXPECT_EQ(kicked.at("text").as_string(), "Вы подключились к этому серверу из другого окна");
  EXPECT_EQ(firstIO->frames.back(), "");  // then the close item

  // The first session's end removes only itself.
  endSession(*f.srv, *first);
  // Ending the first session cancels its transport but leaves the second session in clients and in
  // uploads.
  EXPECT_TRUE(firstIO->cancelled);
  EXPECT_EQ(f.srv->clients.size(), 1u);
  EXPECT_EQ(f.srv->clients.begin()->second, *second);
  EXPECT_EQ(f.srv->uploads.size(), 1u);
  httpfront::request upload;
  upload.headers.add("Authorization", "Bearer " + (*second)->uploadToken);
  EXPECT_EQ(sessionOf(*f.srv, upload), *second);
  // The first session's token, sent here without the Bearer prefix, resolves to no session.
  upload.headers.set("Authorization", (*first)->uploadToken);
  EXPECT_EQ(sessionOf(*f.srv, upload), nullptr);
}
