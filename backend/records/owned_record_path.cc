/*
 * Ties the backslash reading of resolveRepoISOAbsPathIf to ownership. The first overload accepts
 * "\" read as "/" only where the repository over `root` owns the result. The second also requires
 * that no other record of `catalogue` names that path. Otherwise the literal join is kept.
 */
#include "records/owned_record_path.h"

#include "records/record_names.h"
#include "records/record_path.h"
#include "repository/file_owner.h"

namespace records {

base::StatusOr<std::string> resolveRepoISOAbsPath(repository::Registry& registry,
                                                  std::string_view root,
                                                  std::string_view record_path) {
  const std::string own_root(root);
  // The check captures `registry` and `own_root` by reference. That holds because
  // resolveRepoISOAbsPathIf calls it only before it returns.
  return resolveRepoISOAbsPathIf(root, record_path, [&](const std::string& slashed) {
    return repository::rootOwnsPath(registry, own_root, slashed);
  });
}

base::StatusOr<std::string> resolveRepoISOAbsPath(repository::Registry& registry,
                                                  orm::Conn& catalogue, std::string_view root,
                                                  const models::RepoISO& record) {
  const std::string own_root(root);
  return resolveRepoISOAbsPathIf(root, record.Path, [&](const std::string& slashed) {
    if (!repository::rootOwnsPath(registry, own_root, slashed)) return false;
    // Example: record 5 stores "a\b.iso" and record 9 stores "a/b.iso". The query returns 9, the
    // reading is refused, and record 5 keeps its literal path.
    base::StatusOr<uint64_t> other = recordNamingPath(catalogue, own_root, slashed, record.ID);
    // A failed catalogue query also refuses the reading, leaving the literal form.
    return other.ok() && *other == 0;
  });
}

}  // namespace records
