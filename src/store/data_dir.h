#pragma once
// The data folder and the modes of what it holds. The database keeps every
// message, the password hashes and the addresses of bans: the folder and the
// database files are for the server's own user alone, whatever the umask.
#include <sys/types.h>

#include <string>

#include "util/result.h"

namespace pelmar::store {

// Creates `path` and its missing parents with `mode`.
Status makeDirs(const std::string& path, mode_t mode);

// Creates the data folder (and missing parents) with mode 0700, or takes an
// existing one that others may use down to 0700, saying so in the log.
Status prepareDataDir(const std::string& dir);

// Gives the database file at `path`, and its WAL and shared-memory files
// when they exist, mode 0600; creates the database file empty with that mode
// when it is missing, so that SQLite (which gives the WAL and shared-memory
// files the database file's mode) never creates any of them readable by
// others.
Status restrictDatabaseFiles(const std::string& path);

}  // namespace pelmar::store
