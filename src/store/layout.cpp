// The stored channel layout.
#include "store/store.h"

namespace pelmar::store {

layoutRows initialLayout() {
  layoutRows l;
  l.categories = {{"main", "Общение"}, {"voice", "Голосовые"}};
  auto ch = [](const char* id, const char* cat, const char* kind, const char* name, const char* topic) {
    channelRow c;
    c.ID = id;
    c.CategoryID = cat;
    c.Kind = kind;
    c.Name = name;
    c.Topic = topic;
    return c;
  };
  l.channels = {
      ch("general", "main", "text", "общий", "Место, где начинается разговор"),
      ch("ideas", "main", "text", "идеи", "Мысли, предложения и маленькие открытия"),
      ch("lounge", "voice", "voice", "Гостиная", "Заходите просто поговорить"),
      ch("focus", "voice", "voice", "Тихая комната", "Работаем рядом"),
  };
  return l;
}

Result<layoutRows> store::layout() {
  auto g = lock();
  auto categories = sql::readAll<categoryRow>(
      query("SELECT id, name FROM categories ORDER BY position"),
      [](const sql::statement& q) { return categoryRow{q.text(0), q.text(1)}; });
  if (!categories) return failure(categories.error());
  auto channels = sql::readAll<channelRow>(
      query("SELECT c.id, c.category_id, c.name, c.kind, c.topic, c.moderated, c.password_hash, "
            "c.pass_version, c.knock, c.user_limit, c.bitrate "
            "FROM channels c JOIN categories k ON k.id = c.category_id "
            "ORDER BY k.position, c.position"),
      [](const sql::statement& q) {
        return channelRow{q.text(0), q.text(1), q.text(2), q.text(3),  q.text(4),  q.int64(5) != 0,
                          q.text(6), q.text(7), q.int64(8) != 0, q.int64(9), q.int64(10)};
      });
  if (!channels) return failure(channels.error());
  return layoutRows{std::move(*categories), std::move(*channels)};
}

Status store::saveLayout(const std::vector<categoryRow>& categories,
                         const std::vector<channelRow>& channels) {
  auto tx = begin();
  if (!tx) return failure(tx.error());
  // Leaving early drops the transaction, which rolls it back.
  if (auto s = run("DELETE FROM categories"); !s) return s;
  if (auto s = run("DELETE FROM channels"); !s) return s;
  for (size_t i = 0; i < categories.size(); ++i) {
    const auto& c = categories[i];
    if (auto s = run("INSERT INTO categories (id, name, position) VALUES (?, ?, ?)", c.ID, c.Name,
                     int64_t(i));
        !s)
      return s;
  }
  for (size_t i = 0; i < channels.size(); ++i) {
    const auto& c = channels[i];
    if (auto s = run("INSERT INTO channels (id, category_id, name, kind, topic, position, moderated, "
                     "password_hash, pass_version, knock, user_limit, bitrate) "
                     "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                     c.ID, c.CategoryID, c.Name, c.Kind, c.Topic, int64_t(i), c.Moderated,
                     c.PassHash, c.PassVersion, c.Knock, c.Limit, c.Bitrate);
        !s)
      return s;
  }
  return tx->commit();
}

Result<layoutRows> store::layoutOrInitial() {
  auto g = lock();
  auto l = layout();
  if (!l || !l->categories.empty()) return l;
  layoutRows first = initialLayout();
  if (auto s = saveLayout(first.categories, first.channels); !s) return failure(s.error());
  return first;
}

}  // namespace pelmar::store
