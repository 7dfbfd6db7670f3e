#pragma once
// Whole-file reads and writes with explicit modes, errors as values.
#include <sys/types.h>

#include <string>
#include <string_view>

#include "util/result.h"

namespace pelmar::config {

// Error code of a read whose file does not exist.
inline constexpr const char* notExistCode = "notExist";

Result<std::string> readFile(const std::string& path);

// Creates or truncates `path` and leaves it with exactly `mode`, synced to disk.
Status writeFileMode(const std::string& path, std::string_view data, mode_t mode);

// Creates `dir` and its missing parents with `mode`.
Status makeDirs(const std::string& dir, mode_t mode);

Status renameFile(const std::string& from, const std::string& to);

}  // namespace pelmar::config
