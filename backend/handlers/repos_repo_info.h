// The repository-information endpoint: a repository's metadata row.
#pragma once

#include "handlers/services.h"
#include "web/context.h"

namespace handlers {

// GET /repos/:id/repo-info (also under "/api"). Opens the repository's
// database (creating it when missing), ensures the metadata row, checks the
// binding, syncs the registry row's cached fields and answers 200 with the
// metadata row (RepoInfo keys; "flags_json" as its text). Errors: 400
// "missing id"; 404 "repo not found" (also for an id that is not an unsigned
// decimal number); 500 "db query failed: ..."; 400 "prepare repo db failed:
// ..."; 500 "load repo_info failed: ..."; 409 with the binding conflict's
// text (500 with the same text when the registry query itself failed); 500
// "sync repository cache failed: ...".
void GetRepoInfo(web::Context& ctx, const Services& services);

}  // namespace handlers
