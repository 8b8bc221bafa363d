// What a scan made with no lock held becomes under the catalogue lock: the
// re-index (full, incremental) and the first index walk the tree while
// other operations go on, then reconcile what they found with the catalogue
// as it is once they hold the lock (records/catalogue_lock.h). The paths
// those operations changed meanwhile (records::ScanWindow) are the only
// ones the scan may have seen in a state that no longer holds; they are
// looked at again, and a row that names one of them is kept as it is.
#pragma once

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "normalization/repo_scan.h"

namespace normalization {

// The changed absolute paths that lie below `root`, relative to it (clean,
// "/"-separated), each once.
std::set<std::string> changedRelPaths(const std::string& root,
                                      const std::vector<std::string>& changed_abs);

// Whether the scan would list something at `root`/`rel` now: an entry that
// is not a directory (links not followed) whose name is an ISO file name.
bool scannableISOAt(const std::string& root, const std::string& rel);

// `scanned` with the rows of the catalogue taken into account: a path that a
// row in `held` names is left out (the row stays as it is), and a changed
// path is listed exactly when scannableISOAt finds something there now and
// no row holds it. Gives `scanned` itself when neither set has anything to
// change.
ScannedISOList reconcileScan(ScannedISOList scanned, const std::set<std::string>& changed,
                             const std::unordered_set<std::string>& held, const std::string& root);

}  // namespace normalization
