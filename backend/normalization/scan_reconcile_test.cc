/*
 * Checks changedRelPaths filtering and reconcileScan against a real temporary tree, since
 * reconcileScan looks at the disk for changed paths. Paths and ListOf convert between vectors and
 * lists; ListOf sorts its input.
 */
#include "normalization/scan_reconcile.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "fs/testing/temp_tree.h"

namespace normalization {
namespace {

using fs::testing::MakeDirs;
using fs::testing::TempTree;
using fs::testing::WriteFile;

std::vector<std::string> Paths(const ScannedISOList& list) {
  std::vector<std::string> out;
  for (size_t i = 0; i < list.Size(); ++i) out.push_back(list.Path(i));
  return out;
}

ScannedISOList ListOf(const std::vector<std::string>& paths) {
  ScannedISOList list;
  for (const std::string& p : paths) list.Append(p);
  list.SortByPath();
  return list;
}

TEST(ChangedRelPathsTest, KeepsWhatLiesBelowTheRootOnceEach) {
  // One duplicate, one path outside the root and the root itself are all dropped.
  EXPECT_EQ(changedRelPaths("/r", {"/r/a/x.iso", "/r/a/x.iso", "/other/y.iso", "/r", "/r/b.iso"}),
            (std::set<std::string>{"a/x.iso", "b.iso"}));
}

// What the scan saw, the rows that stay, and the paths changed meanwhile as
// the disk has them now.
TEST(ReconcileScanTest, ChangedPathsAreTakenAsTheyAreNow) {
  TempTree tree;
  const std::string root = tree / "root";
  MakeDirs(root);
  // On disk but absent from the scanned list of its case.
  WriteFile(root + "/arrived.iso", "moved in after the scan passed");
  WriteFile(root + "/seen.iso", "there all along");
  WriteFile(root + "/kept.iso", "its row stays");
  // A directory with an ISO-like name; it must not be listed.
  MakeDirs(root + "/dir.iso");
  // "a.iso" and "gone.iso" have no file, yet "a.iso" stays because it is unchanged and only
  // changed paths are re-checked. "kept.iso" exists but is held.
  struct Case {
    const char* name;
    std::vector<std::string> scanned;
    std::set<std::string> changed;
    std::unordered_set<std::string> held;
    std::vector<std::string> want;
  } cases[] = {
      {"nothing changed", {"a.iso", "seen.iso"}, {}, {}, {"a.iso", "seen.iso"}},
      {"moved out after the scan saw it", {"gone.iso", "seen.iso"}, {"gone.iso"}, {}, {"seen.iso"}},
      {"moved in after the scan passed",
       {"seen.iso"},
       {"arrived.iso"},
       {},
       {"arrived.iso", "seen.iso"}},
      {"a kept row's path is not listed again",
       {"kept.iso", "seen.iso"},
       {"kept.iso"},
       {"kept.iso"},
       {"seen.iso"}},
      {"a folder or a non-image name is nothing the scan lists",
       {"seen.iso"},
       {"dir.iso", "note.txt"},
       {},
       {"seen.iso"}},
      {"changed and still there", {"seen.iso"}, {"seen.iso"}, {}, {"seen.iso"}},
  };
  for (const Case& c : cases) {
    // Failure messages carry the case name.
    SCOPED_TRACE(c.name);
    // Compared as vectors, so the order counts too: "arrived.iso" must come before "seen.iso".
    EXPECT_EQ(Paths(reconcileScan(ListOf(c.scanned), c.changed, c.held, root)), c.want);
  }
}

}  // namespace
}  // namespace normalization
