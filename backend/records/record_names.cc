/*
 * Finds another record of a repository database whose stored path names a given absolute file,
 * matching both stored spellings. It also wraps that lookup as the reserved-name test used by
 * free-name searches.
 */
#include "records/record_names.h"

#include <utility>
#include <vector>

#include "base/path.h"
#include "fs/repo_path.h"
#include "models/repoiso.h"
#include "orm/value.h"

namespace records {

std::array<std::string, 2> storedPathSpellings(const std::string& stored) {
  // "/a.iso" gives {"/a.iso", "a.iso"}; "a.iso" gives {"a.iso", "/a.iso"}. An empty path gives
  // {"", "/"}.
  if (!stored.empty() && stored.front() == '/') return {stored, stored.substr(1)};
  return {stored, "/" + stored};
}

base::StatusOr<uint64_t> recordNamingPath(orm::Conn& repo_db, const std::string& root,
                                          const std::string& abs_path, uint64_t except_id) {
  // A path outside the root is named by no record, so no query is made.
  if (!fs::isPathWithinRoot(root, abs_path)) return uint64_t{0};
  base::StatusOr<std::string> rel = base::Rel(root, abs_path);
  // Rel gives "." for the root itself, which no record stores.
  if (!rel.ok() || *rel == ".") return uint64_t{0};
  const std::array<std::string, 2> spellings = storedPathSpellings(*rel);
  base::StatusOr<std::vector<models::RepoISO>> found = repo_db.Find<models::RepoISO>(
      "(path = ? OR path = ?) AND id != ?",
      {orm::ToValue(spellings[0]), orm::ToValue(spellings[1]), orm::ToValue(except_id)},
      "id ASC LIMIT 1");
  if (!found.ok()) return found.status();
  return found->empty() ? uint64_t{0} : found->front().ID;
}

fs::NameReserved namesHeldByRecords(orm::Conn& repo_db, std::string root, uint64_t except_id) {
  return [&repo_db, root = std::move(root), except_id](const std::string& abs_path) {
    base::StatusOr<uint64_t> holder = recordNamingPath(repo_db, root, abs_path, except_id);
    // A holder id or a failed query both count as reserved.
    return !holder.ok() || *holder != 0;
  };
}

}  // namespace records
