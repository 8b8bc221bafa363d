// The first index of a repository registered over a place that held no
// repository yet: its tree is scanned, the catalogue built from what was
// found, and the post-index normalization pipeline started over it, all in
// the background.
#pragma once

#include "models/repository.h"
#include "records/intent_journal.h"
#include "repository/registry.h"

namespace normalization {

// Starts one background worker (base::Tracker, "CreateRepoAutoNormalize") on
// a copy of `repo` and returns at once; a row whose root path is blank starts
// nothing. The worker opens the repository database, scans the root with no
// lock held, and then, under the repository's catalogue lock, keeps each row
// whose file the scan found or that a request wrote while the scan ran (with
// its id: the id an add answered stays valid), deletes the others, and
// inserts a row for every scanned file no row names and the basic
// repository does not record (normalization/basic_recorded.h)
// (records/catalogue_lock.h, normalization/scan_reconcile.h); it then hands
// the new records and the handle to StartAsyncPostIndexNormalization. The
// scan and the catalogue steps run in a turn of the heavy work
// (base/heavy_work.h). Failures end the worker with
// a "CreateRepoAutoNormalize: ..." log line; nothing is reported elsewhere.
// The pipeline's relocations are recorded in `journal` (copied).
void triggerAutoNormalizeForNewRepo(repository::Registry& registry,
                                    const records::IntentJournal& journal,
                                    const models::Repository& repo);

}  // namespace normalization
