// Serving a download from the file opened beneath its root, never by its
// name a second time (see fs/beneath_root.h).
#pragma once

#include <string>

#include "fs/beneath_root.h"
#include "web/context.h"

namespace handlers {

// Serves the regular file `abs_path`, opened for reading beneath `root`, as
// the HTTP layer's standard file response (web::Context::File), its content
// type detected from the resolved name and the first bytes as for a file
// served by name. The caller has checked the file already; when it cannot be
// opened now (it changed meanwhile), the layer's answer for a file it cannot
// serve goes out (500 "500 Internal Server Error").
void serveFileWithinRoot(web::Context& ctx, const std::string& root, const std::string& abs_path,
                         web::FileOptions options);

// Serves the regular file already opened for reading beneath its root (see
// serveFileWithinRoot), handing its descriptor to the HTTP layer; one that
// is not open gets the layer's answer for a file it cannot serve.
void serveOpenedFile(web::Context& ctx, fs::OpenedFile opened, web::FileOptions options);

}  // namespace handlers
