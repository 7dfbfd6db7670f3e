#include "fixture.h"

#include <sqlite3.h>
#include <stdlib.h>

#include <filesystem>

#include <gtest/gtest.h>

namespace pelmar::store::testing {

tempDir::tempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "pelmar-store-XXXXXX").string();
  char* made = mkdtemp(tmpl.data());
  if (!made) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

tempDir::~tempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

rawDB::rawDB(const std::string& path) {
  if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK)
    ADD_FAILURE() << "open " << path << ": " << sqlite3_errmsg(db_);
  sqlite3_busy_timeout(db_, 5000);
}

rawDB::~rawDB() { sqlite3_close_v2(db_); }

void rawDB::exec(const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << (err ? err : "?");
    sqlite3_free(err);
  }
}

namespace {
// Every row as one line of its columns' texts.
std::vector<std::vector<std::string>> rows(sqlite3* db, const std::string& sql) {
  std::vector<std::vector<std::string>> out;
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
    return out;
  }
  while (sqlite3_step(s) == SQLITE_ROW) {
    std::vector<std::string> row;
    for (int i = 0; i < sqlite3_column_count(s); ++i) {
      const unsigned char* t = sqlite3_column_text(s, i);
      row.push_back(sqlite3_column_type(s, i) == SQLITE_NULL ? "NULL" : reinterpret_cast<const char*>(t));
    }
    out.push_back(std::move(row));
  }
  sqlite3_finalize(s);
  return out;
}
}  // namespace

int64_t rawDB::integer(const std::string& sql) { return std::stoll(text(sql)); }

std::string rawDB::text(const std::string& sql) {
  auto r = rows(db_, sql);
  if (r.empty() || r[0].empty()) {
    ADD_FAILURE() << "no row: " << sql;
    return "0";
  }
  return r[0][0];
}

std::vector<std::string> rawDB::column(const std::string& sql) {
  std::vector<std::string> out;
  for (auto& r : rows(db_, sql)) out.push_back(r.at(0));
  return out;
}

std::string rawDB::dump() {
  std::string out;
  for (auto& obj : rows(db_, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name")) {
    out += obj[0] + " " + obj[1] + ": " + obj[2] + "\n";
    if (obj[0] != "table") continue;
    for (auto& row : rows(db_, "SELECT * FROM \"" + obj[1] + "\" ORDER BY rowid")) {
      out += "  ";
      for (auto& v : row) out += v + "|";
      out += "\n";
    }
  }
  return out;
}

std::unique_ptr<store> mustOpen(const std::string& path) {
  auto st = openStore(path);
  if (!st) {
    ADD_FAILURE() << "openStore " << path << ": " << st.error().text;
    return nullptr;
  }
  return std::move(*st);
}

std::vector<std::string> roleIDs(store& st) {
  std::vector<std::string> ids;
  auto roles = st.roles();
  EXPECT_TRUE(roles);
  if (roles)
    for (auto& r : *roles) ids.push_back(r.ID);
  return ids;
}

std::map<std::string, std::vector<std::string>> permsByRole(store& st) {
  std::map<std::string, std::vector<std::string>> out;
  auto roles = st.roles();
  EXPECT_TRUE(roles);
  if (roles)
    for (auto& r : *roles) out[r.ID] = r.Perms;
  return out;
}

}  // namespace pelmar::store::testing
