// Which registered repository a file belongs to: the one whose root is the
// longest that holds the file's real location, links resolved. Every
// operation of a repository on a file (serve, refresh, rename, move, delete,
// record) asks this of what it opened, and treats a file another
// repository owns, or none does, as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "repository/registry.h"

namespace repository {

// A registered repository's root with its links resolved.
struct OwnerRoot {
  uint64_t id = 0;
  bool basic = false;
  std::string resolved_root;
};

// The root among `roots` that owns `resolved` (a path with its links
// resolved): the longest that is it or holds it. Of two over one folder
// (the basic repository and an internal one over the whole home root) the
// one that is not basic owns, as the basic repository's scans and adds leave
// registered trees out. nullopt when no root holds it. Touches no file.
std::optional<OwnerRoot> ownerAmong(const std::vector<OwnerRoot>& roots, std::string_view resolved);

// The roots of the rows of `registry` now, links resolved; a row whose root
// does not resolve holds no file and is left out. Errors: "query
// repositories failed: <cause>".
base::StatusOr<std::vector<OwnerRoot>> registeredOwnerRoots(Registry& registry);

// Whether the repository whose root is `root` (absolute, as its database was
// opened for) owns the file or folder whose real location is `resolved`, by
// `registry`.
// Two repositories over one folder both own what it holds. False when the
// registry cannot be read or `root` does not resolve: a file nobody can be
// shown to own is no repository's to touch.
bool rootOwnsResolved(Registry& registry, std::string_view root, std::string_view resolved);

// Whether a registered repository other than the one over `root` owns
// `resolved`, `root` counted among the registered roots: a repository whose
// registry row moves while one of its operations runs keeps the tree that
// operation opened, unless another repository's root is the longer there.
// A place that no root holds is no other repository's (the containment
// checks of the operations refuse it). True when the registry cannot be
// read or `root` does not resolve.
bool anotherRootOwnsResolved(Registry& registry, std::string_view root, std::string_view resolved);

// anotherRootOwnsResolved for `path` as it is now, its links resolved;
// false when it does not resolve (nothing is there to own).
bool anotherRootOwnsPath(Registry& registry, std::string_view root, const std::string& path);

// rootOwnsResolved for `path` as it is now, its links resolved; false when
// it does not resolve.
bool rootOwnsPath(Registry& registry, std::string_view root, const std::string& path);

}  // namespace repository
