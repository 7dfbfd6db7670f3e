#pragma once
// The database: one SQLite connection for the whole process, its schema and
// upgrades, the settings, and every operation on users, bans, password access,
// files, messages, posts, comments, direct messages, roles and the layout.
//
// Every operation takes the store's own mutex for its whole run, so the
// object may be called from any thread (the server under its lock, the daily
// backup task without it); statements run one at a time.
//
// Failures: writes return the database's error text unchanged; single-row
// lookups fold every error into "not found" (an empty optional, "" or false);
// list operations return the first error met and no list.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "access/roles.h"
#include "store/records.h"
#include "store/sqlite.h"
#include "util/result.h"

namespace pelmar::store {

class store;
class logCheckpoints;

// Opens (creating when missing) the database at `path` with WAL journaling,
// a 5-second busy timeout and foreign keys on, then brings its layout up to
// date. An empty path opens a private in-memory database.
// Errors: "database schema: …", "database upgrade: …".
Result<std::unique_ptr<store>> openStore(const std::string& path);

// The normalised form of a registered name: trimmed, then lower-cased.
std::string nameKey(std::string_view name);

class store {
 public:
  store(const store&) = delete;
  store& operator=(const store&) = delete;
  ~store();

  // Closes the database; every later operation fails (or reads as not found).
  Status close();

  // The two upgrade steps; openStore runs them.
  Status migrate();
  Status migrateRoles();
  // Adds `column` with `declaration` to `table` when the table lacks it. The
  // three texts are fixed names from this code, never outside input.
  Status ensureColumn(std::string_view table, std::string_view column, std::string_view declaration);

  // ---- settings
  std::optional<std::string> setting(const std::string& key);
  Status setSetting(const std::string& key, const std::string& value);

  // ---- transactions
  // Holds the store's mutex from begin to commit or rollback, so the
  // operations called in between (from this thread) form one unit.
  class transaction {
   public:
    transaction(transaction&& o) noexcept;
    transaction& operator=(transaction&&) = delete;
    ~transaction();  // rolls back when not committed
    Status commit();

   private:
    friend class store;
    transaction(store* s, std::unique_lock<std::recursive_mutex> lock);
    store* st_;
    std::unique_lock<std::recursive_mutex> lock_;
    bool open_ = true;
  };
  Result<transaction> begin();

  // ---- backups
  // "VACUUM INTO": a consistent, compact copy at `path`, which must not exist;
  // the copy is created 0600. A database on disk is copied through a
  // read-only connection of its own, without the store's lock, so the store
  // stays usable however long the copy takes.
  Status backupTo(const std::string& path);
  // Called on the copying thread now and then while backupTo copies; lets a
  // test act in the middle of a copy.
  void setBackupProgressHook(std::function<void()> hook);

  // ---- users
  // Records a connection: a new row with now as first and last seen, or an
  // update of the last name and last seen. Returns the user's record.
  Result<userRecord> seen(const std::string& uid, const std::vector<uint8_t>& publicKey,
                          const std::string& name);
  std::optional<userRecord> user(const std::string& uid);
  // At most 1000 users, most recently seen first, with Role filled.
  Result<std::vector<userRecord>> knownUsers();
  // The user holding the registered name; "" when none.
  std::string nameOwner(const std::string& name);
  // Registers `name` (stored as given) for `uid`; fails with
  // "Это имя уже зарегистрировано другим пользователем" when someone else holds it.
  Status registerName(const std::string& uid, const std::string& name);
  Status unregister(const std::string& uid);
  Status setAlias(const std::string& uid, const std::string& alias);
  Status setAvatar(const std::string& uid, const std::string& version);
  std::string avatarOf(const std::string& uid);
  Status setDHKey(const std::string& uid, const std::vector<uint8_t>& key,
                  const std::vector<uint8_t>& signature);
  // The record is filled as far as read; the flag is true only when the user
  // exists and has a DH key.
  std::pair<userKeys, bool> keys(const std::string& uid);

  // ---- bans
  Status addBan(const banRecord& b);
  // Deletes expired bans, then lists the rest newest first.
  Result<std::vector<banRecord>> bans();
  // The first active ban on this user id or this address.
  std::optional<banRecord> banFor(const std::string& uid, const std::string& ip);
  Status unban(const std::string& id);

  // ---- password access (channelId "" stands for the server password)
  bool hasRoomAccess(const std::string& channelId, const std::string& uid, const std::string& version);
  Status grantRoomAccess(const std::string& channelId, const std::string& uid,
                         const std::string& version);
  // The version tag of the server password: changes exactly when the
  // password changes; "" for no password.
  std::string serverPassVersion(const std::string& password);

  // ---- files
  Status addFile(const fileRecord& f);
  std::optional<fileRecord> file(const std::string& id);
  // The ids to remove, oldest first, so that all files together take at most
  // `limit` bytes. Deletes nothing.
  Result<std::vector<std::string>> filesToEvict(int64_t limit);
  Status deleteFile(const std::string& id);

  // ---- chat messages
  Status addMessage(const message& m);
  // At most `limit` messages of the channel stored before the message
  // `before` (anywhere; "" or unknown: from the newest), oldest first.
  Result<std::vector<message>> history(const std::string& channelId, const std::string& before,
                                       int64_t limit);
  std::optional<message> messageByID(const std::string& id);
  Status editMessage(const std::string& id, const std::string& text);
  Status deleteMessage(const std::string& id);
  Status deleteMessages(const std::vector<std::string>& channelIds);

  // ---- posts and comments
  Status addPost(const post& p);
  std::optional<post> postByID(const std::string& id);
  // Newest first (not reversed).
  Result<std::vector<post>> posts(const std::string& channelId, const std::string& before,
                                  int64_t limit);
  Status updatePost(const std::string& id, const std::string& title, const std::string& text);
  Status deletePost(const std::string& id);
  Status deletePosts(const std::vector<std::string>& channelIds);
  Status addComment(const comment& c);
  std::optional<comment> commentByID(const std::string& id);
  // The first 500 comments of the post, in the order they were stored.
  Result<std::vector<comment>> comments(const std::string& postId);
  Status deleteComment(const std::string& id);

  // ---- direct messages
  Status addDM(const directMessage& d);
  // The conversation of a and b (either direction), oldest first.
  Result<std::vector<directMessage>> dmHistory(const std::string& a, const std::string& b,
                                               const std::string& before, int64_t limit);
  // The user's conversations, most recent first, at most 200.
  Result<std::vector<dmPeer>> dmPeers(const std::string& uid);

  // ---- roles, overrides, grants
  // Highest position first; permission lists filtered to known names.
  Result<std::vector<access::role>> roles();
  // Filters the permissions, then inserts or replaces the role by id.
  Status saveRole(const access::role& r);
  // Moves the role's users to `replacementId`, deletes its overrides, then the role.
  Status deleteRole(const std::string& id, const std::string& replacementId);
  Result<std::vector<access::override>> overrides();
  // Both lists empty delete the override of (scope, role).
  Status saveOverride(const std::string& scope, const std::string& roleId,
                      const std::vector<std::string>& allow, const std::vector<std::string>& deny);
  // With the users' names filled.
  Result<std::vector<access::grant>> grants();
  // An empty kind deletes the grant of (scope, uid).
  Status saveGrant(const std::string& scope, const std::string& uid, const std::string& kind);
  // Deletes every override and grant of these scopes; stops at the first error.
  Status deleteScopes(const std::vector<std::string>& scopes);
  // The user's stored role id; "" when unknown or none.
  std::string roleOf(const std::string& uid);
  // Fails with "Пользователь ещё не заходил на сервер" when no user row changed.
  Status setRole(const std::string& uid, const std::string& roleId);

  // ---- layout
  // Categories by position; channels by their category's position, then
  // their own; channels whose category row is missing are skipped.
  Result<layoutRows> layout();
  // Replaces the stored layout in one transaction; positions are list indexes.
  Status saveLayout(const std::vector<categoryRow>& categories, const std::vector<channelRow>& channels);
  // The stored layout, or — when no category is stored — the initial one,
  // written first.
  Result<layoutRows> layoutOrInitial();

 private:
  friend Result<std::unique_ptr<store>> openStore(const std::string& path);
  store() = default;

  std::unique_lock<std::recursive_mutex> lock() const { return std::unique_lock(mu_); }

  // One statement with its parameters bound.
  template <class... A>
  Result<sql::statement> query(std::string_view text, const A&... args) {
    auto s = db_.prepare(text);
    if (s) s->bindAll(args...);
    return s;
  }
  // One statement run to its end.
  template <class... A>
  Status run(std::string_view text, const A&... args) {
    auto s = query(text, args...);
    if (!s) return failure(s.error());
    return s->run();
  }

  Status createSchema();
  Status seedRoles();
  Status admitMigration();

  mutable std::recursive_mutex mu_;
  sql::connection db_;
  std::unique_ptr<logCheckpoints> checkpoints_;  // on disk only
  std::string path_;  // "" for the in-memory database
  std::function<void()> backupProgress_;
};

// The layout a fresh server starts with.
layoutRows initialLayout();

}  // namespace pelmar::store
