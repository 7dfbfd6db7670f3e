// Voice sessions over the real media engine on loopback, with the stack's
// own client peers: publishing and subscribing, the gates on the next
// packet, the offer's refusals, and that every failure and every leave lets
// go of each connection, track and binding (the engine's live counters).
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "fixture.h"
#include "media/engine/client_peer.h"
#include "media/engine/media_api.h"
#include "media/proto/rtp.h"
#include "media/voice/voice.h"
#include "moderation/moderation.h"
#include "session/dispatch.h"
#include "session/state.h"

using namespace pelmar;
using namespace pelmar::media;
using namespace pelmar::session::testing;
using namespace std::chrono_literals;
namespace json = boost::json;

namespace {

bool sameCounts(const mediaEngine::liveCounts& a, const mediaEngine::liveCounts& b) {
  return a.connections == b.connections && a.tracks == b.tracks && a.bindings == b.bindings;
}
std::string show(const mediaEngine::liveCounts& c) {
  return std::to_string(c.connections) + " connections, " + std::to_string(c.tracks) + " tracks, " +
         std::to_string(c.bindings) + " bindings";
}

// A client of the stack's own making, with the server's answer applied.
struct peer {
  std::unique_ptr<clientPeer> client;
  size_t socket = 0;
  std::vector<uint16_t> received;  // sequence numbers of RTP from the server
};

class voiceFixture : public serverFixture {
 public:
  voiceFixture() {
    mediaOptions o;
    o.addresses = {"127.0.0.1"};
    o.ephemeralPort = true;
    auto made = newMediaAPI("", 0, o);
    PELMAR_ASSERT(made.has_value());
    api = std::move(*made);
    srv->api = api.get();
    registerCommands(*srv);
    context = *dtlsContext::create();
  }
  ~voiceFixture() {
    session::closeServer(*srv);
    stopVoice(*srv);
    api->close();
  }

  Status run(const user& u, json::object cmd) {
    if (!cmd.contains("requestId")) cmd["requestId"] = "r" + std::to_string(++requests_);
    return session::dispatch(*srv, u.s, decoded(cmd));
  }
  // A request that must succeed.
  void must(const user& u, json::object cmd) {
    auto type = std::string(cmd.at("type").as_string());
    auto r = run(u, std::move(cmd));
    ASSERT_TRUE(r) << type << ": " << r.error().text;
  }
  std::string sessionOf(const user& u) {
    std::lock_guard lock(srv->mu);
    return u.s->m.VoiceSession;
  }
  user joined(const std::string& name, const std::string& role = "") {
    auto u = connect(name, role);
    EXPECT_TRUE(run(u, {{"type", "join_voice"}, {"channelId", "lounge"}}));
    return u;
  }

  // Offers from a new client peer; on success applies the answer and starts it.
  Result<peer*> offer(const user& u, std::vector<clientSection> sections, json::object fields) {
    auto port = sockets.open();
    PELMAR_ASSERT(port.has_value());
    auto c = clientPeer::create(context, {.sections = std::move(sections), .port = *port});
    PELMAR_ASSERT(c.has_value());
    fields["type"] = "offer";
    fields["sdp"] = (*c)->offer();
    std::string id = "o" + std::to_string(++requests_);
    fields["requestId"] = id;
    if (auto r = run(u, fields); !r) return failure(r.error());
    json::value answer;
    {
      std::lock_guard lock(srv->mu);
      answer = u.io->last("answer");
    }
    PELMAR_ASSERT(answer.is_object() && answer.at("requestId").as_string() == id);
    PELMAR_ASSERT((*c)->applyAnswer(std::string(answer.at("sdp").as_string())).has_value());
    (*c)->start(mediaClock::now());
    auto p = std::make_unique<peer>();
    p->socket = peers_.size();
    p->client = std::move(*c);
    peer* raw = p.get();
    raw->client->onRtp = [raw](std::span<const uint8_t> bytes) {
      if (auto r = ConstRtpPacket::parse(bytes)) raw->received.push_back(r->sequenceNumber());
    };
    peers_.push_back(std::move(p));
    return raw;
  }
  Result<peer*> publishMic(const user& u) {
    return offer(u, {{mediaKind::audio, true, false}}, {{"sessionId", sessionOf(u)}});
  }
  Result<peer*> subscribe(const user& u, const user& speaker) {
    return offer(u, {{mediaKind::audio, false, true}}, {{"sessionId", sessionOf(u)}, {"targetId", speaker.s->m.ID}});
  }

  bool until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    std::vector<clientPeer*> all;
    for (auto& p : peers_) all.push_back(p->client.get());
    return sockets.runUntil(all, done, timeout);
  }
  bool connected(std::initializer_list<peer*> which) {
    return until([&] { return std::all_of(which.begin(), which.end(), [](peer* p) { return p->client->connected(); }); });
  }
  void send(peer& p, uint16_t seq) {
    ASSERT_TRUE(p.client->sendRtp(0, seq, 960u * seq, false, std::vector<uint8_t>(80, 1)));
    sockets.flush(p.socket, *p.client);
  }
  // Waits until the engine's counters settle at `want`.
  bool countsBecome(const mediaEngine::liveCounts& want) {
    return until([&] { return sameCounts(api->live(), want); });
  }

  std::unique_ptr<mediaAPI> api;
  std::shared_ptr<dtlsContext> context;
  clientSockets sockets;

 private:
  std::vector<std::unique_ptr<peer>> peers_;
  int requests_ = 0;
};

}  // namespace

// Each gate closes on the next packet and opens again: packets sent while it
// was closed never arrive, though the publisher's connection stays up. The
// packet sent after reopening arrives after any stray one would have (one
// socket, one path), so its arrival proves the closed ones were dropped.
TEST(Voice, EachGateSilencesTheSpeakerOnTheNextPacket) {
  voiceFixture f;
  auto a = f.joined("Аня");
  auto b = f.joined("Боря");
  auto mic = f.publishMic(a);
  ASSERT_TRUE(mic) << mic.error().text;
  auto ear = f.subscribe(b, a);
  ASSERT_TRUE(ear) << ear.error().text;
  ASSERT_TRUE(f.connected({*mic, *ear}));

  struct gate {
    const char* name;
    std::function<void()> close, open;
  };
  const gate gates[] = {
      {"muted", [&] { f.must(a, {{"type", "voice_state"}, {"muted", true}}); },
       [&] { f.must(a, {{"type", "voice_state"}, {"muted", false}}); }},
      {"deafened", [&] { f.must(a, {{"type", "voice_state"}, {"deafened", true}}); },
       [&] { f.must(a, {{"type", "voice_state"}}); }},
      {"server-muted", [&] { f.must(a, {{"type", "server_mute"}, {"targetId", a.s->m.ID}, {"muted", true}}); },
       [&] { f.must(a, {{"type", "server_mute"}, {"targetId", a.s->m.ID}, {"muted", false}}); }},
      {"no speak permission", [&] {
         f.override("lounge", "member", {}, {"speak"});
         std::lock_guard lock(f.srv->mu);
         session::broadcastStateLocked(*f.srv);
       },
       [&] {
         f.override("lounge", "member", {}, {});
         std::lock_guard lock(f.srv->mu);
         session::broadcastStateLocked(*f.srv);
       }},
  };
  // Server-muting oneself needs mute_members.
  f.override("lounge", "member", {"mute_members"}, {});
  uint16_t seq = 100;
  f.send(**mic, seq);
  ASSERT_TRUE(f.until([&] { return (*ear)->received.size() == 1; }));
  auto publisher = a.s->voice->publisher;
  for (const auto& g : gates) {
    SCOPED_TRACE(g.name);
    (*ear)->received.clear();
    g.close();
    uint64_t arrived = publisher->stats().rtpReceived;
    for (int i = 0; i < 5; ++i) f.send(**mic, ++seq);
    // The engine took all five before the gate opens again.
    ASSERT_TRUE(f.until([&] { return publisher->stats().rtpReceived == arrived + 5; }));
    g.open();
    uint16_t marker = ++seq;
    f.send(**mic, marker);
    ASSERT_TRUE(f.until([&] { return !(*ear)->received.empty(); }));
    EXPECT_EQ((*ear)->received, std::vector<uint16_t>{marker});
    EXPECT_EQ(publisher->state(), peerState::connected);
  }
}

TEST(Voice, OfferRefusals) {
  voiceFixture f;
  auto a = f.joined("Аня");
  auto b = f.joined("Боря");
  auto outsider = f.connect("Вне");
  auto elsewhere = f.connect("Там");
  ASSERT_TRUE(f.run(elsewhere, {{"type", "join_voice"}, {"channelId", "focus"}}));
  ASSERT_TRUE(f.run(b, {{"type", "start_screen"}}));
  std::string oldSession = f.sessionOf(a);
  auto again = f.connect("Снова");
  ASSERT_TRUE(f.run(again, {{"type", "join_voice"}, {"channelId", "lounge"}}));
  std::string stale = f.sessionOf(again);
  ASSERT_TRUE(f.run(again, {{"type", "join_voice"}, {"channelId", "lounge"}}));
  // Four voices and one share's two tracks; no connection yet.
  const mediaEngine::liveCounts before{0, 6, 0};
  ASSERT_TRUE(f.countsBecome(before)) << show(f.api->live());

  const std::vector<clientSection> audioIn = {{mediaKind::audio, false, true}};
  const std::vector<clientSection> audioOut = {{mediaKind::audio, true, false}};
  const std::vector<clientSection> screenIn = {{mediaKind::video, false, true}, {mediaKind::audio, false, true}};
  struct row {
    const char* name;
    const user* who;
    std::vector<clientSection> sections;
    json::object fields;
    std::string want;
  };
  std::string as = f.sessionOf(a);
  const row rows[] = {
      {"unknown media", &a, audioOut, {{"sessionId", as}, {"media", "video"}}, "Неизвестный тип медиа"},
      {"not in voice", &outsider, audioOut, {{"sessionId", as}}, "Голосовая сессия уже завершена"},
      {"an earlier voice session", &again, audioOut, {{"sessionId", stale}}, "Голосовая сессия уже завершена"},
      {"no such target", &a, audioIn, {{"sessionId", as}, {"targetId", "nobody"}}, "Участник уже вышел из комнаты"},
      {"oneself", &a, audioIn, {{"sessionId", as}, {"targetId", a.s->m.ID}}, "Участник уже вышел из комнаты"},
      {"target out of voice", &a, audioIn, {{"sessionId", as}, {"targetId", outsider.s->m.ID}},
       "Участник уже вышел из комнаты"},
      {"target in another room", &a, audioIn, {{"sessionId", as}, {"targetId", elsewhere.s->m.ID}},
       "Участник уже вышел из комнаты"},
      {"watching a share without video yet", &a, screenIn,
       {{"sessionId", as}, {"targetId", b.s->m.ID}, {"media", "screen"}}, "Демонстрация экрана уже завершена"},
      {"watching a member who shares nothing", &b, screenIn,
       {{"sessionId", f.sessionOf(b)}, {"targetId", a.s->m.ID}, {"media", "screen"}},
       "Демонстрация экрана уже завершена"},
      {"publishing a screen that is not one's share", &b, {{mediaKind::video, true, false}},
       {{"sessionId", "other"}, {"media", "screen"}}, "Демонстрация экрана уже завершена"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = f.offer(*r.who, r.sections, r.fields);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, r.want);
  }
  EXPECT_EQ(errorOf(f.run(a, {{"type", "offer"}, {"sdp", "v=0"}, {"requestId", ""}})),
            "Неполное предложение соединения");
  EXPECT_EQ(errorOf(f.run(a, {{"type", "offer"}, {"sessionId", as}})), "Неполное предложение соединения");
  // An offer that does not parse fails after the connection was made: it is released and closed.
  EXPECT_EQ(errorOf(f.run(a, {{"type", "offer"}, {"sdp", "v=0\r\nnonsense"}, {"sessionId", as}})),
            "Не удалось согласовать кодек");
  {
    std::lock_guard lock(f.srv->mu);
    EXPECT_FALSE(a.s->voice->publisher) << "the failed microphone offer left no registration";
  }
  EXPECT_TRUE(f.countsBecome(before)) << show(f.api->live()) << " against " << show(before);

  // A second microphone is refused and its connection closed; the first stays.
  auto first = f.publishMic(a);
  ASSERT_TRUE(first);
  const mediaEngine::liveCounts withOne{1, before.tracks, 0};
  auto second = f.publishMic(a);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().text, "Микрофон уже подключён");
  EXPECT_TRUE(f.countsBecome(withOne)) << show(f.api->live());
  EXPECT_NE(a.s->voice->publisher->state(), peerState::closed);
}

// Re-subscribing replaces the old connection; a new voice session of the
// speaker ends every receiving connection of the old one; leaving and the end
// of the session let go of everything.
TEST(Voice, SubscriptionsFollowVoiceSessionsAndNothingIsLeftAfterLeaving) {
  voiceFixture f;
  auto empty = f.api->live();
  auto a = f.joined("Аня");
  auto b = f.joined("Боря");
  auto c = f.joined("Вика");
  ASSERT_TRUE(f.publishMic(a));
  auto first = f.subscribe(b, a);
  ASSERT_TRUE(first);
  auto firstPc = b.s->voice->subscribers.at(a.s->m.ID);
  ASSERT_TRUE(f.subscribe(b, a));
  EXPECT_NE(b.s->voice->subscribers.at(a.s->m.ID), firstPc);
  EXPECT_TRUE(f.until([&] { return firstPc->state() == peerState::closed; })) << "the replaced connection is closed";
  auto third = f.subscribe(c, a);
  ASSERT_TRUE(third);
  ASSERT_TRUE(f.subscribe(a, b));
  ASSERT_TRUE(f.connected({*third}));

  // Speaker A joins again: B's and C's connections for A go; A's own too.
  auto stale = c.s->voice->subscribers.at(a.s->m.ID);
  ASSERT_TRUE(f.run(a, {{"type", "join_voice"}, {"channelId", "lounge"}}));
  EXPECT_FALSE(b.s->voice->subscribers.contains(a.s->m.ID));
  EXPECT_FALSE(c.s->voice->subscribers.contains(a.s->m.ID));
  EXPECT_TRUE(a.s->voice->subscribers.empty());
  EXPECT_TRUE(f.until([&] { return stale->state() == peerState::closed; }));
  // B subscribes anew to A's new session, and it carries A's new microphone.
  auto mic = f.publishMic(a);
  ASSERT_TRUE(mic);
  ASSERT_TRUE(f.run(b, {{"type", "unsubscribe"}, {"targetId", a.s->m.ID}}));
  auto ear = f.subscribe(b, a);
  ASSERT_TRUE(ear);
  ASSERT_TRUE(f.connected({*mic, *ear}));
  f.send(**mic, 7);
  ASSERT_TRUE(f.until([&] { return (*ear)->received == std::vector<uint16_t>{7}; }));

  for (const auto* u : {&a, &b}) ASSERT_TRUE(f.run(*u, {{"type", "leave_voice"}}));
  {
    std::lock_guard lock(f.srv->mu);
    EXPECT_TRUE(c.s->voice->subscribers.empty());
    EXPECT_TRUE(a.s->m.VoiceChannel.empty() && a.s->m.VoiceSession.empty() && !a.s->voice);
  }
  // The last member's session ends the way a closed connection ends it.
  session::afterUnlock later;
  {
    std::lock_guard lock(f.srv->mu);
    f.srv->ext.leaveVoiceLocked(*f.srv, *c.s, later);
  }
  for (auto& fn : later) fn();
  firstPc.reset();  // a closed connection keeps what it negotiated while someone holds it
  stale.reset();
  EXPECT_TRUE(f.countsBecome(empty)) << show(f.api->live()) << " against " << show(empty);
}

// A listener whose receiving connection went down subscribes again, over and
// over while it retries, with or without an "unsubscribe" first: each offer
// replaces the connection before it, nothing piles up on the server, and the
// last one carries the speaker's voice.
TEST(Voice, RepeatedSubscriptionsToOneSpeakerReplaceEachOther) {
  voiceFixture f;
  auto a = f.joined("Аня");
  auto b = f.joined("Боря");
  auto mic = f.publishMic(a);
  ASSERT_TRUE(mic);
  auto ear = f.subscribe(b, a);
  ASSERT_TRUE(ear);
  ASSERT_TRUE(f.connected({*mic, *ear}));
  const auto one = f.api->live();
  std::vector<peer*> old;
  for (int i = 0; i < 4; i++) {
    old.push_back(*ear);
    if (i % 2) {
      ASSERT_TRUE(f.run(b, {{"type", "unsubscribe"}, {"targetId", a.s->m.ID}}));
    }
    ear = f.subscribe(b, a);
    ASSERT_TRUE(ear) << i << ": " << ear.error().text;
  }
  {
    std::lock_guard lock(f.srv->mu);
    EXPECT_EQ(b.s->voice->subscribers.size(), 1u);
  }
  ASSERT_TRUE(f.connected({*ear}));
  EXPECT_TRUE(f.countsBecome(one)) << show(f.api->live()) << " against " << show(one);
  f.send(**mic, 9);
  ASSERT_TRUE(f.until([&] { return (*ear)->received == std::vector<uint16_t>{9}; }));
  for (auto* p : old) EXPECT_TRUE(p->received.empty()) << "a replaced connection still carries the voice";
}

// A member who leaves while someone's offer for their voice is on its way
// makes that offer fail, and nothing stays registered.
TEST(Voice, AnOfferWhoseTargetLeftMeanwhileIsReleased) {
  voiceFixture f;
  auto a = f.joined("Аня");
  auto b = f.joined("Боря");
  auto before = f.api->live();
  auto c = clientPeer::create(f.context, {.sections = {{mediaKind::audio, false, true}}});
  auto cmd = decoded({{"type", "offer"}, {"requestId", "x"}, {"sdp", (*c)->offer()}, {"sessionId", f.sessionOf(b)},
                      {"targetId", a.s->m.ID}});
  preparedOffer p;
  {
    std::lock_guard lock(f.srv->mu);
    auto r = prepareOfferLocked(*f.srv, b.s, cmd);
    ASSERT_TRUE(r) << r.error().text;
    p = std::move(*r);
    EXPECT_TRUE(p.valid());
  }
  ASSERT_TRUE(f.run(a, {{"type", "leave_voice"}}));
  {
    std::lock_guard lock(f.srv->mu);
    EXPECT_FALSE(p.valid()) << "the answer is refused with the room-changed error";
    p.release();
    EXPECT_FALSE(b.s->voice->subscribers.contains(a.s->m.ID));
  }
  p.pc->close();
  p = {};
  // A's voice track went with A's voice session.
  EXPECT_TRUE(f.countsBecome({before.connections, before.tracks - 1, 0})) << show(f.api->live());
}

TEST(Voice, KeyframeRequestsReachTheSharerAtMostOncePerInterval) {
  keyframeLimiter k;
  EXPECT_TRUE(k.request()) << "the window is taken even before the video arrives";
  EXPECT_EQ(k.sent(), 0u);
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(k.request());
}

// The voice room commands' refusals, each from a state where it applies.
TEST(VoiceCommands, Refusals) {
  voiceFixture f;
  auto mod = f.joined("Модератор", "moderator");
  auto peer = f.joined("Равный", "moderator");
  auto a = f.joined("Аня");
  auto out = f.connect("Вне");
  f.override("focus", "member", {}, {"screen"});
  auto elsewhere = f.connect("Там");
  ASSERT_TRUE(f.run(elsewhere, {{"type", "join_voice"}, {"channelId", "focus"}}));
  struct row {
    const user* who;
    json::object cmd;
    std::string want;
  };
  const row rows[] = {
      {&a, {{"type", "join_voice"}, {"channelId", "general"}}, "Голосовой канал не найден"},
      {&a, {{"type", "join_voice"}, {"channelId", "nowhere"}}, "Голосовой канал не найден"},
      {&out, {{"type", "voice_state"}, {"muted", true}}, "Сначала подключитесь к голосовому каналу"},
      {&out, {{"type", "raise_hand"}, {"on", true}}, "Сначала зайдите в голосовой канал"},
      {&out, {{"type", "start_screen"}}, "Сначала зайдите в голосовой канал"},
      {&elsewhere, {{"type", "start_screen"}}, "В этом канале вам нельзя показывать экран"},
      {&mod, {{"type", "move_member"}, {"targetId", out.s->m.ID}}, "Человек не в голосовом канале"},
      {&mod, {{"type", "server_mute"}, {"targetId", "nobody"}, {"muted", true}}, "Человек не в голосовом канале"},
      {&a, {{"type", "move_member"}, {"targetId", mod.s->m.ID}}, "Недостаточно прав"},
      {&mod, {{"type", "move_member"}, {"targetId", peer.s->m.ID}}, "Недостаточно прав"},
      {&a, {{"type", "server_mute"}, {"targetId", a.s->m.ID}, {"muted", true}}, "Недостаточно прав"},
      {&mod, {{"type", "server_mute"}, {"targetId", peer.s->m.ID}, {"muted", true}}, "Недостаточно прав"},
      {&mod, {{"type", "move_member"}, {"targetId", a.s->m.ID}, {"channelId", "general"}},
       "Переместить можно только в голосовой канал, где у вас есть это право"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(json::serialize(r.cmd));
    r.who->io->frames.clear();
    EXPECT_EQ(errorOf(f.run(*r.who, r.cmd)), r.want);
    EXPECT_TRUE(r.who->io->frames.empty()) << "nothing changes, nothing is sent";
  }
  // Nothing is ever refused here, whatever the target.
  for (const char* type : {"unsubscribe", "unwatch", "stop_screen"})
    EXPECT_TRUE(f.run(out, {{"type", type}, {"targetId", "nobody"}}));
  EXPECT_TRUE(out.io->frames.empty());
}

TEST(VoiceCommands, StateRules) {
  voiceFixture f;
  auto mod = f.joined("Модератор", "moderator");
  auto a = f.joined("Аня");
  auto viewer = f.connect("Зритель");
  auto member = [&](const user& u) { return u.s->m; };

  // Deafened implies muted; a muted member's "speaking" changes nothing and sends nothing.
  ASSERT_TRUE(f.run(a, {{"type", "join_voice"}, {"channelId", "lounge"}, {"deafened", true}}));
  EXPECT_TRUE(member(a).Muted && member(a).Deafened);
  viewer.io->frames.clear();
  ASSERT_TRUE(f.run(a, {{"type", "speaking"}, {"speaking", true}}));
  EXPECT_TRUE(viewer.io->last("speaking").is_null());
  // Unmuted, "speaking" reaches the room's viewers once; a repeat is ignored.
  ASSERT_TRUE(f.run(a, {{"type", "voice_state"}}));
  viewer.io->frames.clear();
  ASSERT_TRUE(f.run(a, {{"type", "speaking"}, {"speaking", true}}));
  ASSERT_TRUE(f.run(a, {{"type", "speaking"}, {"speaking", true}}));
  EXPECT_EQ(viewer.io->messages().size(), 1u);
  EXPECT_EQ(json::serialize(viewer.io->last("speaking")),
            json::serialize(json::object{{"type", "speaking"}, {"id", a.s->m.ID}, {"speaking", true}}));
  // A server mute silences "speaking" at once; it outlives leaving and joining again.
  ASSERT_TRUE(f.run(mod, {{"type", "server_mute"}, {"targetId", a.s->m.ID}, {"muted", true}}));
  EXPECT_TRUE(member(a).ServerMuted);
  EXPECT_FALSE(member(a).Speaking);
  ASSERT_TRUE(f.run(a, {{"type", "leave_voice"}}));
  ASSERT_TRUE(f.run(a, {{"type", "join_voice"}, {"channelId", "lounge"}}));
  EXPECT_TRUE(member(a).ServerMuted);
  EXPECT_FALSE(a.s->voice->micGate->open());

  // A member who may speak cannot raise a hand; one who may not can, until granted voice.
  ASSERT_TRUE(f.run(a, {{"type", "raise_hand"}, {"on", true}}));
  EXPECT_FALSE(member(a).Hand);
  EXPECT_FALSE(a.io->last("done").is_null());
  f.override("lounge", "member", {}, {"speak"});
  {
    std::lock_guard lock(f.srv->mu);
    session::broadcastStateLocked(*f.srv);
  }
  ASSERT_TRUE(f.run(a, {{"type", "raise_hand"}, {"on", true}}));
  EXPECT_TRUE(member(a).NoVoice && member(a).Hand);
  f.grant("lounge", a.s->m.UID, "voice");
  {
    std::lock_guard lock(f.srv->mu);
    session::broadcastStateLocked(*f.srv);
  }
  EXPECT_FALSE(member(a).NoVoice || member(a).Hand);

  // Moving oneself needs no right and only tells oneself; moving out of
  // voice takes the member out.
  a.io->frames.clear();
  ASSERT_TRUE(f.run(a, {{"type", "move_member"}, {"targetId", a.s->m.ID}, {"channelId", "focus"}}));
  EXPECT_EQ(json::serialize(a.io->last("moved")),
            json::serialize(json::object{{"type", "moved"}, {"channelId", "focus"}, {"by", "Аня"}}));
  EXPECT_EQ(member(a).VoiceChannel, "lounge") << "the client joins the destination itself";
  ASSERT_TRUE(f.run(mod, {{"type", "move_member"}, {"targetId", a.s->m.ID}, {"channelId", ""}}));
  EXPECT_TRUE(member(a).VoiceChannel.empty());
  EXPECT_FALSE(a.io->last("moved").is_null());

  // A new share replaces the old one: its viewers are let go and everyone is told.
  ASSERT_TRUE(f.run(mod, {{"type", "start_screen"}}));
  auto first = mod.s->voice->screen;
  {
    std::lock_guard lock(f.srv->mu);
    mod.s->m.Screen = first->id;  // as when its video arrives
  }
  viewer.io->frames.clear();
  ASSERT_TRUE(f.run(mod, {{"type", "start_screen"}}));
  EXPECT_NE(mod.s->voice->screen, first);
  EXPECT_FALSE(first->gate->open()) << "the old share forwards nothing more";
  EXPECT_TRUE(member(mod).Screen.empty());
  EXPECT_FALSE(viewer.io->last("state").is_null());
  // Stopping a share whose video never arrived tells nobody.
  viewer.io->frames.clear();
  ASSERT_TRUE(f.run(mod, {{"type", "stop_screen"}}));
  EXPECT_FALSE(mod.s->voice->screen);
  EXPECT_TRUE(viewer.io->frames.empty());
}

// A kicked member is out of voice at once, before its connection has ended,
// and what it had in voice is let go.
TEST(Voice, AKickTakesTheMemberOutOfVoiceAtOnce) {
  voiceFixture f;
  moderation::registerCommands(*f.srv);
  auto mod = f.joined("Модератор", "moderator");
  auto a = f.joined("Аня");
  ASSERT_TRUE(f.publishMic(a));
  ASSERT_TRUE(f.subscribe(mod, a));
  ASSERT_TRUE(f.run(mod, {{"type", "kick"}, {"targetId", a.s->m.ID}}));
  {
    std::lock_guard lock(f.srv->mu);
    EXPECT_TRUE(a.s->dropped);
    EXPECT_FALSE(a.s->voice);
    EXPECT_FALSE(mod.s->voice->subscribers.contains(a.s->m.ID));
  }
  EXPECT_TRUE(f.countsBecome({0, 1, 0})) << show(f.api->live()) << ": the moderator's own voice track only";
}
