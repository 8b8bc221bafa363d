/*
 * Tests the path resolution and database opening of repo_runtime_db.h inside a temporary tree. The
 * fixture points the platform's home root into the tree, opens a main database there and builds a
 * registry whose basic database directory also lies in the tree, so nothing outside the tree is
 * touched. The tests then check resolved roots and database paths, the exact error texts, the
 * permission bits of created files and directories, and which database handles the registry keeps
 * and hands out again between opens.
 */
#include "repository/repo_runtime_db.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "base/testing/status_matchers.h"
#include "fs/repo_path.h"
#include "fs/testing/temp_tree.h"
#include "models/repo_info.h"
#include "models/repoiso.h"
#include "orm/db.h"
#include "repository/registry.h"
#include "repository/testing/platform_root.h"

namespace repository {
namespace {

using base::testing::IsOk;
using fs::testing::Exists;
using fs::testing::PermBits;
using fs::testing::TempTree;
using fs::testing::WriteFile;
using ::testing::Not;

class RepoRuntimeDBTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tree_.path().empty());
    // The home root comes from the platform root placed over the tree, the media root from the
    // settings it leaves behind. Both are created before any case, because every resolution
    // requires its boundary directory to exist.
    home_ = testing::UsePlatformRoot(tree_.path());
    media_ = settings::Get().MediaRoot();
    fs::testing::MakeDirs(home_);
    fs::testing::MakeDirs(media_);
    auto main_db = orm::DB::Open(tree_ / "main.db");
    ASSERT_THAT(main_db, IsOk()) << main_db.status().message();
    main_db_ = *main_db;
    // The basic repository's database goes to "<tree>/kvbapp/var", so opening the basic repository
    // never writes to the service's own folder.
    registry_ = WithBasicDBDir(tree_ / "kvbapp/var");
    // A fixed umask of 022 makes the 0644 file and 0755 directory checks exact, since opening
    // applies the process umask to those modes. The old mask is restored in TearDown.
    old_mask_ = umask(022);
  }
  void TearDown() override {
    umask(old_mask_);
    // main_db_ stays null when the open in SetUp failed, so it is closed only if it was set.
    if (main_db_) main_db_->Close();
  }

  // The registry the repositories are opened through, the basic
  // repository's database in "<tree>/kvbapp/var".
  Registry& registry() { return *registry_; }
  // A registry over the same main database with the basic repository's
  // database in `dir`.
  std::shared_ptr<Registry> WithBasicDBDir(const std::string& dir) {
    return std::make_shared<Registry>(main_db_, dir);
  }

  models::Repository Internal(const std::string& root_path) {
    models::Repository r;
    r.IsInternal = true;
    r.RootPath = root_path;
    return r;
  }
  // Basic and IsInternal keep their defaults (false), which is the external kind in the header's
  // table.
  models::Repository External(const std::string& device, const std::string& root_path) {
    models::Repository r;
    r.ExternalDeviceName = device;
    r.RootPath = root_path;
    return r;
  }
  // IsInternal is set as well, but Basic takes precedence when the kind is chosen.
  models::Repository Basic(const std::string& root_path) {
    models::Repository r;
    r.Basic = true;
    r.IsInternal = true;
    r.RootPath = root_path;
    return r;
  }

  TempTree tree_;
  std::shared_ptr<orm::DB> main_db_;
  std::shared_ptr<Registry> registry_;
  std::string home_;
  std::string media_;
  mode_t old_mask_ = 0;
};

// A failing ASSERT here returns from this helper only, not from the calling test. The message is
// compared whole, and `what` names the case that failed.
void ExpectError(const base::Status& status, const std::string& text, const std::string& what) {
  ASSERT_THAT(status, Not(IsOk())) << what;
  EXPECT_EQ(status.message(), text) << what;
}

TEST_F(RepoRuntimeDBTest, BasicDBDirAndRoot) {
  EXPECT_EQ(deriveBasicRepoRootPath(), home_);
  // The directory is trimmed and cleaned: " /somewhere/ " gives "/somewhere".
  EXPECT_EQ(WithBasicDBDir(" /somewhere/ ")->BasicDBDir(), "/somewhere");

  EXPECT_EQ(*deriveBasicRepoDBDir(" /a/b/main.db "), "/a/b");
  EXPECT_EQ(*deriveBasicRepoDBDir("/main.db"), "/");
  const std::string cwd = *fs::absolutePath(".");
  // A relative path is taken from the working directory. When that directory is "/" the result is
  // "/rel", not "//rel".
  EXPECT_EQ(*deriveBasicRepoDBDir("rel/x.db"), cwd == "/" ? "/rel" : cwd + "/rel");
  ExpectError(deriveBasicRepoDBDir("  ").status(), "discshelf db path is required", "blank");
}

TEST_F(RepoRuntimeDBTest, ResolveBasicRepoRoot) {
  WriteFile(home_ + "/file", "x");
  fs::testing::MakeDirs(home_ + "/u");
  fs::testing::MakeDirs(tree_ / "elsewhere");
  ASSERT_EQ(symlink((tree_ / "elsewhere").c_str(), (home_ + "/link").c_str()), 0);
  struct Case {
    std::string stored, want, error;
  };
  // Cases with an empty `error` expect `want`. home_+"x" shares home_'s text as a prefix but is
  // not below it, so the boundary is checked by path element. "link" names a directory but
  // resolves outside the home root, so only the check with links resolved refuses it.
  const Case cases[] = {
      {home_, home_, ""},
      {" " + home_ + "/ ", home_, ""},
      {home_ + "/u", home_ + "/u", ""},
      {"", "", "basic repo root_path required"},
      {"  ", "", "basic repo root_path required"},
      {"relative/home", "", "basic repo root_path must be absolute"},
      {"/", "", "basic repo root out of boundary"},
      {"/etc", "", "basic repo root out of boundary"},
      {home_ + "/../..", "", "basic repo root out of boundary"},
      {home_ + "x", "", "basic repo root out of boundary"},
      {home_ + "/link", "", "basic repo root out of boundary"},  // a link out of the home root
      {home_ + "/missing", "", "basic repo root not found"},
      {home_ + "/file", "", "basic repo root is not a directory"},
  };
  for (const Case& c : cases) {
    auto got = resolveBasicRepoRootAbs(c.stored);
    if (c.error.empty()) {
      ASSERT_THAT(got, IsOk()) << c.stored << ": " << got.status().message();
      EXPECT_EQ(*got, c.want);
    } else {
      ExpectError(got.status(), c.error, c.stored);
    }
  }
  // A missing root is reported as kNotFound, not only by its text.
  EXPECT_TRUE(resolveBasicRepoRootAbs(home_ + "/missing").status().IsNotFound());
}

TEST_F(RepoRuntimeDBTest, ResolveRepoRoot) {
  fs::testing::MakeDirs(home_ + "/isos/linux");
  fs::testing::MakeDirs(home_ + "/..data");
  WriteFile(home_ + "/plain", "x");
  fs::testing::MakeDirs(media_ + "/usb1/isos");
  fs::testing::MakeDirs(media_ + "/..data");
  fs::testing::MakeDirs(tree_ / "elsewhere");
  fs::testing::MakeDirs(tree_ / "disk2/isos");
  ASSERT_EQ(symlink((tree_ / "elsewhere").c_str(), (home_ + "/escape").c_str()), 0);
  // A device directory that is a link to its mount point is fine.
  ASSERT_EQ(symlink((tree_ / "disk2").c_str(), (media_ + "/usb2").c_str()), 0);
  // "disk2/other" points from inside the linked device into another device, usb1.
  ASSERT_EQ(symlink((media_ + "/usb1/isos").c_str(), (tree_ / "disk2/other").c_str()), 0);

  struct Case {
    std::string what;
    models::Repository repo;
    std::string want, error;
  };
  // "../x" is refused by normalization as traversal. "..data" is a plain name that exists, yet it
  // is refused as out of boundary. Backslashes are read as separators. A device directory that is
  // a link counts as missing even when its target exists.
  const Case cases[] = {
      {"internal root", Internal("/"), home_, ""},
      {"internal sub", Internal(" /isos/linux/ "), home_ + "/isos/linux", ""},
      {"internal backslashes", Internal("\\isos\\linux"), home_ + "/isos/linux", ""},
      {"internal empty", Internal(""), "",
       "invalid repo root_path: root_path required, use '/' for storage root"},
      {"internal traversal", Internal("../x"), "",
       "invalid repo root_path: path traversal is not allowed"},
      {"internal two dots", Internal("..data"), "", "repo root out of boundary"},
      {"internal missing", Internal("gone"), "", "repo root not found"},
      {"internal file", Internal("plain"), "", "repo root is not a directory"},
      {"internal link out", Internal("escape"), "", "repo root out of boundary"},
      {"external root", External("usb1", "/"), media_ + "/usb1", ""},
      {"external sub", External(" usb1 ", "isos"), media_ + "/usb1/isos", ""},
      // A device is never reached through a link: it is as good as missing.
      {"external linked device", External("usb2", "isos"), "", "repo root not found"},
      {"external link to another device", External("usb2", "other"), "", "repo root not found"},
      {"external two dots", External("..data", "/"), "", "repo root out of boundary"},
      {"external RemoteFS", External("RemoteFS", "/"), "",
       "invalid external device: device is not selectable"},
      {"external blank", External("", "/"), "",
       "invalid external device: external_device_name required"},
      {"external missing", External("usb9", "/"), "", "repo root not found"},
  };
  for (const Case& c : cases) {
    auto got = resolveRepoRootAbs(c.repo);
    if (c.error.empty()) {
      ASSERT_THAT(got, IsOk()) << c.what << ": " << got.status().message();
      EXPECT_EQ(*got, c.want) << c.what;
    } else {
      ExpectError(got.status(), c.error, c.what);
    }
  }
  // Resolution creates nothing, not even for a missing root.
  EXPECT_FALSE(Exists(home_ + "/gone"));
}

TEST_F(RepoRuntimeDBTest, ResolveRepoDBPath) {
  fs::testing::MakeDirs(home_ + "/r");
  models::Repository repo = Internal("r");
  EXPECT_EQ(resolveRepoDBPath(registry(), repo)->db_path, home_ + "/r/repo.db");
  EXPECT_EQ(resolveRepoDBPath(registry(), repo)->root, home_ + "/r");
  repo.DBFile = " sub/x.db ";
  // Only the last element of the trimmed DBFile counts: " sub/x.db " gives x.db directly in the
  // root.
  EXPECT_EQ(resolveRepoDBPath(registry(), repo)->db_path, home_ + "/r/x.db");
  repo.DBFile = "..";
  ExpectError(resolveRepoDBPath(registry(), repo).status(), "db file out of boundary", "..");

  const std::shared_ptr<Registry> var = WithBasicDBDir(" " + (tree_ / "var/") + " ");
  models::Repository basic = Basic(home_);
  auto paths = resolveRepoDBPath(*var, basic);
  ASSERT_THAT(paths, IsOk()) << paths.status().message();
  EXPECT_EQ(paths->root, home_);
  // The basic database lies in the registry's trimmed directory, not in the repository's root.
  EXPECT_EQ(paths->db_path, tree_ / "var/repo.db");
  EXPECT_FALSE(Exists(tree_ / "var"));  // nothing created
}

TEST_F(RepoRuntimeDBTest, OpenCreatesTheFileAndMigrates) {
  fs::testing::MakeDirs(home_ + "/r");
  auto scoped = openRepoScopedDB(registry(), Internal("r"));
  ASSERT_THAT(scoped, IsOk()) << scoped.status().message();
  EXPECT_EQ(scoped->root, home_ + "/r");
  EXPECT_EQ(scoped->db_path, home_ + "/r/repo.db");
  EXPECT_EQ(PermBits(scoped->db_path), 0644u);
  EXPECT_EQ(*scoped->db->Count<models::RepoInfo>(), 0);
  EXPECT_EQ(*scoped->db->Count<models::RepoISO>(), 0);
  // Both tables are looked up by name in sqlite_master. They are ordered so the concatenated text
  // is fixed.
  auto tables = scoped->db->QueryText(
      "SELECT group_concat(name, ',') FROM (SELECT name FROM sqlite_master WHERE type = 'table' "
      "AND name IN ('repo_info', 'repoisos') ORDER BY name)");
  EXPECT_EQ(*tables, "repo_info,repoisos");
  // The handle is closed here, so the next open must not hand this closed handle out again.
  scoped->db->Close();

  // Opening again keeps the file and its rows.
  models::RepoISO iso;
  iso.Path = "a.iso";
  {
    auto again = openRepoScopedDB(registry(), Internal("r"));
    ASSERT_THAT(again, IsOk());
    ASSERT_THAT(again->db->Insert(iso), IsOk());
  }
  auto third = openRepoScopedDB(registry(), Internal("r"));
  ASSERT_THAT(third, IsOk());
  EXPECT_EQ(*third->db->Count<models::RepoISO>(), 1);
}

TEST_F(RepoRuntimeDBTest, OpenBasicCreatesItsDatabaseDirectory) {
  const std::shared_ptr<Registry> nested = WithBasicDBDir(tree_ / "var/nested");
  auto scoped = openRepoScopedDB(*nested, Basic(home_));
  ASSERT_THAT(scoped, IsOk()) << scoped.status().message();
  // The basic database lands in the registry's nested directory, which is created with mode 0755.
  EXPECT_EQ(scoped->db_path, tree_ / "var/nested/repo.db");
  EXPECT_EQ(PermBits(tree_ / "var/nested"), 0755u);
  EXPECT_EQ(PermBits(tree_ / "var/nested/repo.db"), 0644u);
  EXPECT_FALSE(Exists(home_ + "/repo.db"));
}

// Each failure must leave the file system as it was. A DBFile of "sub/x.db" must not create the
// "sub" directory either.
TEST_F(RepoRuntimeDBTest, OpenFailuresLeaveNothingBehind) {
  ExpectError(openRepoScopedDB(registry(), Internal("gone")).status(), "repo root not found",
              "missing root");
  EXPECT_FALSE(Exists(home_ + "/gone"));
  ExpectError(openRepoScopedDB(registry(), Internal("..data")).status(),
              "repo root out of boundary", "two dots");
  ExpectError(openRepoScopedDB(registry(), Basic("/")).status(), "basic repo root out of boundary",
              "basic /");

  fs::testing::MakeDirs(home_ + "/r");
  models::Repository dotdot = Internal("r");
  dotdot.DBFile = "..";
  ExpectError(openRepoScopedDB(registry(), dotdot).status(), "db file out of boundary",
              "DBFile ..");
  models::Repository sub = Internal("r");
  sub.DBFile = "sub/x.db";
  auto opened = openRepoScopedDB(registry(), sub);
  ASSERT_THAT(opened, IsOk()) << opened.status().message();
  EXPECT_EQ(opened->db_path, home_ + "/r/x.db");
  EXPECT_FALSE(Exists(home_ + "/r/sub"));
}

// host.db stands outside the repository root. A link to it must neither be opened nor changed.
TEST_F(RepoRuntimeDBTest, OpenRefusesSpecialAndLinkedDatabaseFiles) {
  fs::testing::MakeDirs(home_ + "/r");
  WriteFile(tree_ / "host.db", "not yours");
  models::Repository repo = Internal("r");

  repo.DBFile = "fifo.db";
  ASSERT_EQ(mkfifo((home_ + "/r/fifo.db").c_str(), 0644), 0);
  ExpectError(openRepoScopedDB(registry(), repo).status(), "repo db file is not a regular file",
              "fifo");

  repo.DBFile = "link.db";
  ASSERT_EQ(symlink((tree_ / "host.db").c_str(), (home_ + "/r/link.db").c_str()), 0);
  ExpectError(openRepoScopedDB(registry(), repo).status(), "db file out of boundary", "link out");
  EXPECT_EQ(fs::testing::ReadFile(tree_ / "host.db"), "not yours");

  repo.DBFile = "dangling.db";
  // The link points at a file that does not exist. Creating the database through it fails, and the
  // target is not made.
  ASSERT_EQ(symlink((tree_ / "made-by-link.db").c_str(), (home_ + "/r/dangling.db").c_str()), 0);
  auto dangling = openRepoScopedDB(registry(), repo);
  ASSERT_THAT(dangling, Not(IsOk()));
  EXPECT_EQ(dangling.status().message().rfind("create repo db file failed: ", 0), 0u)
      << dangling.status().message();
  EXPECT_FALSE(Exists(tree_ / "made-by-link.db"));
}

TEST_F(RepoRuntimeDBTest, OpenReportsABrokenDatabaseFile) {
  fs::testing::MakeDirs(home_ + "/r");
  // 4096 bytes of 'g' are not a valid database file. Either opening or migrating may be the step
  // that reports it, so both prefixes are accepted.
  WriteFile(home_ + "/r/repo.db", std::string(4096, 'g'));
  auto got = openRepoScopedDB(registry(), Internal("r"));
  ASSERT_THAT(got, Not(IsOk()));
  const std::string& m = got.status().message();
  EXPECT_TRUE(m.rfind("migrate repo tables failed: ", 0) == 0 ||
              m.rfind("open repo db failed: ", 0) == 0)
      << m;
}

TEST_F(RepoRuntimeDBTest, KeptHandlesFollowTheFileAtThePath) {
  fs::testing::MakeDirs(home_ + "/r");
  const models::Repository repo = Internal("r");
  models::RepoISO iso;
  iso.Path = "a.iso";
  std::shared_ptr<orm::DB> first;
  {
    auto opened = openRepoScopedDB(registry(), repo);
    ASSERT_THAT(opened, IsOk()) << opened.status().message();
    ASSERT_THAT(opened->db->Insert(iso), IsOk());
    first = opened->db;
  }
  auto again = openRepoScopedDB(registry(), repo);
  ASSERT_THAT(again, IsOk());
  // The file's device and inode are unchanged, so the cache hands back the very same handle.
  EXPECT_EQ(again->db, first) << "an unchanged file keeps its handle";

  // Removed and made anew at the same path: the new, empty file is opened,
  // never the removed one that the kept handle still holds.
  ASSERT_EQ(unlink((home_ + "/r/repo.db").c_str()), 0);
  auto fresh = openRepoScopedDB(registry(), repo);
  ASSERT_THAT(fresh, IsOk()) << fresh.status().message();
  EXPECT_NE(fresh->db, first);
  EXPECT_EQ(*fresh->db->Count<models::RepoISO>(), 0);

  // Another database renamed over the path is the one opened next.
  fs::testing::MakeDirs(home_ + "/other");
  {
    auto other = openRepoScopedDB(registry(), Internal("other"));
    ASSERT_THAT(other, IsOk());
    ASSERT_THAT(other->db->Insert(iso), IsOk());
    // Clearing the ID lets the second Insert add a second row, which gives the count of 2 checked
    // below.
    iso.ID = 0;
    ASSERT_THAT(other->db->Insert(iso), IsOk());
  }
  // The rename puts another inode at the path, so the kept entry no longer matches and the renamed
  // database is opened instead.
  ASSERT_EQ(rename((home_ + "/other/repo.db").c_str(), (home_ + "/r/repo.db").c_str()), 0);
  auto renamed = openRepoScopedDB(registry(), repo);
  ASSERT_THAT(renamed, IsOk()) << renamed.status().message();
  EXPECT_EQ(*renamed->db->Count<models::RepoISO>(), 2);

  // A handle closed by a user is not handed out again.
  renamed->db->Close();
  auto reopened = openRepoScopedDB(registry(), repo);
  ASSERT_THAT(reopened, IsOk());
  EXPECT_EQ(*reopened->db->Count<models::RepoISO>(), 2);
}

TEST_F(RepoRuntimeDBTest, ExternalHandlesAreNotKept) {
  fs::testing::MakeDirs(media_ + "/usb1/r");
  const models::Repository repo = External("usb1", "r");
  auto first = openRepoScopedDB(registry(), repo);
  ASSERT_THAT(first, IsOk()) << first.status().message();
  std::weak_ptr<orm::DB> watched = first->db;
  // Replacing the value drops the only reference. An external repository's handle is never kept by
  // the cache, so the weak pointer expires.
  first = base::InternalError("dropped");
  EXPECT_TRUE(watched.expired()) << "nothing holds a device's database once its user is done";
}

}  // namespace
}  // namespace repository
