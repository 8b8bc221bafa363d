// The front end's way of adding a file it picked among the home files: the
// open-flow entry (/open), which marks the request and runs CreateISOs, and
// the listing of one home folder that the user picks from (/files).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/record.h"
#include "handlers/services.h"
#include "web/context.h"

namespace handlers {

// One entry of the folder listing, written as {"name", "size", "isDir"}.
struct FileInfo {
  std::string Name;
  int64_t Size = 0;
  bool IsDir = false;

  static const std::vector<base::FieldDesc<FileInfo>>& Fields();
};

// GET and POST /open: marks the request as open flow, logs "entry method=%s
// path=%s raw_query=%q remote=%s" to the open-flow log and answers as
// CreateISOs.
void HandleOpen(web::Context& ctx, const Services& services);

// GET /files?dir=...: the folder "dir" below the home root (the home root
// itself when empty; an absolute dir is taken below it as well). 400 when it
// leaves the home root, lexically or once links are resolved; 500
// {"error": "无法读取目录"} when it cannot be read. 200 with its sub-folders
// (size 0) and its files named "*.iso" in lower case (their size), in name
// order; entries are examined without following links; null when none.
void FilesHandler(web::Context& ctx);

}  // namespace handlers
