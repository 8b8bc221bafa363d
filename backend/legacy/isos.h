// ISOs: one record of the legacy flat list in the main database (table
// "is_os"). The service never inserts into this table; it reads and changes
// the rows an earlier version left.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/record.h"

namespace legacy {

struct ISOs {
  uint64_t ID = 0;         // legacy key
  std::string UUID;        // identifier text of the legacy record
  std::string FileName;    // file name (JSON "filename")
  std::string Path;        // path as the legacy design stored it
  std::string MountPath;   // legacy loop-mount directory (JSON "mountpath")
  std::string MD5;         // digest text, may be empty
  std::string Tags;        // comma-separated tags
  bool IsMounted = false;  // legacy mounted flag (JSON "ismounted")

  static const char* TableName();  // "is_os"
  static const std::vector<base::FieldDesc<ISOs>>& Fields();
};

}  // namespace legacy
