// The one check of the place a registry row names, for every change of
// where a repository lies or what kind it is: its registration, a change of
// its flags, a move to another root. Each change asks what it puts at risk:
//   - a row that is (or becomes) basic must name a basic root: an absolute
//     path inside the home root (resolveBasicRepoRootAbs);
//   - a basic row with a root stays basic: its absolute root would no
//     longer resolve as the relative root of an internal repository;
//   - a registered or moved root must not overlap another repository's
//     (repository/repo_overlap.h);
//   - a moved row must name a place its bootstrap will take: the root
//     resolves, the database opens and migrates, its metadata row is
//     readable and belongs to this registry row.
#pragma once

#include <optional>

#include "base/status.h"
#include "models/repository.h"
#include "repository/registry.h"
#include "repository/repo_overlap.h"

namespace repository {

// What a change does to the row whose place is checked.
enum class PlaceChange {
  kRegister,     // a new row: no overlap
  kKeepFlags,    // name or basic flag, the row staying of its kind: nothing
  kBecomeBasic,  // the row turns basic in place: a basic root
  kLeaveBasic,   // the row clears its basic flag: refused while it has a root
  kMove,         // a new root or device: basic root when basic, no overlap, usable
};

// Why a place was refused, in the order the checks run.
enum class LocationStep {
  kBasicRoot,     // not a basic root (cause: resolveBasicRepoRootAbs's error), or for
                  // kLeaveBasic a basic root given up (cause: kInvalid "cannot clear
                  // the basic flag of the basic repository")
  kOverlapQuery,  // the registry could not be read (cause)
  kOverlap,       // another repository's root overlaps (`overlap`; no cause)
  kUnusable,      // the bootstrap would refuse the place (cause, in its texts)
};

struct LocationRefusal {
  LocationStep step = LocationStep::kBasicRoot;
  base::Status cause;
  RootOverlap overlap;
};

// Checks `candidate` (its id 0 when new) for `change`; nullopt when the
// place is fine. The caller holds the registration lock (repository/registration_lock.h) from this
// check until its row is stored, for kRegister and kMove.
std::optional<LocationRefusal> checkRepoLocation(Registry& registry,
                                                 const models::Repository& candidate,
                                                 PlaceChange change);

// The kPlaceChange of a name or basic-flag update of `row` to `next_basic`.
PlaceChange flagChangeOf(const models::Repository& row, bool next_basic);

}  // namespace repository
