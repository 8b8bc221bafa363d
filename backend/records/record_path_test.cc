#include "records/record_path.h"

#include <gtest/gtest.h>

#include <string>

#include "fs/testing/temp_tree.h"

namespace records {
namespace {

using fs::testing::TempTree;
using fs::testing::WriteFile;

TEST(ResolveRepoISOAbsPath, Table) {
  struct Case {
    std::string path, want, error;
  };
  const Case cases[] = {
      {"///OS/a.iso//", "/r/OS/a.iso", ""},
      {"a/../../x", "", "path out of root"},
      {"////", "", "empty repo iso path"},
      {"", "", "empty repo iso path"},
      {"\\OS\\a.iso", "/r/OS/a.iso", ""},
      {"a/../b.iso", "/r/b.iso", ""},
      {" a.iso ", "/r/ a.iso ", ""},  // blanks stay
      {"..x.iso", "", "path out of root"},
      {"..", "", "path out of root"},
      {".", "/r", ""},
  };
  for (const Case& c : cases) {
    auto got = resolveRepoISOAbsPath("/r", c.path);
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.path;
      EXPECT_EQ(got.status().message(), c.error) << c.path;
      EXPECT_TRUE(got.status().Is(base::ErrorKind::kInvalid));
    } else {
      ASSERT_TRUE(got.ok()) << c.path << ": " << got.status().message();
      EXPECT_EQ(*got, c.want) << c.path;
    }
  }
}

// A backslash is a byte of a name as long as a name holds it; a stored
// path whose literal form names nothing reads its backslashes as "/".
TEST(ResolveRepoISOAbsPath, BackslashesByWhatTheTreeHolds) {
  TempTree tree;
  WriteFile(tree / "back\\slash.iso", "x");
  WriteFile(tree / "OS/win.iso", "x");
  WriteFile(tree / "both\\a.iso", "x");
  WriteFile(tree / "both/a.iso", "x");
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"back\\slash.iso", "back\\slash.iso"},  // the name on disk
      {"OS\\win.iso", "OS/win.iso"},           // separators of another client
      {"both\\a.iso", "both\\a.iso"},          // both there: the literal name
      {"gone\\a.iso", "gone/a.iso"},           // neither: the slashed reading
  };
  for (const Case& c : cases) {
    auto got = resolveRepoISOAbsPath(tree.path(), c.path);
    ASSERT_TRUE(got.ok()) << c.path << ": " << got.status().message();
    EXPECT_EQ(*got, tree / c.want) << c.path;
  }
  // The same reading in another root, whatever that root holds.
  TempTree other;
  auto as = resolveRepoISOAbsPathAs(tree.path(), tree / "back\\slash.iso", other.path());
  ASSERT_TRUE(as.ok()) << as.status().message();
  EXPECT_EQ(*as, other / "back\\slash.iso");
}

}  // namespace
}  // namespace records
