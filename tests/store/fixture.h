#pragma once
// Helpers for store tests: a temporary folder, and a second, plain SQLite
// connection to look at (or tamper with) a database file behind the store.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/store.h"

struct sqlite3;

namespace pelmar::store::testing {

class tempDir {
 public:
  tempDir();
  ~tempDir();
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

class rawDB {
 public:
  explicit rawDB(const std::string& path);
  ~rawDB();
  void exec(const std::string& sql);
  int64_t integer(const std::string& sql);
  std::string text(const std::string& sql);
  // The first column of every row.
  std::vector<std::string> column(const std::string& sql);
  // The schema and every row of every table, as text, for comparing states.
  std::string dump();

 private:
  sqlite3* db_ = nullptr;
};

std::unique_ptr<store> mustOpen(const std::string& path);

// The stored roles' ids, highest first, and their permission lists by id.
std::vector<std::string> roleIDs(store& st);
std::map<std::string, std::vector<std::string>> permsByRole(store& st);

}  // namespace pelmar::store::testing
