#include "records/record_path.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "base/testing/status_matchers.h"
#include "fs/testing/temp_tree.h"
#include "records/owned_record_path.h"
#include "repository/testing/repo_fixture.h"

namespace records {
namespace {

using base::testing::IsOk;
using fs::testing::TempTree;
using fs::testing::WriteFile;
using ::testing::Not;

// A registry with no repository in it: none owns "/r".
class ResolveRepoISOAbsPath : public repository::testing::RepoTest {};

TEST_F(ResolveRepoISOAbsPath, Table) {
  struct Case {
    std::string path, want, error;
  };
  const Case cases[] = {
      {"///OS/a.iso//", "/r/OS/a.iso", ""},
      {"a/../../x", "", "path out of root"},
      {"////", "", "empty repo iso path"},
      {"", "", "empty repo iso path"},
      {"\\OS\\a.iso", "/r/\\OS\\a.iso", ""},  // nothing there: the name as stored
      {"a/../b.iso", "/r/b.iso", ""},
      {" a.iso ", "/r/ a.iso ", ""},  // blanks stay
      {"..x.iso", "", "path out of root"},
      {"..", "", "path out of root"},
      {".", "/r", ""},
  };
  for (const Case& c : cases) {
    auto got = resolveRepoISOAbsPath(registry(), "/r", c.path);
    if (!c.error.empty()) {
      ASSERT_THAT(got, Not(IsOk())) << c.path;
      EXPECT_EQ(got.status().message(), c.error) << c.path;
      EXPECT_TRUE(got.status().Is(base::ErrorKind::kInvalid));
    } else {
      ASSERT_THAT(got, IsOk()) << c.path << ": " << got.status().message();
      EXPECT_EQ(*got, c.want) << c.path;
    }
  }
}

class RecordPathTest : public repository::testing::RepoTest {};

// A backslash is a byte of a name as long as a name holds it; a stored
// path whose literal form names nothing reads its backslashes as "/" when
// that names a file this repository owns and no other of its records names.
TEST_F(RecordPathTest, BackslashesByWhatTheTreeHolds) {
  const models::Repository shelf = AddRepo("shelf", "shelf");
  const models::Repository other = AddRepo("other", "other");
  const std::string tree = home() + "/shelf";
  WriteFile(tree + "/back\\slash.iso", "x");
  WriteFile(tree + "/OS/win.iso", "x");
  WriteFile(tree + "/both\\a.iso", "x");
  WriteFile(tree + "/both/a.iso", "x");
  WriteFile(tree + "/named/a.iso", "x");
  WriteFile(home() + "/other/disc.iso", "another repository's");
  ASSERT_EQ(::symlink((home() + "/other").c_str(), (tree + "/media").c_str()), 0);
  models::RepoISO named;
  named.FileName = "a.iso";
  named.Path = "named/a.iso";
  named = AddRecord(shelf, named);
  repository::RepoDatabase db = OpenRepo(shelf);
  ASSERT_TRUE(db.db);
  struct Case {
    std::string path, want;
  };
  const Case cases[] = {
      {"back\\slash.iso", "back\\slash.iso"},  // the name on disk
      {"OS\\win.iso", "OS/win.iso"},           // separators of another client
      {"both\\a.iso", "both\\a.iso"},          // both there: the literal name
      {"gone\\a.iso", "gone\\a.iso"},          // neither: the literal name
      {"media\\disc.iso", "media\\disc.iso"},  // another repository's file
      {"named\\a.iso", "named\\a.iso"},        // another record's file
  };
  for (const Case& c : cases) {
    models::RepoISO record;
    record.ID = named.ID + 1;
    record.Path = c.path;
    auto got = resolveRepoISOAbsPath(registry(), *db.db, db.root, record);
    ASSERT_THAT(got, IsOk()) << c.path << ": " << got.status().message();
    EXPECT_EQ(*got, tree + "/" + c.want) << c.path;
  }
  // The record that names the path reaches its own file either way.
  models::RepoISO self = named;
  self.Path = "named\\a.iso";
  EXPECT_EQ(*resolveRepoISOAbsPath(registry(), *db.db, db.root, self), tree + "/named/a.iso");
  // Without a catalogue only the owner decides.
  EXPECT_EQ(*resolveRepoISOAbsPath(registry(), db.root, "named\\a.iso"), tree + "/named/a.iso");
  EXPECT_EQ(*resolveRepoISOAbsPath(registry(), db.root, "media\\disc.iso"),
            tree + "/media\\disc.iso");
  // The same reading in another root, whatever that root holds.
  TempTree elsewhere;
  auto as = resolveRepoISOAbsPathAs(tree, tree + "/back\\slash.iso", elsewhere.path());
  ASSERT_THAT(as, IsOk()) << as.status().message();
  EXPECT_EQ(*as, elsewhere / "back\\slash.iso");
  (void)other;
}

}  // namespace
}  // namespace records
