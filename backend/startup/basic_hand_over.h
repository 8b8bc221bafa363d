// Start-up: the end of the hand-overs of basic records that a kill cut short.
// A repository registered inside the basic repository's root takes over the
// basic records of the files below its root (normalization/basic_recorded.h):
// each is copied into its catalogue, committed, and then deleted from the
// basic one. A kill between the two leaves one file with two records, one in
// each catalogue, until that repository's next index; this step closes the
// window before anything is served.
#pragma once

#include "repository/registry.h"

namespace startup {

// For every registered repository, in id order, that is not the basic one
// and whose root lies in the basic repository's root, hands the basic
// records naming a file below that root over to its catalogue with
// handOverBasicRecords, under both catalogue locks: a record whose path the
// repository records already is deleted from the basic catalogue (only the
// row; no file is touched), the others are copied into the repository's
// catalogue before their basic row goes, as its next index would do. Logs
// "FinishBasicHandOvers: handed over repo=<id> root=<quoted root>
// records=<n>" for a repository that took any, and "FinishBasicHandOvers:
// failed repo=<id> error=<cause>" (or "query repositories failed
// error=<cause>") for a failure, after which the next repository is taken.
// A repository that is not at its place now (its folder, or its own
// database there, missing) has nothing to finish now and is passed over
// silently, as are
// external repositories and those without records of the basic one below
// their root.
void FinishBasicHandOvers(repository::Registry& registry);

}  // namespace startup
