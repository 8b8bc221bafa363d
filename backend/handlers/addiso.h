// Adding one ISO file from the home files to a repository's catalogue: the
// repository endpoint and the legacy endpoint that always adds to the basic
// repository (also the add step of the open flow). Both share the addition
// of catalogue/record_addition.h and differ in their front steps,
// texts and replies.
#pragma once

#include <string>
#include <tuple>

#include "base/status.h"
#include "handlers/services.h"
#include "json/decode.h"
#include "models/repository.h"
#include "web/context.h"

namespace handlers {

// The body of POST /repos/:id/repoisos.
struct createRepoISORequest {
  std::string Path;
  static constexpr auto JsonMembers() {
    return std::make_tuple(json::Member("path", &createRepoISORequest::Path));
  }
};

// The optional body of POST /addiso and /open.
struct legacyAddISORequest {
  std::string Path;
  static constexpr auto JsonMembers() {
    return std::make_tuple(json::Member("path", &legacyAddISORequest::Path));
  }
};

// POST /repos/:id/repoisos {"path": ...}: 400 "missing id", 404 "repo not
// found", 500 "db query failed: ", 400 "prepare repo db failed: ", 400
// "invalid request" (body not a JSON object with a text "path"), 400 "path
// required" (resolveInternalSourcePath refused it), then the placement steps;
// 201 {"message": "repo iso added", "repo_id", "source", "copied",
// "repo_iso": record}. Writes no log line.
void CreateRepoISO(web::Context& ctx, const Services& services);

// POST /addiso (and the add step of /open): the path from parseAddISOPath
// into the basic repository. 400 "path required", 500 "query basic repository
// failed: ", 400 "prepare basic repo db failed: ", 400 "path required and
// must be under internal root", then the placement steps (409 "ISO文件已存在");
// 201 {"id", "filename", "path", "mountpath", "md5", "tags", "ismounted",
// "repo_id", "source", "copied"}. In the open flow (isOpenFlow) each step is
// written to the open-flow log; otherwise nothing is logged.
void CreateISOs(web::Context& ctx, const Services& services);

// The input path of CreateISOs, first non-empty value wins: the body's "path"
// (trimmed; a body that is absent or not a JSON object is ignored), the
// query parameter "file" (trimmed), the query parameter "path" (trimmed);
// else "".
std::string parseAddISOPath(const web::Context& ctx);

// The basic repository's registry row (repository::findBasicRepository on
// the main database).
base::StatusOr<models::Repository> loadBasicRepository(const Services& services);

}  // namespace handlers
