#include "rooms/layout.h"

#include <algorithm>
#include <thread>
#include <unordered_map>

#include "rooms/rooms.h"
#include "session/permissions.h"
#include "session/send.h"
#include "session/state.h"
#include "store/store.h"
#include "util/ids.h"
#include "util/log.h"
#include "util/text.h"

namespace pelmar::rooms {

using session::category;
using session::channel;
using session::command;
using session::server;

namespace {

bool validKind(std::string_view kind) { return kind == "text" || kind == "voice" || kind == "posts"; }

store::channelRow rowOf(const channel& c) {
  store::channelRow r;
  r.ID = c.ID;
  r.CategoryID = c.CategoryID;
  r.Name = c.Name;
  r.Kind = c.Kind;
  r.Topic = c.Topic;
  r.Moderated = c.Moderated;
  r.PassHash = c.passHash;
  r.PassVersion = c.passVersion;
  r.Knock = c.Knock;
  r.Limit = c.Limit;
  r.Bitrate = c.Bitrate;
  return r;
}

// Closing media connections waits on the network: it runs on a thread of
// its own, after the caller's lock is gone.
void closeLater(session::afterUnlock later) { session::runDetached(std::move(later)); }

// What removed channels leave behind: people in them leave voice; their
// messages, posts, overrides and grants go (and those of `extraScopes`);
// roles are reloaded.
void removeRoomDataLocked(server& srv, const std::vector<std::string>& ids, const std::vector<std::string>& extraScopes) {
  auto removed = [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
  session::afterUnlock later;
  if (srv.ext.leaveVoiceLocked)
    for (auto& [id, s] : srv.clients)
      if (!s->m.VoiceChannel.empty() && removed(s->m.VoiceChannel)) srv.ext.leaveVoiceLocked(srv, *s, later);
  closeLater(std::move(later));
  if (auto r = srv.st->deleteMessages(ids); !r) logLine("deleting messages: " + r.error().text);
  if (auto r = srv.st->deletePosts(ids); !r) logLine("deleting posts: " + r.error().text);
  std::vector<std::string> scopes = ids;
  scopes.insert(scopes.end(), extraScopes.begin(), extraScopes.end());
  if (auto r = srv.st->deleteScopes(scopes); !r) logLine("deleting overrides and grants: " + r.error().text);
  (void)session::loadRolesLocked(srv);
}

// One command's change: the ids of removed channels and the extra scopes to
// clear come back through `removed` and `scopes`.
struct change {
  std::vector<std::string> removed;
  std::vector<std::string> scopes;
};

Status createChannelLocked(server& srv, session::session& s, const command& cmd) {
  std::string name = cleanText(cmd.Name, maxNameChars);
  if (name.empty() || !validKind(cmd.Kind) || srv.channels.size() >= maxChannels)
    return failure("Проверьте название и тип канала; максимум 200 каналов");
  if (!session::findCategoryLocked(srv, cmd.CategoryID)) return failure("Категория не найдена");
  channel c;
  c.ID = newID();
  c.CategoryID = cmd.CategoryID;
  c.Name = std::move(name);
  c.Kind = cmd.Kind;
  c.Topic = cleanText(cmd.Topic, maxTopicChars);  // a topic that fails the rule is dropped
  if (auto r = applyRoomLocked(srv, s, c, cmd.Room); !r) return r;
  srv.channels.push_back(std::move(c));
  return ok();
}

Status updateChannelLocked(server& srv, const command& cmd) {
  channel* c = session::findChannelLocked(srv, cmd.ChannelID);
  std::string name = cleanText(cmd.Name, maxNameChars);
  std::string topic(trimSpace(cmd.Topic));
  if (!c || name.empty() || (!topic.empty() && cleanText(topic, maxTopicChars).empty()))
    return failure("Проверьте название (до 32 символов) и тему (до 200)");
  c->Name = std::move(name);
  c->Topic = std::move(topic);
  return ok();
}

Status deleteChannelLocked(server& srv, const command& cmd, change& ch) {
  auto it = std::find_if(srv.channels.begin(), srv.channels.end(), [&](const channel& c) { return c.ID == cmd.ChannelID; });
  if (it == srv.channels.end()) return failure("Канал не найден");
  ch.removed.push_back(it->ID);
  srv.channels.erase(it);
  return ok();
}

Status setModeratedLocked(server& srv, const command& cmd) {
  channel* c = session::findChannelLocked(srv, cmd.ChannelID);
  if (!c || c->Kind != "voice") return failure("Модерируемым может быть только голосовой канал");
  c->Moderated = cmd.On;
  return ok();
}

Status createCategoryLocked(server& srv, const command& cmd) {
  std::string name = cleanText(cmd.Name, maxNameChars);
  if (name.empty() || srv.categories.size() >= maxCategories)
    return failure("Введите название до 32 символов; максимум 50 категорий");
  srv.categories.push_back({newID(), std::move(name)});
  return ok();
}

Status renameCategoryLocked(server& srv, const command& cmd) {
  category* c = session::findCategoryLocked(srv, cmd.CategoryID);
  std::string name = cleanText(cmd.Name, maxNameChars);
  if (!c || name.empty()) return failure("Проверьте название категории");
  c->Name = std::move(name);
  return ok();
}

Status deleteCategoryLocked(server& srv, const command& cmd, change& ch) {
  auto it = std::find_if(srv.categories.begin(), srv.categories.end(),
                         [&](const category& c) { return c.ID == cmd.CategoryID; });
  if (it == srv.categories.end()) return failure("Категория не найдена");
  for (const auto& c : srv.channels)
    if (c.CategoryID == it->ID) ch.removed.push_back(c.ID);
  std::erase_if(srv.channels, [&](const channel& c) { return c.CategoryID == it->ID; });
  ch.scopes.push_back(it->ID);
  srv.categories.erase(it);
  return ok();
}

Status runChangeLocked(server& srv, session::session& s, const command& cmd, change& ch) {
  const std::string& t = cmd.Type;
  if (t == "create_channel") return createChannelLocked(srv, s, cmd);
  if (t == "update_channel") return updateChannelLocked(srv, cmd);
  if (t == "delete_channel") return deleteChannelLocked(srv, cmd, ch);
  if (t == "move_channel") {
    if (!moveChannel(srv.categories, srv.channels, cmd.ChannelID, cmd.CategoryID, cmd.Index))
      return failure("Канал или категория не найдены");
    return ok();
  }
  if (t == "set_moderated") return setModeratedLocked(srv, cmd);
  if (t == "create_category") return createCategoryLocked(srv, cmd);
  if (t == "rename_category") return renameCategoryLocked(srv, cmd);
  if (t == "delete_category") return deleteCategoryLocked(srv, cmd, ch);
  if (t == "move_category") {
    if (!moveCategory(srv.categories, srv.channels, cmd.CategoryID, cmd.Index)) return failure("Категория не найдена");
    return ok();
  }
  return failure("Неизвестная команда");
}

}  // namespace

void sortChannels(const std::vector<category>& categories, std::vector<channel>& channels) {
  std::unordered_map<std::string_view, size_t> rank;
  for (size_t i = 0; i < categories.size(); ++i) rank.emplace(categories[i].ID, i);
  auto indexOf = [&](const channel& c) {
    auto it = rank.find(c.CategoryID);
    return it == rank.end() ? size_t(0) : it->second;
  };
  std::stable_sort(channels.begin(), channels.end(),
                   [&](const channel& a, const channel& b) { return indexOf(a) < indexOf(b); });
}

bool moveChannel(const std::vector<category>& categories, std::vector<channel>& channels, const std::string& channelId,
                 const std::string& categoryId, int64_t index) {
  auto it = std::find_if(channels.begin(), channels.end(), [&](const channel& c) { return c.ID == channelId; });
  bool categoryKnown =
      std::any_of(categories.begin(), categories.end(), [&](const category& c) { return c.ID == categoryId; });
  if (it == channels.end() || !categoryKnown) return false;
  channel moving = std::move(*it);
  channels.erase(it);
  moving.CategoryID = categoryId;
  // Before the index-th channel of the category; else after its last one;
  // else at the end.
  auto at = channels.end();
  auto afterLast = channels.end();
  bool any = false;
  int64_t count = 0;
  for (auto c = channels.begin(); c != channels.end(); ++c) {
    if (c->CategoryID != categoryId) continue;
    if (count == index) {
      at = c;
      break;
    }
    ++count;
    afterLast = c + 1;
    any = true;
  }
  if (at == channels.end() && any) at = afterLast;
  channels.insert(at, std::move(moving));
  sortChannels(categories, channels);
  return true;
}

bool moveCategory(std::vector<category>& categories, std::vector<channel>& channels, const std::string& categoryId,
                  int64_t index) {
  auto it = std::find_if(categories.begin(), categories.end(), [&](const category& c) { return c.ID == categoryId; });
  if (it == categories.end()) return false;
  category moving = std::move(*it);
  categories.erase(it);
  int64_t at = std::clamp<int64_t>(index, 0, int64_t(categories.size()));
  categories.insert(categories.begin() + at, std::move(moving));
  sortChannels(categories, channels);
  return true;
}

bool isLayoutCommand(std::string_view type) {
  return std::find(layoutCommands.begin(), layoutCommands.end(), type) != layoutCommands.end();
}

Status layoutLocked(server& srv, session::session& s, const command& cmd) {
  change ch;
  if (auto r = runChangeLocked(srv, s, cmd, ch); !r) return r;
  sortChannels(srv.categories, srv.channels);
  if (!ch.removed.empty()) removeRoomDataLocked(srv, ch.removed, ch.scopes);
  persistLayoutLocked(srv);
  session::broadcastStateLocked(srv);
  session::sendDoneLocked(s, cmd.RequestID);
  return ok();
}

void persistLayoutLocked(server& srv) {
  std::vector<store::categoryRow> categories;
  categories.reserve(srv.categories.size());
  for (const auto& c : srv.categories) categories.push_back({c.ID, c.Name});
  std::vector<store::channelRow> channels;
  channels.reserve(srv.channels.size());
  for (const auto& c : srv.channels)
    if (!c.Temp) channels.push_back(rowOf(c));
  if (auto r = srv.st->saveLayout(categories, channels); !r) logLine("saving channels: " + r.error().text);
}

}  // namespace pelmar::rooms
