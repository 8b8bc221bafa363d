// Repositories never share files: the relation of two repository roots, the
// places of the other registered repositories, and what lies inside them.
// A repository's tree must not hold another repository's root or database,
// except the basic repository over the home root, whose tree holds every
// internal repository by design (its scans and adds leave them out).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "models/repository.h"
#include "repository/registry.h"

namespace repository {

// How a root lies to another one, both absolute and clean.
enum class RootRelation {
  kApart,   // neither holds the other
  kSame,    // one folder
  kInside,  // the root lies below the other
  kAround,  // the other lies below the root
};

// The relation of `root` to `other`, by their text (no file is touched).
RootRelation relateRoots(std::string_view root, std::string_view other);

// Where a registered repository lies: its root and database file, absolute,
// by the text of its registry row (RepoDBLocator::PlaceOf), and, where they
// exist, with their links resolved.
struct RegisteredPlace {
  uint64_t id = 0;
  bool basic = false;
  std::string root;
  std::string db_path;
  std::string resolved_root;     // empty when it does not resolve
  std::string resolved_db_path;  // likewise
};

// The places of the registry's rows other than `except_id`; rows whose text
// gives no place are left out. Errors: "query repositories failed: <cause>".
base::StatusOr<std::vector<RegisteredPlace>> otherRegisteredPlaces(Registry& registry,
                                                                   uint64_t except_id);

// The place of one row as otherRegisteredPlaces makes it; nullopt when its
// text gives none.
std::optional<RegisteredPlace> registeredPlaceOf(Registry& registry,
                                                 const models::Repository& repo);

// A registered repository whose root a candidate root overlaps.
struct RootOverlap {
  uint64_t id = 0;
  std::string root;
  RootRelation relation = RootRelation::kApart;
};

// The first of `others` whose root is the candidate's root, lies inside it
// or around it, by text or with links resolved; a basic repository on
// either side never overlaps. `candidate_resolved` may be empty.
std::optional<RootOverlap> findRootOverlap(bool candidate_basic, std::string_view candidate_root,
                                           std::string_view candidate_resolved,
                                           const std::vector<RegisteredPlace>& others);

// The overlap of a repository about to be registered or moved (`candidate`,
// its id 0 when new) with the other repositories of the registry; nullopt
// when there is none. Errors: otherRegisteredPlaces's.
base::StatusOr<std::optional<RootOverlap>> findCandidateOverlap(
    Registry& registry, const models::Repository& candidate);

// Whether `path` (absolute; `resolved` its form with links resolved, or
// empty) lies in the tree of one of `others` that is not basic: in its root
// or in the folder of its database.
bool liesInOtherRepository(std::string_view path, std::string_view resolved,
                           const std::vector<RegisteredPlace>& others);

// `path` with its links resolved; empty when it does not resolve.
std::string resolvedPathOrEmpty(const std::string& path);

// "same as", "inside", "around" (the relation of the candidate to the other).
const char* rootRelationText(RootRelation relation);

}  // namespace repository
