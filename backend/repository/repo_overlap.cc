/*
 * Decides whether repository roots overlap, by the text of their cleaned paths and, where they
 * exist on disk, by their realpath forms. registeredPlaceOf turns a registry row into absolute
 * root and database paths through RepoDBLocator, and otherRegisteredPlaces lists these for every
 * row but one. findRootOverlap and liesInOtherRepository compare a candidate with that list and
 * skip basic rows. findCandidateOverlap chains these functions for a row about to be saved.
 */
#include "repository/repo_overlap.h"

#include <limits.h>
#include <stdlib.h>

#include <memory>

#include "base/path.h"
#include "orm/db.h"
#include "repository/registry_memo.h"
#include "repository/repo_runtime_db.h"

namespace repository {
namespace {

// Whether `path` is `dir` or lies below it; an empty side holds nothing.
bool within(std::string_view dir, std::string_view path) {
  // An empty side yields false, so a path that did not resolve (empty from resolvedPathOrEmpty)
  // never matches.
  if (dir.empty() || path.empty()) return false;
  // kAround, where dir lies below path, does not count as path being within dir.
  return relateRoots(path, dir) == RootRelation::kSame ||
         relateRoots(path, dir) == RootRelation::kInside;
}

}  // namespace

std::string resolvedPathOrEmpty(const std::string& path) {
  if (path.empty()) return {};
  char buf[PATH_MAX];
  // realpath fails for a path that does not exist, among other causes, so an empty result also
  // stands for a missing folder.
  if (::realpath(path.c_str(), buf) == nullptr) return {};
  return buf;
}

RootRelation relateRoots(std::string_view root, std::string_view other) {
  const std::string a = base::Clean(root);
  const std::string b = base::Clean(other);
  if (a == b) return RootRelation::kSame;
  auto below = [](const std::string& inner, const std::string& outer) {
    // Every absolute path other than "/" lies below "/". The general test would miss this, since
    // it expects a '/' after the already slash-ending prefix.
    if (outer == "/") return inner.size() > 1 && inner[0] == '/';
    // A prefix alone is not enough, because "/a/bc" starts with "/a". For example, with inner
    // "/a/b/c" and outer "/a/b", size 6 > 4, the prefix matches and inner[4] is '/', so inner is
    // below.
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 &&
           inner[outer.size()] == '/';
  };
  if (below(a, b)) return RootRelation::kInside;
  if (below(b, a)) return RootRelation::kAround;
  return RootRelation::kApart;
}

std::optional<RegisteredPlace> registeredPlaceOf(Registry& registry,
                                                 const models::Repository& repo) {
  RepoDBLocator locator(registry);
  // A null place means the row's text gives no location; such rows are left out rather than
  // reported as errors.
  std::shared_ptr<const RepoDBPlace> place = locator.PlaceOf(repo);
  if (!place) return std::nullopt;
  RegisteredPlace out;
  out.id = repo.ID;
  out.basic = repo.Basic;
  out.root = place->paths.root;
  out.db_path = place->paths.db_path;
  out.resolved_root = resolvedPathOrEmpty(out.root);
  out.resolved_db_path = resolvedPathOrEmpty(out.db_path);
  return out;
}

base::StatusOr<std::vector<RegisteredPlace>> otherRegisteredPlaces(Registry& registry,
                                                                   uint64_t except_id) {
  // The listing's memo: an add reads the registry without a query while it
  // has not changed.
  base::StatusOr<RegistryRows> rows =
      ListRegistryRows(registry.Cache(), registry.Main(), kRegistryListOrder);
  if (!rows.ok()) return rows.status().Wrap("query repositories failed");
  std::vector<RegisteredPlace> out;
  for (const models::Repository& row : *rows->rows) {
    // Skipping except_id keeps a moved row from overlapping its own registered root.
    if (row.ID == except_id) continue;
    if (std::optional<RegisteredPlace> place = registeredPlaceOf(registry, row))
      out.push_back(*place);
  }
  return out;
}

std::optional<RootOverlap> findRootOverlap(bool candidate_basic, std::string_view candidate_root,
                                           std::string_view candidate_resolved,
                                           const std::vector<RegisteredPlace>& others) {
  if (candidate_basic) return std::nullopt;
  for (const RegisteredPlace& other : others) {
    if (other.basic) continue;
    RootRelation relation = relateRoots(candidate_root, other.root);
    // Text is compared first. Only when it finds the roots apart and both sides resolve is the
    // comparison repeated on the resolved forms, which catches links into another root.
    if (relation == RootRelation::kApart && !candidate_resolved.empty() &&
        !other.resolved_root.empty()) {
      relation = relateRoots(candidate_resolved, other.resolved_root);
    }
    // The first overlap found is returned, so the order of `others` decides which repository is
    // reported.
    if (relation != RootRelation::kApart) return RootOverlap{other.id, other.root, relation};
  }
  return std::nullopt;
}

base::StatusOr<std::optional<RootOverlap>> findCandidateOverlap(
    Registry& registry, const models::Repository& candidate) {
  if (candidate.Basic) return std::optional<RootOverlap>();
  std::optional<RegisteredPlace> place = registeredPlaceOf(registry, candidate);
  if (!place) return std::optional<RootOverlap>();  // its own checks refuse it
  ASSIGN_OR_RETURN(std::vector<RegisteredPlace> others,
                   otherRegisteredPlaces(registry, candidate.ID));
  // false is passed because a basic candidate has already returned above.
  return findRootOverlap(false, place->root, place->resolved_root, others);
}

bool liesInOtherRepository(std::string_view path, std::string_view resolved,
                           const std::vector<RegisteredPlace>& others) {
  for (const RegisteredPlace& other : others) {
    if (other.basic) continue;
    // A path inside the database's folder counts as inside the repository, even when that folder
    // is not below its root.
    const std::string db_dir = base::Dir(other.db_path);
    const std::string resolved_db_dir =
        other.resolved_db_path.empty() ? std::string() : base::Dir(other.resolved_db_path);
    // Both the given path and its resolved form are tried, so a link into another repository still
    // counts. An empty resolved form never matches in within.
    for (std::string_view p : {path, resolved}) {
      if (within(other.root, p) || within(other.resolved_root, p) || within(db_dir, p) ||
          within(resolved_db_dir, p)) {
        return true;
      }
    }
  }
  return false;
}

const char* rootRelationText(RootRelation relation) {
  switch (relation) {
    case RootRelation::kSame:
      return "same as";
    case RootRelation::kInside:
      return "inside";
    case RootRelation::kAround:
      return "around";
    // kApart falls through to the shared return, which also covers any value outside the enum.
    case RootRelation::kApart:
      break;
  }
  return "apart from";
}

}  // namespace repository
