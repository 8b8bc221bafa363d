/*
 * Decides which registered repository owns a resolved path: the registered roots are gathered, and
 * ownerAmong picks the longest root that is the path or holds it. On equal length, a non-basic
 * root beats the basic one. The root and path checks resolve their inputs first, then compare the
 * owner's root with their own. Unreadable registries and unresolvable roots make rootOwns* say no
 * and anotherRootOwns* say yes.
 */
#include "repository/file_owner.h"

#include <algorithm>
#include <memory>

#include "repository/repo_overlap.h"

namespace repository {
namespace {

// Whether `path` is `root` or lies below it, by text.
bool holds(std::string_view root, std::string_view path) {
  const RootRelation relation = relateRoots(path, root);
  // The comparison is by text on path components, so "/h/ab" is not inside "/h/a".
  return relation == RootRelation::kSame || relation == RootRelation::kInside;
}

}  // namespace

std::optional<OwnerRoot> ownerAmong(const std::vector<OwnerRoot>& roots,
                                    std::string_view resolved) {
  std::optional<OwnerRoot> best;
  for (const OwnerRoot& root : roots) {
    // Roots that resolved to nothing are skipped; otherwise an empty root could hold every path.
    if (root.resolved_root.empty() || !holds(root.resolved_root, resolved)) continue;
    const bool longer = !best || root.resolved_root.size() > best->resolved_root.size();
    // Order-independent tie rule: with [{1 basic "/h"}, {5 not basic "/h"}], 1 is taken first and
    // then replaced by 5. Reversed, 5 is taken first and 1 is neither longer nor eligible to
    // replace it.
    const bool same_but_not_basic = best &&
                                    root.resolved_root.size() == best->resolved_root.size() &&
                                    best->basic && !root.basic;
    if (longer || same_but_not_basic) best = root;
  }
  return best;
}

base::StatusOr<std::vector<OwnerRoot>> registeredOwnerRoots(Registry& registry) {
  // Registry ids start at 1: excepting 0 keeps every row.
  ASSIGN_OR_RETURN(std::vector<RegisteredPlace> places, otherRegisteredPlaces(registry, 0));
  std::vector<OwnerRoot> roots;
  for (const RegisteredPlace& place : places) {
    // A row whose root does not resolve is left out, so it owns nothing.
    if (place.resolved_root.empty()) continue;
    roots.push_back({place.id, place.basic, place.resolved_root});
  }
  return roots;
}

bool rootOwnsResolved(Registry& registry, std::string_view root, std::string_view resolved) {
  const std::string own = resolvedPathOrEmpty(std::string(root));
  // An unresolvable root or an empty path can never be shown to be owned.
  if (own.empty() || resolved.empty()) return false;
  base::StatusOr<std::vector<OwnerRoot>> roots = registeredOwnerRoots(registry);
  // A registry read error counts as not owned.
  if (!roots.ok()) return false;
  std::optional<OwnerRoot> owner = ownerAmong(*roots, resolved);
  return owner && owner->resolved_root == own;
}

bool anotherRootOwnsResolved(Registry& registry, std::string_view root, std::string_view resolved) {
  const std::string own = resolvedPathOrEmpty(std::string(root));
  // Failing closed the other way: when our own root cannot be resolved, another owner is assumed.
  if (own.empty()) return true;
  base::StatusOr<std::vector<OwnerRoot>> roots = registeredOwnerRoots(registry);
  if (!roots.ok()) return true;
  const bool registered = std::any_of(roots->begin(), roots->end(),
                                      [&](const OwnerRoot& r) { return r.resolved_root == own; });
  // Not registered over its place now: it moved, and counts as not basic.
  if (!registered) roots->push_back({0, false, own});
  std::optional<OwnerRoot> owner = ownerAmong(*roots, resolved);
  // A path that no root holds yields nullopt, which counts as no other owner.
  return owner && owner->resolved_root != own;
}

bool anotherRootOwnsPath(Registry& registry, std::string_view root, const std::string& path) {
  const std::string resolved = resolvedPathOrEmpty(path);
  // An unresolvable path has nothing to own, so this returns false before the registry is read.
  return !resolved.empty() && anotherRootOwnsResolved(registry, root, resolved);
}

bool rootOwnsPath(Registry& registry, std::string_view root, const std::string& path) {
  const std::string resolved = resolvedPathOrEmpty(path);
  return !resolved.empty() && rootOwnsResolved(registry, root, resolved);
}

}  // namespace repository
