// The endpoints of the earlier single-list design over the legacy flat list
// (table "is_os" of the main database): list, delete, file status, id repair
// and tags. All of them hand the registry's main database to the listing's
// functions (legacy/legacy_list.h, and database/legacy_rows.h for the id
// repair) and take no lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "handlers/services.h"
#include "web/context.h"

namespace handlers {

// GET /isos: every row, in the database's order, as a JSON array ([] when
// empty). A failing query: 500 {"error": cause}.
void GetISOs(web::Context& ctx, const Services& services);

// DELETE /delisos/:id: the id read by parseLegacyISOID (400 "无效的id参数"
// when it gives none); 200 {"id", "message": "删除成功"} also when no row had
// that id; a failing delete: 500 {"error": cause}.
void DeleteISO(web::Context& ctx, const Services& services);

// GET /isos/:id/file-status: whether the file of one row exists, trying the
// readings of buildISOPathCandidates. 400 "missing id", 404 "iso record not
// found", 500 "query iso failed: ..." / "check file status failed: ...";
// 200 {"can_delete", "exists", "id", "is_directory", "message", "path",
// "resolved_path"}.
void CheckISOFileStatus(web::Context& ctx, const Services& services);

// GET and POST /debug/updateemptyid: gives every row whose id is 0, in the
// order read, the next id after the largest one. 200 {"updated": n} where n
// counts the rows that an update actually changed (a failing update counts
// nothing); a failing select: 500 {"error": cause}.
void UpdateEmptyID(web::Context& ctx, const Services& services);

// GET /queryalltags: the distinct non-empty tags of all rows (pieces between
// "," trimmed, case kept), in order of first appearance; null when there is
// none. A failing query: 500 {"error": cause}.
void QueryAllTags(web::Context& ctx, const Services& services);

// The id of the legacy delete: optional leading white space other than a
// line break, then a run of decimal digits and underscores; what follows the
// run is ignored ("12abc" is 12). nullopt when the run holds no digit, holds
// an underscore, exceeds 64 bits, or makes 0.
std::optional<uint64_t> parseLegacyISOID(std::string_view text);

// The readings of a stored path, in order, each cleaned lexically, distinct,
// never "" or ".": an absolute path itself, then always the path below the
// home root (GetFullPathFromDBSubPath), then a relative path itself (taken
// against the working directory). A blank path has none.
std::vector<std::string> buildISOPathCandidates(std::string_view stored_path);

// What checkISOPathStatus found.
struct ISOPathStatus {
  bool exists = false;        // a candidate exists and is not a directory
  bool is_directory = false;  // the first existing candidate is a directory
  std::string resolved;       // the first existing candidate; "" when none
};

// Takes the status of each candidate (links followed) until one exists. When
// none exists, the last failure other than absence is returned, if any.
base::StatusOr<ISOPathStatus> checkISOPathStatus(std::string_view stored_path);

}  // namespace handlers
