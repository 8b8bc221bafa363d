// The lookups the record routes begin with, by the id texts of the request's
// path: a text that is not an unsigned decimal key names nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/status.h"
#include "models/repoiso.h"
#include "models/repository.h"
#include "repository/registry.h"
#include "repository/repo_runtime_db.h"

namespace catalogue {

// An unsigned decimal primary key ("007" is 7); nullopt for any other text
// (signs, blanks, other characters, more than 64 bits).
std::optional<uint64_t> parseUnsignedID(std::string_view text);

// The registry row whose id is `id_text`. A text that is not an unsigned
// decimal key finds no row (kNotFound "record not found"), as does an absent
// row.
base::StatusOr<models::Repository> FindRepositoryByIDText(repository::Registry& registry,
                                                          std::string_view id_text);

// The catalogue record of `repo_db` whose id is `id_text`; a text that is not
// an unsigned decimal key finds nothing (kNotFound "record not found"), as
// does an absent row.
base::StatusOr<models::RepoISO> FindRecordByIDText(const repository::RepoDatabase& repo_db,
                                                   std::string_view id_text);

}  // namespace catalogue
