/*
 * Builds the per-viewer `state` frames as JSON text and sends them, along with channel messages,
 * to the sessions allowed to see them. A snapshot encodes the parts shared by all viewers once. It
 * groups viewers into classes whose permissions evaluate alike, builds the member list once per
 * pattern of visible voice channels, and caches finished frames by class, role id and room lists.
 * broadcastStateLocked refreshes the derived member fields and drops the cached snapshot. It then
 * either pushes each session a frame or tells its transport to build one later through
 * stateFrameFor. That call rebuilds the snapshot lazily in srv.lastState and shares it until the
 * next broadcast.
 */
#include "session/state.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <tuple>
#include <unordered_map>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "session/fanout_trace.h"
#include "session/permissions.h"
#include "session/send.h"
#include "session/server.h"
#include "store/store.h"
#include "util/text.h"

namespace pelmar::session {
namespace json = boost::json;

namespace {

// The role name and colour every viewer sees for the owner in place of a role's own.
constexpr std::string_view ownerRoleName = "Владелец";
constexpr std::string_view ownerRoleColor = "#f0a35b";

// A JSON string literal (RFC 8259 section 7) appended to `out`: quotation
// mark, reverse solidus and control characters escaped, everything else as
// it is.
void appendText(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  // Start of the run of plain bytes not yet copied; plain runs are appended in one piece when an
  // escaped byte or the end is reached.
  size_t plain = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    // Bytes at or above 0x80 pass through untouched, so UTF-8 text is kept as it is.
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(s.data() + plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += hex[c >> 4];
        out += hex[c & 15];
    }
  }
  out.append(s.data() + plain, s.size() - plain);
  out += '"';
}

std::string encText(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  appendText(out, s);
  return out;
}

// The member entry of a state, as toJSON(member) gives it, written straight
// into text: a broadcast encodes every member, so this is its main cost.
std::string encMember(const member& m) {
  std::string o;
  // A size estimate for the fixed keys and values plus the variable-length texts, so most members
  // encode without reallocating.
  o.reserve(320 + m.Name.size() + m.Alias.size() + m.RoleName.size());
  auto key = [&](std::string_view k) {
    // The first key opens the object and every later key is preceded by a comma.
    o += o.empty() ? '{' : ',';
    o += '"';
    o += k;
    o += "\":";
  };
  auto text = [&](std::string_view k, std::string_view v) {
    key(k);
    appendText(o, v);
  };
  auto flag = [&](std::string_view k, bool v) {
    key(k);
    o += v ? "true" : "false";
  };
  text("id", m.ID);
  text("uid", m.UID);
  text("name", m.Name);
  text("alias", m.Alias);
  flag("registered", m.Registered);
  flag("admin", m.Admin);
  flag("owner", m.Owner);
  text("role", m.Role);
  text("roleName", m.RoleName);
  text("roleColor", m.RoleColor);
  flag("serverMuted", m.ServerMuted);
  flag("noVoice", m.NoVoice);
  flag("hand", m.Hand);
  // "hidden" is written only when set, so ordinary entries stay shorter.
  if (m.Hidden) flag("hidden", true);
  text("voiceChannel", m.VoiceChannel);
  text("voiceSession", m.VoiceSession);
  flag("muted", m.Muted);
  flag("deafened", m.Deafened);
  flag("speaking", m.Speaking);
  text("screen", m.Screen);
  flag("screenAudio", m.ScreenAudio);
  text("avatar", m.Avatar);
  o += '}';
  return o;
}

template <class T>
std::string encList(const std::vector<T>& items) {
  json::array a;
  a.reserve(items.size());
  for (const auto& i : items) a.emplace_back(access::toJSON(i));
  return json::serialize(a);
}

json::value updateValueLocked(const server& srv, bool allowed) {
  return srv.ext.updateValueLocked ? srv.ext.updateValueLocked(srv, allowed) : json::value(nullptr);
}

// The encoded name lists of permission sets; there are few distinct sets.
class permLists {
 public:
  const std::string& of(const access::permSet& s) {
    // Keyed by the set's bits, so every viewer class with equal permissions shares one encoded
    // name list.
    auto [it, fresh] = byBits_.try_emplace(s.to_ulong());
    if (fresh) {
      json::array a;
      for (const auto& n : access::permNames(s)) a.emplace_back(n);
      it->second = json::serialize(a);
    }
    return it->second;
  }

 private:
  std::unordered_map<unsigned long, std::string> byBits_;
};

// One broadcast's worth of state building. Everything that is the same for
// all viewers is encoded once; viewers whose permissions cannot differ
// (same resolved role, no grants of their own, or both owners) form a class
// evaluated once; viewers who get the same bytes share one frame.
class snapshot {
 public:
  explicit snapshot(server& srv);
  std::shared_ptr<const std::string> frameFor(const session& viewer);

 private:
  struct viewerClass {
    bool owner = false;
    // Ends with the channels array; the frame continues with "members" right after it.
    std::string layout;   // the categories array, then "channels" with its array
    size_t members = 0;   // index into membersLists_
    std::string meTail;   // rank, perms and scopes of "me", then "serverUpdate"
  };

  size_t classOf(const session& viewer);
  viewerClass buildClass(const session& viewer, const access::role* r);
  size_t membersFor(const std::vector<access::permSet>& channelPerms);
  std::string roomsFor(const session& viewer) const;

  server& srv_;
  std::string head_;       // from the opening brace to "categories":
  std::string roleBlock_;  // roles, defaultRole, overrides, grants
  std::string noRooms_;    // the room lists of a viewer with none
  std::vector<std::string> channelJSON_, categoryJSON_;  // layout order
  std::unordered_map<std::string_view, size_t> channelIndex_, categoryIndex_;
  // Members in sorted order, encoded as everyone sees them and hidden.
  std::vector<std::shared_ptr<const std::string>> shown_;
  std::vector<std::string> hidden_;
  std::vector<int> memberVoice_;              // index into voiceChannels_, or -1
  std::vector<std::string> voiceChannels_;    // the voice channels someone is in
  // Keyed by the string of visible voice channel flags that membersFor builds.
  std::map<std::string, size_t> membersByVisibility_;
  std::vector<std::string> membersLists_;
  // Keyed by resolved role, or nullptr for owners, plus the user id for users with grants, or ""
  // otherwise.
  std::map<std::pair<const access::role*, std::string>, size_t> classIndex_;
  std::vector<viewerClass> classes_;
  std::map<std::tuple<size_t, std::string, std::string>, std::shared_ptr<const std::string>> frames_;
  permLists permLists_;
};

snapshot::snapshot(server& srv) : srv_(srv) {
  // Room passes and refusals that have expired are dropped first, so the room lists below never
  // show them.
  if (srv.ext.expireRoomsLocked) srv.ext.expireRoomsLocked(srv);

  head_ = "{\"type\":\"state\",\"serverName\":" + encText(srv.cfg.Name) +
          ",\"welcome\":" + encText(srv.cfg.Welcome) + ",\"description\":" + encText(srv.cfg.Description) +
          ",\"serverAvatar\":" + encText(srv.st->setting("serverAvatar").value_or("")) +
          ",\"serverBanner\":" + encText(srv.st->setting("serverBanner").value_or("")) +
          ",\"maxUploadMB\":" + std::to_string(srv.cfg.MaxUploadMB) + ",\"version\":" + encText(config::buildVersion) +
          ",\"categories\":";
  // Ends with a comma because the viewer's room lists follow directly, before "me".
  roleBlock_ = ",\"roles\":" + encList(srv.access.roles()) + ",\"defaultRole\":" + encText(srv.access.defaultRole()) +
               ",\"overrides\":" + encList(srv.access.overrideList()) +
               ",\"grants\":" + encList(srv.access.grantList()) + ",";
  noRooms_ = "\"joinRequests\":[],\"waitingRooms\":[],\"roomPasses\":[]";

  for (size_t i = 0; i < srv.channels.size(); ++i) {
    channelJSON_.push_back(json::serialize(toJSON(srv.channels[i])));
    channelIndex_.emplace(srv.channels[i].ID, i);
  }
  for (size_t k = 0; k < srv.categories.size(); ++k) {
    categoryJSON_.push_back(json::serialize(toJSON(srv.categories[k])));
    categoryIndex_.emplace(srv.categories[k].ID, k);
  }

  // Sorted by the lower-cased name; equal names in no fixed order.
  std::vector<session*> order;
  order.reserve(srv.clients.size());
  for (const auto& [id, s] : srv.clients) {
    auto& e = s->encoded;
    // A member is re-encoded only when it differs from the copy it was last encoded from; the sort
    // key is recomputed only when the name changed.
    if (!e.entry || !(e.from == s->m)) {
      if (!e.entry || e.from.Name != s->m.Name) e.sortKey = foldCase(s->m.Name);
      e.from = s->m;
      e.entry = std::make_shared<const std::string>(encMember(s->m));
    }
    order.push_back(s.get());
  }
  std::sort(order.begin(), order.end(), [](const session* a, const session* b) { return a->encoded.sortKey < b->encoded.sortKey; });
  std::map<std::string_view, int> voiceIndex;
  for (const session* s : order) {
    const member* m = &s->m;
    shown_.push_back(s->encoded.entry);
    if (m->VoiceChannel.empty()) {
      hidden_.emplace_back();
      memberVoice_.push_back(-1);
      continue;
    }
    // The version shown to viewers who may not see this member's voice channel: no channel, voice
    // session, screen or speaking, and marked hidden.
    member h = *m;
    h.VoiceChannel.clear();
    h.VoiceSession.clear();
    h.Screen.clear();
    h.Speaking = false;
    h.Hidden = true;
    hidden_.push_back(encMember(h));
    // Numbers the occupied voice channels in the order their first member appears; the keys are
    // views into the session's own member.
    auto [it, fresh] = voiceIndex.try_emplace(m->VoiceChannel, int(voiceChannels_.size()));
    if (fresh) voiceChannels_.push_back(m->VoiceChannel);
    memberVoice_.push_back(it->second);
  }
}

size_t snapshot::membersFor(const std::vector<access::permSet>& channelPerms) {
  // The member list depends only on which occupied voice channels are visible.
  std::string visible(voiceChannels_.size(), '0');
  for (size_t j = 0; j < voiceChannels_.size(); ++j) {
    auto it = channelIndex_.find(voiceChannels_[j]);
    if (it != channelIndex_.end() && channelPerms[it->second].test(access::permBit("view"))) visible[j] = '1';
  }
  auto [it, fresh] = membersByVisibility_.try_emplace(visible, membersLists_.size());
  if (!fresh) return it->second;
  // Two brackets plus each shown entry and a comma; only a reservation hint, since hidden entries
  // differ in length.
  size_t bytes = 2;
  for (const auto& s : shown_) bytes += s->size() + 1;
  std::string list;
  list.reserve(bytes);
  list += '[';
  for (size_t i = 0; i < shown_.size(); ++i) {
    if (i) list += ',';
    int v = memberVoice_[i];
    // Members not in voice, or in a visible channel, get their shown entry; those in an invisible
    // channel get the hidden one.
    list += v >= 0 && visible[size_t(v)] == '0' ? hidden_[i] : *shown_[i];
  }
  list += ']';
  membersLists_.push_back(std::move(list));
  return it->second;
}

snapshot::viewerClass snapshot::buildClass(const session& viewer, const access::role* r) {
  const auto& d = srv_.access;
  // classOf passes nullptr for owners, so the owner's role is resolved here from this viewer.
  bool owner = r == nullptr;
  const access::role& resolved = owner ? d.resolve(viewer.m.Role) : *r;
  viewerClass vc;
  vc.owner = owner;

  // A null scope gives the server-wide permissions used for "perms", rank-related checks and
  // update management.
  access::permSet serverWide = d.evaluate(viewer.m.UID, owner, resolved, nullptr);
  std::vector<access::permSet> channelPerms;
  channelPerms.reserve(srv_.channels.size());
  std::string channels = "[", scopes = "{";
  std::vector<bool> categoryUsed(srv_.categories.size(), false);
  for (size_t i = 0; i < srv_.channels.size(); ++i) {
    const channel& c = srv_.channels[i];
    access::scopeRef ref = scopeOf(c);
    channelPerms.push_back(d.evaluate(viewer.m.UID, owner, resolved, &ref));
    // Channels the class may not view are left out of both "channels" and "scopes", but their
    // permissions stay in channelPerms for membersFor.
    if (!channelPerms.back().test(access::permBit("view"))) continue;
    if (channels.size() > 1) channels += ',';
    channels += channelJSON_[i];
    if (scopes.size() > 1) scopes += ',';
    scopes += encText(c.ID) + ":" + permLists_.of(channelPerms.back());
    // Marks the category of every visible channel, so only categories with something visible get
    // listed below.
    if (auto k = categoryIndex_.find(c.CategoryID); k != categoryIndex_.end()) categoryUsed[k->second] = true;
  }
  // Viewers who may manage channels see every category, including empty or fully hidden ones.
  bool allCategories = serverWide.test(access::permBit("manage_channels"));
  std::string categories = "[";
  for (size_t k = 0; k < srv_.categories.size(); ++k) {
    const category& cat = srv_.categories[k];
    // Every category has its scope entry, visible or not.
    access::scopeRef ref{cat.ID, cat.ID, false};
    if (scopes.size() > 1) scopes += ',';
    scopes += encText(cat.ID) + ":" + permLists_.of(d.evaluate(viewer.m.UID, owner, resolved, &ref));
    if (!allCategories && !categoryUsed[k]) continue;
    if (categories.size() > 1) categories += ',';
    categories += categoryJSON_[k];
  }
  // The leading "[" of each array was written when it was started, so only the closing brackets
  // are added here.
  vc.layout = categories + "],\"channels\":" + channels + "]";
  vc.members = membersFor(channelPerms);
  // The "}}" closes "scopes" and then "me"; the final "}" closes the whole frame.
  vc.meTail = ",\"rank\":" + std::to_string(access::rankOf(d, owner, resolved.ID)) +
              ",\"perms\":" + permLists_.of(serverWide) + ",\"scopes\":" + scopes +
              "}},\"serverUpdate\":" + json::serialize(updateValueLocked(srv_, managesUpdates(owner, serverWide))) + "}";
  return vc;
}

size_t snapshot::classOf(const session& viewer) {
  // The owner evaluates alike whatever the role; everyone else by resolved
  // role, and by user id too when the user holds a grant.
  const access::role* r = viewer.m.Owner ? nullptr : &srv_.access.resolve(viewer.m.Role);
  // Without grants a user's permissions depend only on the role, so users with the same role share
  // a class; a grant splits the user into a class of their own.
  std::string uid = r && srv_.access.hasGrants(viewer.m.UID) ? viewer.m.UID : "";
  auto [it, fresh] = classIndex_.try_emplace({r, std::move(uid)}, classes_.size());
  if (fresh) classes_.push_back(buildClass(viewer, r));
  return it->second;
}

std::string snapshot::roomsFor(const session& viewer) const {
  // The hook returns "" when all three lists are empty, and the prebuilt empty lists are used
  // instead.
  std::string lists = srv_.ext.roomListsLocked ? srv_.ext.roomListsLocked(srv_, viewer) : std::string();
  return lists.empty() ? noRooms_ : lists;
}

std::shared_ptr<const std::string> snapshot::frameFor(const session& viewer) {
  size_t ci = classOf(viewer);
  std::string rooms = roomsFor(viewer);
  // The role id is part of the key because "me" carries the viewer's own role id, which the class
  // alone does not fix; the room lists differ per viewer.
  auto [it, fresh] = frames_.try_emplace({ci, viewer.m.Role, std::move(rooms)});
  if (!fresh) return it->second;
  const viewerClass& vc = classes_[ci];
  const std::string& members = membersLists_[vc.members];
  std::string role = encText(viewer.m.Role);
  std::string frame;
  // The parts are summed so the frame is built with one allocation; 64 covers the fixed keys added
  // below.
  frame.reserve(head_.size() + vc.layout.size() + members.size() + roleBlock_.size() + std::get<2>(it->first).size() +
                role.size() + vc.meTail.size() + 64);
  frame += head_;
  frame += vc.layout;
  frame += ",\"members\":";
  frame += members;
  frame += roleBlock_;
  frame += std::get<2>(it->first);
  frame += ",\"me\":{\"owner\":";
  frame += vc.owner ? "true" : "false";
  frame += ",\"role\":";
  frame += role;
  frame += vc.meTail;
  it->second = std::make_shared<const std::string>(std::move(frame));
  return it->second;
}

}  // namespace

// Wraps the snapshot so the server can hold it through a forward-declared type.
struct stateCache {
  explicit stateCache(server& srv) : snap(srv) {}
  snapshot snap;
};

namespace {

snapshot& lastSnapshotLocked(server& srv) {
  // Built on the first request after a broadcast has reset it; every frame until the next reset
  // comes from this one snapshot.
  if (!srv.lastState) srv.lastState = std::make_shared<stateCache>(srv);
  return srv.lastState->snap;
}

}  // namespace

bool managesUpdates(bool owner, const access::permSet& serverWide) {
  return owner || serverWide.test(access::permBit("manage_server"));
}

void refreshMembersLocked(server& srv) {
  for (auto& [id, s] : srv.clients) {
    member& m = s->m;
    m.Admin = isStaffLocked(srv, *s);
    const access::role& r = srv.access.resolve(m.Role);
    m.RoleName = m.Owner ? ownerRoleName : r.Name;
    m.RoleColor = m.Owner ? ownerRoleColor : r.Color;
    // A member in voice without "speak" in that channel is marked as having no voice; someone
    // outside voice never is.
    m.NoVoice = !m.VoiceChannel.empty() && !canInLocked(srv, *s, m.VoiceChannel, "speak");
    // A raised hand only stays for members who may not speak.
    if (!m.NoVoice) m.Hand = false;
    if (m.NoVoice || m.ServerMuted) m.Speaking = false;
  }
  if (srv.ext.membersRefreshedLocked) srv.ext.membersRefreshedLocked(srv);
}

json::object stateForLocked(server& srv, session& viewer) {
  // A fresh snapshot, not the cached one, parsed back into an object for callers that need JSON
  // rather than text.
  snapshot snap(srv);
  return json::parse(*snap.frameFor(viewer)).as_object();
}

void broadcastStateLocked(server& srv) {
  // The derived fields are refreshed first, so the snapshot encodes current members.
  refreshMembersLocked(srv);
  // Dropping the cached snapshot makes the next frame, whether built here or by a writer later,
  // reflect the new data.
  srv.lastState.reset();
  wakeBatch wakes;
  for (auto& [id, s] : srv.clients) {
    if (s->dropped || !s->io) continue;
    if (!s->io->buildsStates()) {
      // The shared snapshot is created by the first such session and reused for the rest.
      sendStateLocked(*s, lastSnapshotLocked(srv).frameFor(*s));
    } else if (!s->io->pushStateLater()) {
      s->io->cancel();  // too slow a reader, as in sendStateLocked
    }
  }
}

// Called by writers that build states themselves; it takes the lock and reuses the snapshot of the
// last broadcast.
std::shared_ptr<const std::string> stateFrameFor(server& srv, session& viewer) {
  std::lock_guard lock(srv.mu);
  return lastSnapshotLocked(srv).frameFor(viewer);
}

void broadcastChannelLocked(server& srv, const std::string& channelId, const json::value& msg) {
  const channel* ch = findChannelLocked(srv, channelId);
  if (!ch) return;  // nobody may view a channel that does not exist
  auto frame = std::make_shared<const std::string>(json::serialize(msg));
  access::scopeRef ref = scopeOf(*ch);
  // Users without grants of their own see the channel as their role does.
  std::map<const access::role*, bool> byRole;
  size_t receivers = 0;
  if (fanoutTrace::on()) fanoutTrace::begin(frame);
  wakeBatch wakes;
  for (auto& [id, s] : srv.clients) {
    if (s->dropped) continue;
    bool view;
    const access::role& r = srv.access.resolve(s->m.Role);
    // The owner receives every channel message without evaluation.
    if (s->m.Owner) {
      view = true;
    } else if (srv.access.hasGrants(s->m.UID)) {
      view = srv.access.evaluate(s->m.UID, false, r, &ref).test(access::permBit("view"));
    } else {
      auto [it, fresh] = byRole.try_emplace(&r, false);
      if (fresh) it->second = srv.access.evaluate(s->m.UID, false, r, &ref).test(access::permBit("view"));
      view = it->second;
    }
    if (!view) continue;
    // Every receiver queues the same shared frame.
    sendFrameLocked(*s, frame);
    ++receivers;
  }
  if (fanoutTrace::on()) fanoutTrace::queued(frame, receivers);
}

}  // namespace pelmar::session
