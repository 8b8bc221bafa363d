// Moving one catalogue record, with its file, to another repository: the
// route reads the request and hands it to catalogue::MoveRecord (both
// repositories, the source's single-move switch, records::TransferRecord),
// mapping the step it stopped at to the answers below.
#pragma once

#include <cstdint>
#include <tuple>

#include "handlers/services.h"
#include "json/decode.h"
#include "web/context.h"

namespace handlers {

// The body of POST /repos/:id/repoisos/:isoId/move.
struct moveSingleRepoISORequest {
  uint64_t TargetRepoID = 0;
  static constexpr auto JsonMembers() {
    return std::make_tuple(json::Member("target_repo_id", &moveSingleRepoISORequest::TargetRepoID));
  }
};

// POST /repos/:id/repoisos/:isoId/move {"target_repo_id": n} (and the "/api"
// twin). Checks, in order: 400 "missing id or isoId"; 400 "invalid request";
// 400 "target_repo_id required"; 404 "source repo not found" / 500 "query
// source repo failed: "; 400 "target repo must be different from source
// repo"; 400 "prepare source repo db failed: "; 500 "load source repo info
// failed: "; 403 "single move is disabled for this repository"; 404 "source
// repo iso record not found" / 500 "query source repo iso failed: "; 404
// "target repo not found" / 500 "query target repo failed: "; 400 "prepare
// target repo db failed: "; 500 "load target repo info failed: "; 400
// "source repo iso path is empty"; 400 "resolve source path failed: "; 400
// "resolve target path failed: "; 404 "source iso file not found" / 500
// "stat source iso file failed: " / 400 "source path is a directory"; 409
// "target repo record already exists for same path" (with
// "target_repo_iso_id") / 500 "query target repo record failed: "; 409
// "target repo directory occupies same file path" / 409 "target repo file
// already exists for same path" / 500 "stat target path failed: "; 500
// "prepare target folder failed: ". Then 500 "begin target transaction
// failed: ", "insert target record failed: ", "commit target transaction
// failed: ", "move iso file failed: ", "delete source record failed: ", each
// after undoing what was done; 200 "single repo iso moved". Starts the
// post-index pipeline for the new record when the target normalizes
// automatically. Writes no log line.
void MoveSingleRepoISO(web::Context& ctx, const Services& services);

}  // namespace handlers
