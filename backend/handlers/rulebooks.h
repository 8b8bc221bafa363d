// The rule book endpoints: the catalogue of rule book files, the status of
// the most recent rule book load, and the rule book binding of one
// repository (read and change). None of them logs.
//
//   GET /rulebooks                      ListRuleBooks
//   GET /rulebook/status                GetRuleBookStatus
//   GET /repos/:id/rulebook/binding     GetRepoRuleBookBinding
//   PUT /repos/:id/rulebook/binding     UpdateRepoRuleBookBinding
// (each also under "/api").
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"
#include "handlers/services.h"
#include "web/context.h"

namespace handlers {

// 200 {"items": [...], "total": n, "valid_count": n}; never fails.
void ListRuleBooks(web::Context& ctx);

// 200 with the eight keys of the last load status; never fails.
void GetRuleBookStatus(web::Context& ctx);

// 200 {"binding_source", "explicit_binding", "raw_flags_json", "repo_id",
// "resolution_note", "rulebook_name", "rulebook_version"}.
// 400 "missing id", 404 "repo not found", 500 "db query failed: ...",
// 400 "prepare repo db failed: ...", 500 "load repo_info failed: ...".
void GetRepoRuleBookBinding(web::Context& ctx, const Services& services);

// Body {"rulebook_name", "rulebook_version"}. Binds the repository to a book
// whose file exists and is valid, keeping the other "flags_json" keys, and
// empties the engine cache. Errors as GetRepoRuleBookBinding, then 400
// "invalid request", 400 "invalid rulebook_name" / "invalid rulebook_version",
// 400 "rulebook spec invalid or file unreadable" (with "rulebook_name",
// "rulebook_version", "path", "details"), 500 "update repo_info failed: ...".
// 200 {"book_name", "flags_json", "message", "path", "repo_id", "rule_count",
// "rulebook_name", "rulebook_version"}.
void UpdateRepoRuleBookBinding(web::Context& ctx, const Services& services);

}  // namespace handlers
