// The middle steps shared by the two add operations (POST /repos/:id/repoisos
// and POST /addiso): check the source file, record it in place or copy it
// into the repository's "manual_added" folder, refuse a path already in the
// catalogue, insert the record and hand it to the post-index pipeline.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "models/repoiso.h"
#include "repository/repo_runtime_db.h"
#include "repository/source_path.h"
#include "web/context.h"

namespace handlers {

// The folder directly under a repository root that copies go to.
inline constexpr char kManualAddedFolder[] = "manual_added";

// What differs between the two add operations.
struct PlacementTexts {
  // The "error" of the 409 for a path already catalogued.
  std::string_view conflict_error;
  // The 400 for a source that leaves the home root once its links are
  // resolved: the operation's answer for a path outside the home root.
  std::string_view outside_home_error;
  // Whether the conflict and database failures are written to the open-flow log.
  bool open_flow = false;
};

// The record as inserted (with its id) and whether the file was copied.
struct PlacedRepoISO {
  models::RepoISO record;
  bool copied = false;
};

// The placement steps for the resolved `source` into the repository
// `repo_id` opened as `scoped`:
//   1. the source, links followed, must be a regular file within the home
//      root: absent 404 "source file not found"; a directory, FIFO, device or
//      socket 400 "source path is a directory"; a link out of the home root
//      400 texts.outside_home_error; other failures 500 "stat source file
//      failed: <cause>";
//   2. its name must end in ".iso" in any case: 400 "only .iso files are
//      supported";
//   3. a source inside the repository root (lexically and with links
//      resolved) is recorded where it is; any other is copied, flushed and
//      renamed without replacing into "<root>/manual_added" under the first
//      free name (400 "target path out of repo root", 500 "prepare target
//      folder failed: ", "allocate target path failed: ", "copy source file
//      failed: ");
//   4. a record whose path equals the new relative path: 409
//      {"error": texts.conflict_error, "id": its id};
//   5. the record is inserted (500 "resolve repo relative path failed: ",
//      "query existing repo iso failed: ", "stat target file failed: ",
//      "create repo iso failed: ") and handed, with a copy of the shared
//      handle, to the post-index pipeline.
// Steps 4 and 5 run under the repository's catalogue lock, so an add never
// interleaves with a re-index of the same repository and two adds of one
// path cannot both pass the duplicate check. On every failure after the copy
// was made (the 409 included) the copy is removed again; a source recorded in
// place is never touched. Failures are answered on `ctx` and give nullopt.
std::optional<PlacedRepoISO> placeRepoISOOrAnswer(web::Context& ctx, uint64_t repo_id,
                                                  const repository::RepoScopedDB& scoped,
                                                  const repository::InternalSourcePath& source,
                                                  const PlacementTexts& texts);

// True when the extension of `path` (from the last "." after the last "/")
// is ".iso" under Unicode simple case folding (".ISO", ".Iso", ".iſo").
bool hasISOExtension(std::string_view path);

}  // namespace handlers
