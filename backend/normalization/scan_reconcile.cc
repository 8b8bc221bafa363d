/*
 * Reconciles scan results with concurrent changes. changedRelPaths narrows absolute change paths
 * to the root. scannableISOAt re-checks one path on disk. reconcileScan merges the sorted scanned
 * list with the sorted set of changed paths present now, then drops held paths and vanished ones.
 */
#include "normalization/scan_reconcile.h"

#include <sys/stat.h>

#include <utility>

#include "base/path.h"
#include "fs/repo_path.h"

namespace normalization {

std::set<std::string> changedRelPaths(const std::string& root,
                                      const std::vector<std::string>& changed_abs) {
  std::set<std::string> rel_paths;
  for (const std::string& abs : changed_abs) {
    // Paths outside the root are dropped before Rel; with root "/r", "/other/y.iso" goes.
    if (!fs::isPathWithinRoot(root, abs)) continue;
    base::StatusOr<std::string> rel = base::Rel(root, abs);
    // The root itself yields "." and is skipped; the set removes duplicates.
    if (rel.ok() && *rel != "." && !rel->empty()) rel_paths.insert(*std::move(rel));
  }
  return rel_paths;
}

bool scannableISOAt(const std::string& root, const std::string& rel) {
  struct stat st;
  const std::string abs = base::Join({root, rel});
  // The name check runs first, so lstat is only called for ISO names. Since links are not
  // followed, a link to a directory still counts.
  return isISOFileName(base::Base(rel)) && ::lstat(abs.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

ScannedISOList reconcileScan(ScannedISOList scanned, const std::set<std::string>& changed,
                             const std::unordered_set<std::string>& held, const std::string& root) {
  // Returns the input untouched and skips the disk entirely.
  if (changed.empty() && held.empty()) return scanned;
  // The changed paths as they are now: listed or not.
  std::set<std::string> present;
  for (const std::string& rel : changed) {
    // A held path is never added back, even when a file is there.
    if (held.count(rel) == 0 && scannableISOAt(root, rel)) present.insert(rel);
  }
  ScannedISOList out;
  // Merge walk assuming scanned ascends in std::string order: each present path is emitted before
  // the first larger scanned path, or merged with an equal one.
  auto next_added = present.begin();
  for (size_t i = 0; i < scanned.Size(); ++i) {
    const std::string path = scanned.Path(i);
    for (; next_added != present.end() && *next_added < path; ++next_added) out.Append(*next_added);
    // An equal present path is not emitted separately; the scanned row below covers it, and since
    // present excludes held paths, it is appended.
    if (next_added != present.end() && *next_added == path) ++next_added;
    if (held.count(path) > 0) continue;
    // Changed with nothing there now, such as "gone.iso".
    if (changed.count(path) > 0 && present.count(path) == 0) continue;
    out.Append(path);
  }
  // Present paths beyond the last scanned path.
  for (; next_added != present.end(); ++next_added) out.Append(*next_added);
  out.SortByPath();
  return out;
}

}  // namespace normalization
