// Online copy of the database file while the node keeps serving.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vorn {

struct BackupInfo {
  std::string source;  // the database copied
  std::string target;  // the file written
  int64_t pages = 0;
  int64_t bytes = 0;
};

// Copies the database at source into target with SQLite's backup API: one
// consistent snapshot (readers never block the node's writers in WAL mode),
// written under a temporary name in target's directory, synced, then renamed
// over target. The file is created with mode 0600. A missing source is an
// error, never an empty new database.
Result<BackupInfo> backupDatabase(std::string_view source, std::string_view target);

}  // namespace vorn
