// The steps most repository endpoints begin with, written once: take the
// ":id" segment, load the registry row, open the repository database. Each
// "...OrAnswer" helper answers the endpoint's usual error itself and returns
// nullopt, so a handler reads as the list of its own steps:
//
//   auto repo = loadRepositoryOrAnswer(ctx);
//   if (!repo) return;
//   auto scoped = openRepoDBOrAnswer(ctx, *repo);
//   if (!scoped) return;
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "models/repoiso.h"
#include "models/repository.h"
#include "orm/conn.h"
#include "repository/repo_runtime_db.h"
#include "web/context.h"

namespace handlers {

// Trims blanks, tabs, CR and LF at both ends.
std::string trimSpace(std::string_view s);

// An unsigned decimal primary key ("007" is 7); nullopt for any other text
// (signs, blanks, other characters, more than 64 bits).
std::optional<uint64_t> parseUnsignedID(std::string_view text);

// The registry row whose id is the given path text. A text that is not an
// unsigned decimal key finds no row (kNotFound), as does an absent row.
base::StatusOr<models::Repository> loadRepositoryByIDText(std::string_view id_text);

// The catalogue record whose id is `id_text`; a text that is not an unsigned
// decimal key finds nothing (kNotFound "record not found"), as does an absent
// row.
base::StatusOr<models::RepoISO> loadRepoISOByIDText(orm::Conn& repo_db, std::string_view id_text);

// The record's current name: "file_name" trimmed, or, when that is empty,
// the last element of "path" trimmed ("." for an empty path).
std::string currentRepoISOName(const models::RepoISO& record);

// Answers a lookup that failed: 404 `not_found_text` when nothing was found,
// else 500 `failure_prefix` and the cause.
void answerLookupFailure(web::Context& ctx, const base::Status& status,
                         std::string_view not_found_text, std::string_view failure_prefix);

// ctx.Param(param) trimmed; empty: 400 "missing id". No row: 404 "repo not
// found". Another failure: 500 "db query failed: " and the cause.
std::optional<models::Repository> loadRepositoryOrAnswer(web::Context& ctx,
                                                         std::string_view param = "id");

// openRepoScopedDB; failure: 400 "prepare repo db failed: " and the cause.
std::optional<repository::RepoScopedDB> openRepoDBOrAnswer(web::Context& ctx,
                                                           const models::Repository& repo);

}  // namespace handlers
