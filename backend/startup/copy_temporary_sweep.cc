/*
 * Starts a background task that removes stale copy temporaries below the roots of the registered
 * repositories. It lists repositories from the main database, keeps the roots that resolve, and
 * walks them shortest first, skipping any root that lies within one already swept. A failed query
 * ends the task with a log line. A failed sweep of one root is logged, and the remaining roots are
 * still swept.
 */
#include "startup/copy_temporary_sweep.h"

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/tracker.h"
#include "fs/copy_temporary.h"
#include "fs/repo_path.h"
#include "models/repository.h"
#include "repository/repo_runtime_db.h"

namespace startup {

void StartStaleCopyTemporarySweep(std::shared_ptr<orm::DB> main_db) {
  // The shared pointer is moved into the task, which keeps the database alive for as long as the
  // worker runs.
  base::Tracker::Global().Start("SweepCopyTemporaries", [main_db = std::move(main_db)] {
    base::StatusOr<std::vector<models::Repository>> rows =
        main_db->Find<models::Repository>("", {}, "id ASC");
    if (!rows.ok()) {
      base::Log("SweepCopyTemporaries: query repositories failed: " + rows.status().message());
      return;
    }
    std::vector<std::string> roots;
    for (const models::Repository& repo : *rows) {
      base::StatusOr<std::string> root = repository::resolveRepoRootAbs(repo);
      // A repository whose root does not resolve is skipped without a log line.
      if (root.ok()) roots.push_back(*root);
    }
    // Outer roots first, so that a root inside one already swept is passed.
    std::sort(roots.begin(), roots.end(),
              [](const std::string& a, const std::string& b) { return a.size() < b.size(); });
    std::vector<std::string> swept;
    for (const std::string& root : roots) {
      // Only roots actually swept are compared, and a shorter path cannot lie inside a longer one,
      // so sorting by length is enough: after "/h/a", the root "/h/a/b" is passed over.
      const bool covered = std::any_of(swept.begin(), swept.end(), [&](const std::string& outer) {
        return fs::isPathWithinRoot(outer, root);
      });
      if (covered) continue;
      swept.push_back(root);
      base::StatusOr<std::vector<std::string>> removed = fs::sweepStaleCopyTemporaries(root);
      if (!removed.ok()) {
        base::Log("SweepCopyTemporaries: sweep failed root=" + base::Quote(root) +
                  " error=" + removed.status().message());
        continue;
      }
      for (const std::string& path : *removed) {
        base::Log("SweepCopyTemporaries: removed stale temporary path=" + base::Quote(path));
      }
    }
  });
}

}  // namespace startup
