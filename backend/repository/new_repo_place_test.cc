/*
 * Table-driven cases for the two new-repository helpers, each run on a fresh TempPlatform. The
 * root cases judge success by the directory that results under the home or media root, and by its
 * mode against the process umask. They judge failure by the full message, or by a prefix when the
 * expected text ends in "*". A closing scenario confirms that nothing is made through a link
 * leaving the home root. The detection cases build databases with MakeDB and WithInfo, compare
 * found and the UUID, and verify that the file is neither created nor changed.
 */
#include "repository/new_repo_place.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "base/testing/status_matchers.h"
#include "models/repo_info.h"
#include "orm/db.h"
#include "repository/testing/temp_platform.h"

namespace repository {
namespace {

using base::testing::IsOk;
using ::testing::Not;

namespace fs = std::filesystem;
using repository::testing::TempPlatform;

// An internal repository whose root path is taken relative to the home root.
models::Repository Internal(const std::string& root) {
  models::Repository r;
  r.RootPath = root;
  r.IsInternal = true;
  return r;
}

// An external repository on the named device. IsInternal is left unset here, so RootBaseOf takes
// the device branch only if its default is false.
models::Repository External(const std::string& device, const std::string& root) {
  models::Repository r;
  r.RootPath = root;
  r.ExternalDeviceName = device;
  return r;
}

// Writes through a temporary stream, which is flushed and closed at the end of the statement.
void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(EnsureRepoRootExistsForCreateTest, Cases) {
  struct Case {
    const char* label;
    std::function<void(TempPlatform&)> setup;
    models::Repository repo;
    std::string want_error;  // "" for success; a trailing "*" matches a prefix
    std::string want_dir;    // relative to the platform's home or media root
    bool under_media = false;
  };
  // A basic repository with a root that does not exist: the early return means nothing is touched
  // and the call still succeeds.
  auto basic = [] {
    models::Repository r = Internal("/nowhere/at/all");
    r.Basic = true;
    return r;
  }();
  const std::vector<Case> cases = {
      {"home root itself", nullptr, Internal("/"), "", "", false},
      {"nested root with parents", nullptr, Internal("a/b"), "", "a/b", false},
      {"basic repository: nothing done", nullptr, basic, "", "", false},
      {"blank root path", nullptr, Internal("  "), "repo root_path is empty", "", false},
      {"device not selectable", nullptr, External("RemoteFS", "x"),
       "invalid external device: device is not selectable", "", false},
      {"device missing", nullptr, External("usb", "x"), "external device not found", "", false},
      {"device is a file", [](TempPlatform& p) { WriteFile(p.media() + "/usb", "x"); },
       External("usb", "x"), "external device path is not a directory", "", false},
      {"device directory itself",
       [](TempPlatform& p) { fs::create_directories(p.media() + "/usb"); }, External("usb", "/"),
       "", "usb", true},
      {"root below a device", [](TempPlatform& p) { fs::create_directories(p.media() + "/usb"); },
       External("usb", "isos/x"), "", "usb/isos/x", true},
      {"target is a regular file", [](TempPlatform& p) { WriteFile(p.home() + "/f", "x"); },
       Internal("f"), "create repo root failed: mkdir *", "", false},
      {"link out of the home root",
       [](TempPlatform& p) {
         // home/out points to var/outside, so "out/x" is lexically inside the home root but
         // resolves outside it.
         fs::create_directories(p.var() + "/outside");
         fs::create_directory_symlink(p.var() + "/outside", p.home() + "/out");
       },
       Internal("out/x"), "repo root out of boundary", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh platform for each case, so directories made by one case cannot affect the next.
    TempPlatform platform;
    if (c.setup) c.setup(platform);
    base::Status st = ensureRepoRootExistsForCreate(c.repo);
    if (c.want_error.empty()) {
      EXPECT_THAT(st, IsOk()) << st.message();
      // An empty want_dir checks the home or media root itself.
      const std::string dir =
          (c.under_media ? platform.media() : platform.home()) + "/" + c.want_dir;
      EXPECT_TRUE(fs::is_directory(dir)) << dir;
      struct stat sb;
      ASSERT_EQ(stat(dir.c_str(), &sb), 0);
      // The mode is checked only for directories the call itself created under home; the device
      // directory comes from the case's setup.
      if (!c.want_dir.empty() && !c.under_media) {
        // umask can only be read by setting it, so it is set to 0 and restored at once. The
        // expected mode is 0755 with the masked bits removed; for example, mask 022 leaves 0755
        // and mask 077 leaves 0700.
        const mode_t mask = umask(0);
        umask(mask);
        EXPECT_EQ(sb.st_mode & 0777, 0755 & ~mask);
      }
    } else if (c.want_error.back() == '*') {
      const std::string prefix = c.want_error.substr(0, c.want_error.size() - 1);
      // rfind(prefix, 0) returns 0 only when the message starts with the prefix, so this is a
      // starts-with test.
      EXPECT_EQ(st.message().rfind(prefix, 0), 0u) << st.message();
    } else {
      EXPECT_EQ(st.message(), c.want_error);
    }
  }
  // Nothing was made through the link.
  TempPlatform platform;
  // The link case again, this time checking the side effect: x must not appear under var/outside.
  fs::create_directories(platform.var() + "/outside");
  fs::create_directory_symlink(platform.var() + "/outside", platform.home() + "/out");
  EXPECT_THAT(ensureRepoRootExistsForCreate(Internal("out/x")), Not(IsOk()));
  EXPECT_FALSE(fs::exists(platform.var() + "/outside/x"));
}

// Writes a repository database at `path` holding `tables`' setup.
void MakeDB(const std::string& path, const std::function<void(orm::DB&)>& fill) {
  // An ASSERT failure here returns only from MakeDB, not from the enclosing test, which then goes
  // on.
  auto db = orm::DB::Open(path);
  ASSERT_THAT(db, IsOk()) << db.status().message();
  fill(**db);
  (*db)->Close();
}

// Creates repo_info and inserts row 1 with the given UUID, the row that
// detectExistingRepoUUIDForCreate reads.
void WithInfo(orm::DB& db, const std::string& uuid) {
  ASSERT_THAT(db.AutoMigrate<models::RepoInfo>(), IsOk());
  models::RepoInfo info;
  info.ID = 1;
  info.RepoUUID = uuid;
  info.Name = "stored";
  ASSERT_THAT(db.Insert(info), IsOk());
}

TEST(DetectExistingRepoUUIDForCreateTest, Cases) {
  struct Case {
    const char* label;
    std::function<void(const std::string& db_path)> setup;  // db_path inside "<home>/r"
    bool want_found;
    std::string want_uuid;
    std::string want_error;  // prefix
  };
  const std::vector<Case> cases = {
      {"no database file", nullptr, false, "", ""},
      {"no repo_info table",
       [](const std::string& p) {
         MakeDB(p, [](orm::DB& db) { ASSERT_THAT(db.Exec("CREATE TABLE other (x)"), IsOk()); });
       },
       false, "", ""},
      {"empty repo_info",
       [](const std::string& p) {
         MakeDB(p, [](orm::DB& db) { ASSERT_THAT(db.AutoMigrate<models::RepoInfo>(), IsOk()); });
       },
       false, "", ""},
      {"blank uuid",
       [](const std::string& p) { MakeDB(p, [](orm::DB& db) { WithInfo(db, "  "); }); }, false, "",
       ""},
      {"uuid with blanks around it",
       [](const std::string& p) { MakeDB(p, [](orm::DB& db) { WithInfo(db, " u-42 "); }); }, true,
       "u-42", ""},
      {"database path is a directory", [](const std::string& p) { fs::create_directories(p); },
       false, "", "open existing repo db failed: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempPlatform platform;
    fs::create_directories(platform.home() + "/r");
    // The database path these cases expect to be resolved for Internal("r"), as the cases that
    // find a UUID bear out.
    const std::string db_path = platform.home() + "/r/repo.db";
    if (c.setup) c.setup(db_path);
    // A snapshot taken before the call, so that afterwards the checks prove detection created
    // nothing and left an existing file byte for byte as it was.
    const bool existed = fs::is_regular_file(db_path);
    const std::string before = existed ? ReadFile(db_path) : "";

    base::StatusOr<ExistingRepoUUID> got =
        detectExistingRepoUUIDForCreate(platform.registry(), Internal("r"));
    if (!c.want_error.empty()) {
      ASSERT_THAT(got, Not(IsOk()));
      EXPECT_EQ(got.status().message().rfind(c.want_error, 0), 0u) << got.status().message();
      // Error cases stop here; the no-change checks apply only to successful detections.
      continue;
    }
    ASSERT_THAT(got, IsOk()) << got.status().message();
    EXPECT_EQ(got->found, c.want_found);
    EXPECT_EQ(got->uuid, c.want_uuid);
    EXPECT_EQ(fs::exists(db_path), existed) << "no file is created";
    if (existed) {
      EXPECT_EQ(ReadFile(db_path), before) << "the file is left as it was";
    }
  }
}

TEST(DetectExistingRepoUUIDForCreateTest, RootResolutionErrorsAreReturnedUnchanged) {
  TempPlatform platform;
  // The root "missing" is never created, so resolving the database path fails, and its message
  // must come back without any wrapping.
  base::StatusOr<ExistingRepoUUID> got =
      detectExistingRepoUUIDForCreate(platform.registry(), Internal("missing"));
  ASSERT_THAT(got, Not(IsOk()));
  EXPECT_EQ(got.status().message(), "repo root not found");
}

}  // namespace
}  // namespace repository
