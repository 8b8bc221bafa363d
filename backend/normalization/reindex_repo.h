// The re-index runs of reindex.h on a repository named by its registry row:
// its database opened first (ReindexStep::kOpenDB when it cannot be), then
// the run, so the caller holds no database handle.
#pragma once

#include "models/repository.h"
#include "normalization/reindex.h"

namespace normalization {

// Opens the database of `repo`, writes "<kFullReindexName>: scoped db ready
// id=<id> root_abs=<root> db_path=<db path>" (both quoted) to the standard
// log, then RunFullReindex.
FullReindexResult FullReindexRepo(repository::Registry& registry,
                                  const records::IntentJournal& journal,
                                  const models::Repository& repo);

// Opens the database of `repo`, then RunIncrementalReindex.
IncrementalReindexResult IncrementalReindexRepo(repository::Registry& registry,
                                                const records::IntentJournal& journal,
                                                const models::Repository& repo);

}  // namespace normalization
