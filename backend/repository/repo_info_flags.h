// Writing keys into the stored "flags_json" of a repository's metadata row
// while other writers may change other keys of it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/status.h"
#include "orm/db.h"

namespace repository {

// Writes the members of `updates` into the "flags_json" of the metadata row
// `info_id`, keeping every other key (models::WriteFlagsObject), and sets its
// "updated_at". The text is read again inside the write transaction, so that
// changes of other keys made at the same time are not lost. A row that is
// gone starts from an empty text (and the update then changes nothing).
// Gives the new text.
base::StatusOr<std::string> UpdateRepoInfoFlags(orm::DB& repo_db, uint64_t info_id,
                                                const nlohmann::json& updates);

}  // namespace repository
