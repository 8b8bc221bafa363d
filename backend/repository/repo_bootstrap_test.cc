#include "repository/repo_bootstrap.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/testing/fd_capture.h"
#include "base/testing/status_matchers.h"
#include "repository/repo_info_meta.h"
#include "repository/repo_runtime_db.h"
#include "repository/repo_state_cache.h"
#include "repository/testing/temp_platform.h"

using base::testing::IsOk;

namespace repository {
namespace {

using base::testing::CaptureFd;
using base::testing::SplitLines;
using repository::testing::TempPlatform;

// Log lines without their "YYYY/MM/DD HH:MM:SS " prefix.
std::vector<std::string> LogLines(const std::function<void()>& body) {
  std::vector<std::string> out;
  for (const std::string& line : SplitLines(CaptureFd(STDERR_FILENO, body))) {
    out.push_back(line.size() > 20 ? line.substr(20) : line);
  }
  return out;
}

// The metadata row stored in the repository's database, whoever's it is.
models::RepoInfo StoredInfo(Registry& registry, const models::Repository& repo) {
  auto opened = openRepoScopedDB(registry, repo, RepoDBOpening::kBinding);
  if (!opened.ok()) {
    ADD_FAILURE() << opened.status().message();
    return {};
  }
  auto info = loadRepoInfoSingleton(*opened->db);
  if (!info.ok() || !info->has_value()) {
    ADD_FAILURE() << "no metadata row";
    return {};
  }
  return **info;
}

// Gives the repository's database (made when missing) a metadata row with
// this UUID.
void SeedInfo(Registry& registry, const models::Repository& repo, const std::string& uuid,
              const std::string& name) {
  auto opened = openRepoScopedDB(registry, repo, RepoDBOpening::kFirst);
  ASSERT_THAT(opened, IsOk()) << opened.status().message();
  models::Repository as_if = repo;
  as_if.RepoUUID = uuid;
  as_if.Name = name;
  auto info = EnsureRepoInfoFromRepository(*opened->db, as_if);
  ASSERT_THAT(info, IsOk()) << info.status().message();
}

class RepoBootstrapTest : public ::testing::Test {
 protected:
  TempPlatform platform_;
};

TEST_F(RepoBootstrapTest, DetectRepositoryBindingConflict) {
  // Another registry row (id 1) holds "TAKEN".
  platform_.AddInternalRepo("taken", "taken", "TAKEN");
  struct {
    const char* global;
    const char* repo_db;
    const char* error;  // nullptr: no conflict
  } cases[] = {
      {"A", "A", nullptr},
      {" A ", "A\t", nullptr},
      {"", "A", nullptr},
      {"  ", "A", nullptr},
      {"A", "B", "repo_uuid conflict global=\"A\" repo_db=\"B\""},
      {" A ", " B ", "repo_uuid conflict global=\"A\" repo_db=\"B\""},
      {"A", "  ", "repo_info repo_uuid is empty"},
      {"", "", "repo_info repo_uuid is empty"},
      {"", "TAKEN", "repo_uuid \"TAKEN\" already bound by another repository"},
      {"TAKEN", " TAKEN ", "repo_uuid \"TAKEN\" already bound by another repository"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.global) + " / " + c.repo_db);
    models::Repository repo;
    repo.ID = 2;
    repo.RepoUUID = c.global;
    models::RepoInfo info;
    info.RepoUUID = c.repo_db;
    base::Status st = DetectRepositoryBindingConflict(platform_.main_db(), repo, info);
    if (c.error == nullptr) {
      EXPECT_THAT(st, IsOk()) << st.message();
    } else {
      EXPECT_EQ(st.message(), c.error);
      EXPECT_TRUE(st.Is(base::ErrorKind::kConflict));
    }
  }
  // The row itself holding the UUID is no conflict.
  models::Repository self = platform_.Reload(1);
  models::RepoInfo info;
  info.RepoUUID = "TAKEN";
  EXPECT_THAT(DetectRepositoryBindingConflict(platform_.main_db(), self, info), IsOk());
}

TEST_F(RepoBootstrapTest, SyncWritesOnlyTheCachedColumnsWhenTheyDiffer) {
  models::Repository repo = platform_.AddInternalRepo("a", "old", "U-1");
  const base::Time stamp = platform_.Reload(repo.ID).UpdatedAt;

  models::RepoInfo same;
  same.RepoUUID = "U-1";
  same.Name = "old";
  std::vector<std::string> lines = LogLines([&] {
    EXPECT_THAT(SyncRepositoryCacheFromRepoInfo(platform_.main_db(), repo, same), IsOk());
  });
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(base::FormatDBTime(platform_.Reload(repo.ID).UpdatedAt), base::FormatDBTime(stamp));

  // Meanwhile another request moved the repository: the sync keeps that.
  ASSERT_TRUE(platform_.main_db()
                  .Update<models::Repository>(repo.ID, {{"root_path", std::string("moved")}})
                  .ok());
  models::RepoInfo info;
  info.RepoUUID = " U-1";  // white space counts in this comparison
  info.Name = "new \"name\"";
  info.Basic = true;
  lines = LogLines([&] {
    EXPECT_THAT(SyncRepositoryCacheFromRepoInfo(platform_.main_db(), repo, info), IsOk());
  });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "SyncRepositoryCacheFromRepoInfo: updated repo id=1 repoUUID=\" U-1\" "
            "name=\"new \\\"name\\\"\" basic=true");
  models::Repository now = platform_.Reload(repo.ID);
  EXPECT_EQ(now.RepoUUID, " U-1");
  EXPECT_EQ(now.Name, "new \"name\"");
  EXPECT_TRUE(now.Basic);
  EXPECT_EQ(now.RootPath, "moved");

  // A registry row deleted meanwhile is not brought back.
  ASSERT_THAT(platform_.main_db().DeleteByKey<models::Repository>(repo.ID), IsOk());
  base::Status gone = SyncRepositoryCacheFromRepoInfo(platform_.main_db(), repo, info);
  EXPECT_TRUE(gone.IsNotFound()) << gone.message();
  EXPECT_EQ(*platform_.main_db().Count<models::Repository>(), 0);
}

TEST_F(RepoBootstrapTest, BlankRegistryUUIDTakesTheDatabaseUUID) {
  models::Repository repo = platform_.AddInternalRepo("a", "shelf");
  SeedInfo(platform_.registry(), repo, "X-1", "shelf");
  std::vector<std::string> lines =
      LogLines([&] { EXPECT_THAT(BootstrapSingleRepository(platform_.registry(), repo), IsOk()); });
  const std::string db = platform_.home() + "/a/repo.db";
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0],
            "SyncRepositoryCacheFromRepoInfo: updated repo id=1 repoUUID=\"X-1\" name=\"shelf\" "
            "basic=false");
  EXPECT_EQ(lines[1],
            "BootstrapSingleRepository: synced repo id=1 name=\"shelf\" "
            "repoUUID=\"X-1\" db=" +
                db);
  EXPECT_EQ(platform_.Reload(repo.ID).RepoUUID, "X-1");

  // Nothing left to sync: only the synced line.
  repo = platform_.Reload(repo.ID);
  lines =
      LogLines([&] { EXPECT_THAT(BootstrapSingleRepository(platform_.registry(), repo), IsOk()); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("BootstrapSingleRepository: synced repo id=1 ", 0), 0u) << lines[0];
}

TEST_F(RepoBootstrapTest, DifferentUUIDIsAConflictAndLeavesTheRegistryRow) {
  models::Repository repo = platform_.AddInternalRepo("a", "shelf", "Y-1");
  SeedInfo(platform_.registry(), repo, "X-1", "other name");
  std::vector<std::string> lines;
  base::Status st;
  lines = LogLines([&] { st = BootstrapSingleRepository(platform_.registry(), repo); });
  EXPECT_EQ(st.message(), "repo_uuid conflict global=\"Y-1\" repo_db=\"X-1\"");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "BootstrapSingleRepository: binding conflict repo id=1 global_uuid=\"Y-1\" "
            "repo_info_uuid=\"X-1\" db=" +
                platform_.home() +
                "/a/repo.db error=repo_uuid conflict global=\"Y-1\" repo_db=\"X-1\"");
  models::Repository now = platform_.Reload(repo.ID);
  EXPECT_EQ(now.RepoUUID, "Y-1");
  EXPECT_EQ(now.Name, "shelf");
}

TEST_F(RepoBootstrapTest, SecondRowOnTheSameDatabaseIsAlreadyBound) {
  models::Repository first = platform_.AddInternalRepo("a", "first");
  ASSERT_THAT(BootstrapSingleRepository(platform_.registry(), first), IsOk());
  const std::string uuid = platform_.Reload(first.ID).RepoUUID;
  models::Repository second = platform_.AddInternalRepo("a", "second");
  base::Status st = BootstrapSingleRepository(platform_.registry(), second);
  EXPECT_EQ(st.message(),
            "repo_uuid " + base::Quote(uuid) + " already bound by another repository");
  EXPECT_TRUE(st.Is(base::ErrorKind::kConflict));
  EXPECT_EQ(platform_.Reload(second.ID).RepoUUID, "");
}

// A repository whose registry row carries its uuid is bound: the place
// without a database is no place of it and nothing is made there, unless
// the repository is being given its first database there.
TEST_F(RepoBootstrapTest, MissingDatabaseIsCreatedFromTheRegistryRowOnlyAsTheFirstOne) {
  models::Repository repo = platform_.AddInternalRepo("fresh", "  Fresh  ", "F-1");
  ASSERT_FALSE(std::filesystem::exists(platform_.home() + "/fresh/repo.db"));
  const base::Status refused = BootstrapSingleRepository(platform_.registry(), repo);
  EXPECT_EQ(refused.message(), "open repo db failed: repo root not found");
  EXPECT_TRUE(refused.IsNotFound());
  EXPECT_FALSE(std::filesystem::exists(platform_.home() + "/fresh/repo.db"));

  ASSERT_THAT(BootstrapSingleRepository(platform_.registry(), repo, nullptr, RepoDBOpening::kFirst),
              IsOk());
  EXPECT_TRUE(std::filesystem::exists(platform_.home() + "/fresh/repo.db"));
  models::RepoInfo info = StoredInfo(platform_.registry(), repo);
  EXPECT_EQ(info.RepoUUID, "F-1");
  EXPECT_EQ(info.Name, "Fresh");
  EXPECT_EQ(info.SchemaVersion, 3);
  // The registry row follows the metadata row (its name was padded).
  EXPECT_EQ(platform_.Reload(repo.ID).Name, "Fresh");
}

TEST_F(RepoBootstrapTest, BootstrapRepositoriesGoesOnAfterAFailingRow) {
  platform_.AddInternalRepo("one", "one");
  platform_.AddInternalRepo("missing", "two", "", /*create_dir=*/false);
  platform_.AddInternalRepo("three", "three");
  base::Status st;
  std::vector<std::string> lines =
      LogLines([&] { st = BootstrapRepositories(platform_.registry()); });
  EXPECT_EQ(st.message(), "repo id=2 name=\"two\": open repo db failed: repo root not found");
  EXPECT_TRUE(st.IsNotFound());
  std::vector<std::string> failures, synced;
  for (const std::string& line : lines) {
    if (line.rfind("BootstrapRepositories: ", 0) == 0) failures.push_back(line);
    if (line.rfind("BootstrapSingleRepository: synced repo id=", 0) == 0) synced.push_back(line);
  }
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0],
            "BootstrapRepositories: repo id=2 name=\"two\" failed: open repo db "
            "failed: repo root not found");
  ASSERT_EQ(synced.size(), 2u);
  EXPECT_EQ(synced[0].rfind("BootstrapSingleRepository: synced repo id=1 ", 0), 0u);
  EXPECT_EQ(synced[1].rfind("BootstrapSingleRepository: synced repo id=3 ", 0), 0u);
  EXPECT_FALSE(platform_.Reload(1).RepoUUID.empty());
  EXPECT_TRUE(platform_.Reload(2).RepoUUID.empty());
  EXPECT_FALSE(platform_.Reload(3).RepoUUID.empty());
  EXPECT_FALSE(std::filesystem::exists(platform_.home() + "/missing"));

  // Two failures give two lines, in row order.
  platform_.AddInternalRepo("gone", "four", "", /*create_dir=*/false);
  st = BootstrapRepositories(platform_.registry());
  EXPECT_EQ(st.message(),
            "repo id=2 name=\"two\": open repo db failed: repo root not found\n"
            "repo id=4 name=\"four\": open repo db failed: repo root not found");
}

TEST_F(RepoBootstrapTest, BootstrapRepositoriesWithoutRows) {
  std::vector<std::string> lines =
      LogLines([&] { EXPECT_THAT(BootstrapRepositories(platform_.registry()), IsOk()); });
  EXPECT_EQ(lines, std::vector<std::string>{"BootstrapRepositories: completed total=0"});
}

TEST_F(RepoBootstrapTest, RefreshRepositoryMetadataCaches) {
  models::Repository synced = platform_.AddInternalRepo("a", "a");
  ASSERT_THAT(BootstrapSingleRepository(platform_.registry(), synced), IsOk());
  synced = platform_.Reload(synced.ID);
  models::Repository renamed = platform_.AddInternalRepo("b", "b");
  SeedInfo(platform_.registry(), renamed, "B-1", "renamed in its database");
  models::Repository rootless = platform_.AddInternalRepo("c", "c");
  rootless.RootPath = "  ";
  models::Repository broken = platform_.AddInternalRepo("d", "d", "", /*create_dir=*/false);

  MetadataCacheRefresh got =
      RefreshRepositoryMetadataCaches(platform_.registry(), {synced, renamed, rootless, broken});
  EXPECT_EQ(got.changed, 1);
  ASSERT_EQ(got.errors.size(), 1u);
  EXPECT_EQ(got.errors[0].message(),
            "repo id=4 name=\"d\": open repo db failed: repo root not found");
  EXPECT_EQ(platform_.Reload(renamed.ID).Name, "renamed in its database");
  EXPECT_FALSE(std::filesystem::exists(platform_.home() + "/c/repo.db"));

  // A registry row that is gone (deleted by another request) is reported,
  // never re-created by the sync.
  models::Repository phantom = synced;
  phantom.ID = 99;
  phantom.RepoUUID = "";
  phantom.RootPath = "e";
  std::filesystem::create_directories(platform_.home() + "/e");
  got = RefreshRepositoryMetadataCaches(platform_.registry(), {phantom});
  EXPECT_EQ(got.changed, 0);
  ASSERT_EQ(got.errors.size(), 1u);
  EXPECT_EQ(got.errors[0].message(),
            "repo id=99 name=\"a\": sync repository cache failed: record not found");
  EXPECT_EQ(*platform_.main_db().Count<models::Repository>("id = 99"), 0);
}

TEST_F(RepoBootstrapTest, WriteRepoInfoMetadataAndTheFollowingBootstraps) {
  models::Repository repo = platform_.AddInternalRepo("a", "a");
  ASSERT_THAT(BootstrapSingleRepository(platform_.registry(), repo), IsOk());
  repo = platform_.Reload(repo.ID);
  const std::string before = base::FormatDBTime(StoredInfo(platform_.registry(), repo).UpdatedAt);

  // Already stored: nothing written.
  ASSERT_THAT(writeRepoInfoMetadata(platform_.registry(), repo, "a", false), IsOk());
  EXPECT_EQ(base::FormatDBTime(StoredInfo(platform_.registry(), repo).UpdatedAt), before);

  ASSERT_THAT(writeRepoInfoMetadata(platform_.registry(), repo, " Renamed ", true), IsOk());
  models::RepoInfo info = StoredInfo(platform_.registry(), repo);
  EXPECT_EQ(info.Name, " Renamed ");
  EXPECT_TRUE(info.Basic);
  EXPECT_TRUE(info.AddButton);
  EXPECT_TRUE(info.DeleteButton);
  EXPECT_EQ(platform_.Reload(repo.ID).Name, "a");  // the registry row is not written here

  // A bootstrap with the registry row as it stood (basic false) turns the
  // buttons back off and copies the new name and flag into the registry.
  ASSERT_THAT(BootstrapSingleRepository(platform_.registry(), repo), IsOk());
  info = StoredInfo(platform_.registry(), repo);
  EXPECT_FALSE(info.AddButton);
  EXPECT_FALSE(info.DeleteButton);
  models::Repository now = platform_.Reload(repo.ID);
  EXPECT_EQ(now.Name, " Renamed ");
  EXPECT_TRUE(now.Basic);

  // The next one, with the updated registry row, turns them on again. The
  // row is basic now, so its root must be the home root or below it.
  // A registry whose basic repository keeps its database in that root finds
  // the same database file.
  now.RootPath = platform_.home() + "/a";
  auto basic_in_a = std::make_shared<Registry>(platform_.main_db_ptr(), platform_.home() + "/a");
  ASSERT_THAT(BootstrapSingleRepository(*basic_in_a, now), IsOk());
  info = StoredInfo(*basic_in_a, now);
  EXPECT_TRUE(info.AddButton);
  EXPECT_TRUE(info.DeleteButton);

  // A conflicting binding is refused before anything is written.
  models::Repository other = now;
  other.RepoUUID = "SOMEONE-ELSE";
  base::Status st = writeRepoInfoMetadata(*basic_in_a, other, "x", false);
  EXPECT_TRUE(st.Is(base::ErrorKind::kConflict)) << st.message();
  EXPECT_EQ(StoredInfo(*basic_in_a, now).Name, " Renamed ");
}

}  // namespace
}  // namespace repository

namespace repository {
namespace {

using repository::testing::TempPlatform;

class ListingRefreshTest : public ::testing::Test {
 protected:
  // One refresh of `rows`; the messages of its errors.
  std::vector<std::string> Refresh(const std::vector<models::Repository>& rows) {
    MetadataCacheRefresh got = RefreshRepositoryMetadataCaches(platform_.registry(), rows);
    std::vector<std::string> out;
    for (const base::Status& st : got.errors) out.push_back(st.message());
    return out;
  }

  TempPlatform platform_;
};

// More repositories than the handle cache holds by default: after a listing
// every one keeps its handle and its remembered row, so that the next
// listing, walking them in the same order, reads none of their databases.
TEST_F(ListingRefreshTest, EveryListedRepositoryKeepsItsHandleAndRow) {
  constexpr int kRepos = 40;  // above the default bound of 32
  std::vector<models::Repository> rows;
  for (int i = 0; i < kRepos; ++i) {
    rows.push_back(platform_.AddInternalRepo("r" + std::to_string(i), "r" + std::to_string(i)));
  }
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_TRUE(Refresh(rows).empty());
    for (models::Repository& row : rows) row = platform_.Reload(row.ID);
  }
  EXPECT_GE(platform_.registry().Cache().HandleCapacity(), static_cast<size_t>(kRepos));
  for (const models::Repository& row : rows) {
    SCOPED_TRACE(row.Name);
    auto paths = resolveRepoDBPath(platform_.registry(), row);
    ASSERT_THAT(paths, IsOk());
    struct stat st;
    ASSERT_EQ(::stat(paths->db_path.c_str(), &st), 0);
    std::shared_ptr<const RepoInfoMemo> memo;
    EXPECT_NE(platform_.registry().Cache().FindHandle(paths->db_path, st, &memo), nullptr);
    ASSERT_NE(memo, nullptr);
    EXPECT_EQ(memo->info.Name, row.Name);
    EXPECT_EQ(memo->info.RepoUUID, row.RepoUUID);
  }
}

// A bound below the number of repositories (a low descriptor limit): the
// listings still find the handles and rows of all but a few repositories,
// rather than evicting each handle just before the next listing needs it.
TEST_F(ListingRefreshTest, BelowTheNumberOfRepositoriesTheBoundKeepsMostHandles) {
  constexpr size_t kBound = 16;
  constexpr int kRepos = 24;
  platform_.registry().Cache().LimitHandles(kBound);
  std::vector<models::Repository> rows;
  for (int i = 0; i < kRepos; ++i) {
    rows.push_back(platform_.AddInternalRepo("b" + std::to_string(i), "b" + std::to_string(i)));
  }
  // The handles kept for the rows, held so that none is freed meanwhile.
  auto kept = [this, &rows] {
    std::vector<std::shared_ptr<orm::DB>> out;
    for (const models::Repository& row : rows) {
      auto paths = resolveRepoDBPath(platform_.registry(), row);
      struct stat st;
      if (!paths.ok() || ::stat(paths->db_path.c_str(), &st) != 0) {
        ADD_FAILURE() << row.Name;
        out.push_back(nullptr);
        continue;
      }
      out.push_back(platform_.registry().Cache().FindHandle(paths->db_path, st));
    }
    return out;
  };
  for (int pass = 0; pass < 3; ++pass) {
    EXPECT_TRUE(Refresh(rows).empty());
    for (models::Repository& row : rows) row = platform_.Reload(row.ID);
  }
  const std::vector<std::shared_ptr<orm::DB>> before = kept();
  EXPECT_TRUE(Refresh(rows).empty());
  const std::vector<std::shared_ptr<orm::DB>> after = kept();
  EXPECT_EQ(platform_.registry().Cache().HandleCapacity(), kBound);
  size_t stayed = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    if (before[i] != nullptr && before[i] == after[i]) ++stayed;
  }
  // The listing opened only the others again.
  EXPECT_GE(stayed, kBound - 2);
  EXPECT_LE(stayed, kBound);
}

// Changes made behind the service's back, through connections of their own
// as another process would make them, after listings that remembered every
// row and binding: the next listing sees each of them. Among the rows are the
// basic repository and an internal one whose root is the home root itself,
// both reached without resolving anything beneath their storage root.
TEST_F(ListingRefreshTest, ChangesMadeFromOutsideAreSeenByTheNextListing) {
  enum Target { kBasic, kHomeRoot, kFirst, kSecond };
  struct Case {
    const char* what;
    Target edited;
    bool registry;  // the edit is to the registry row (else the metadata row)
    const char* set;
  } cases[] = {
      {"basic metadata renamed", kBasic, false, "name = 'outside'"},
      {"home root metadata renamed", kHomeRoot, false, "name = 'outside'"},
      {"metadata renamed", kSecond, false, "name = 'outside'"},
      // The second row's binding passed and was remembered; now another row
      // holds its UUID.
      {"registry row takes the second's UUID", kFirst, true, "repo_uuid = ?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempPlatform platform;
    models::Repository basic;
    basic.Name = "basic";
    basic.RootPath = platform.home();
    basic.Basic = true;
    ASSERT_THAT(platform.main_db().Insert(basic), IsOk());
    std::vector<models::Repository> rows = {basic, platform.AddInternalRepo("/", "home"),
                                            platform.AddInternalRepo("a", "first"),
                                            platform.AddInternalRepo("b", "second")};
    // A listing of the rows as stored now.
    auto list = [&] {
      for (models::Repository& row : rows) row = platform.Reload(row.ID);
      return RefreshRepositoryMetadataCaches(platform.registry(), rows);
    };
    for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(list().errors.empty());

    const models::Repository& edited = rows[c.edited];
    std::string file = platform.var() + "/discshelf.db";
    std::string sql = std::string("UPDATE repositories SET ") + c.set +
                      " WHERE id = " + std::to_string(edited.ID);
    if (!c.registry) {
      auto paths = resolveRepoDBPath(platform.registry(), edited);
      ASSERT_THAT(paths, IsOk());
      file = paths->db_path;
      sql = std::string("UPDATE repo_info SET ") + c.set;
    }
    {
      auto outside = orm::DB::Open(file);
      ASSERT_THAT(outside, IsOk());
      orm::Args args;
      if (c.registry) args.push_back(orm::ToValue(rows[kSecond].RepoUUID));
      ASSERT_THAT((*outside)->Query(sql, args), IsOk()) << sql;
      (*outside)->Close();
    }

    MetadataCacheRefresh got = list();
    if (!c.registry) {
      EXPECT_TRUE(got.errors.empty()) << got.errors[0].message();
      EXPECT_EQ(got.changed, 1);
      EXPECT_EQ(platform.Reload(edited.ID).Name, "outside");
      continue;
    }
    // Two rows of one UUID: the edited one disagrees with its database, the
    // second finds its UUID bound by the edited one.
    ASSERT_EQ(got.errors.size(), 2u);
    EXPECT_NE(got.errors[0].message().find("repo_uuid conflict global="), std::string::npos)
        << got.errors[0].message();
    EXPECT_EQ(got.errors[1].message(),
              "repo id=" + std::to_string(rows[kSecond].ID) + " name=\"second\": repo_uuid " +
                  base::Quote(rows[kSecond].RepoUUID) + " already bound by another repository");
    for (const base::Status& st : got.errors) EXPECT_TRUE(st.Is(base::ErrorKind::kConflict));
  }
}

// Roots reached through links, links out of the root, missing roots and
// database files of other kinds: the listing answers each as a bootstrap of
// the row alone does, on its first and on later listings.
// The roots move behind the service's back while every database file stays
// as it was, after listings that remembered every row: the next listing
// answers as a first bootstrap would.
TEST_F(ListingRefreshTest, MovedRootsAreSeenByTheNextListing) {
  const std::string home = platform_.home();
  std::vector<models::Repository> rows = {platform_.AddInternalRepo("a", "first"),
                                          platform_.AddInternalRepo("b", "second")};
  auto warm = [&] {
    for (int pass = 0; pass < 3; ++pass) {
      for (models::Repository& row : rows) row = platform_.Reload(row.ID);
      ASSERT_TRUE(Refresh(rows).empty());
    }
  };
  auto rename = [](const std::string& from, const std::string& to) {
    ASSERT_EQ(::rename(from.c_str(), to.c_str()), 0) << from << " -> " << to;
  };
  warm();

  // Swapped: each row finds the other's database.
  rename(home + "/a", home + "/swap");
  rename(home + "/b", home + "/a");
  rename(home + "/swap", home + "/b");
  std::vector<std::string> errors = Refresh(rows);
  ASSERT_EQ(errors.size(), 2u);
  for (const std::string& e : errors) {
    EXPECT_NE(e.find("repo_uuid conflict global="), std::string::npos) << e;
  }

  // Swapped back, then one renamed away.
  rename(home + "/a", home + "/swap");
  rename(home + "/b", home + "/a");
  rename(home + "/swap", home + "/b");
  warm();
  rename(home + "/b", home + "/gone");
  errors = Refresh(rows);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "repo id=" + std::to_string(rows[1].ID) +
                           " name=\"second\": open repo db failed: repo root not found");
}

// A file system mounted over a root after listings that remembered its
// row: the next listing looks at the root as it now is, finds no database of
// the repository there and answers it as unreachable, creating nothing. Done
// in a thread with a mount namespace of its own.
TEST_F(ListingRefreshTest, AMountOverARootIsSeenByTheNextListing) {
  const std::string root = platform_.home() + "/a";
  const models::Repository row = platform_.AddInternalRepo("a", "first");
  struct stat before;
  std::string failure;
  std::thread([&] {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      failure = std::string("private mount namespace: ") + std::strerror(errno);
      return;
    }
    for (int pass = 0; pass < 3; ++pass) {
      if (!Refresh({platform_.Reload(row.ID)}).empty()) failure = "listing before the mount";
    }
    if (::stat((root + "/repo.db").c_str(), &before) != 0) failure = "no database before";
    if (::mount("tmpfs", root.c_str(), "tmpfs", 0, nullptr) != 0) {
      failure = std::string("mount: ") + std::strerror(errno);
      return;
    }
    const std::vector<std::string> errors = Refresh({platform_.Reload(row.ID)});
    if (errors != std::vector<std::string>{"repo id=" + std::to_string(row.ID) +
                                           " name=\"first\": open repo db failed: repo root not "
                                           "found"}) {
      failure = "the listing did not look at the mounted root";
    }
    struct stat after;
    if (::stat((root + "/repo.db").c_str(), &after) == 0) {
      failure = "a database was made on the mounted root";
    }
    ::umount2(root.c_str(), MNT_DETACH);
  }).join();
  EXPECT_EQ(failure, "");
}

TEST_F(ListingRefreshTest, LinksAndOddFilesAnswerAsTheBootstrapDoes) {
  namespace fs = std::filesystem;
  const std::string home = platform_.home();
  fs::create_directories(home + "/real");
  fs::create_directories(home + "/real2");
  fs::create_directories(platform_.media() + "/usb1/isos");
  const std::string outside = platform_.var() + "/outside";
  fs::create_directories(outside);
  fs::create_directory_symlink("real", home + "/rel-link");
  fs::create_directory_symlink(home + "/real2", home + "/abs-link");
  fs::create_directory_symlink(outside, home + "/out-link");
  fs::create_directories(home + "/linked-db");
  fs::create_directories(home + "/db-dir/repo.db");

  struct Case {
    const char* root;
    const char* error;  // nullptr: synced
  } cases[] = {
      {"rel-link", nullptr},
      {"abs-link", nullptr},
      {"out-link", "open repo db failed: repo root out of boundary"},
      {"missing", "open repo db failed: repo root not found"},
      {"..data", "open repo db failed: repo root out of boundary"},
      {"linked-db", nullptr},
      {"db-dir", "open repo db failed: repo db file is not a regular file"},
  };
  std::vector<models::Repository> rows;
  for (const Case& c : cases) {
    rows.push_back(platform_.AddInternalRepo(c.root, c.root, "", /*create_dir=*/false));
  }
  // A database file that is a link to a regular file in its directory.
  {
    models::Repository target = platform_.AddInternalRepo("linked-db/sub", "target");
    ASSERT_THAT(BootstrapSingleRepository(platform_.registry(), target), IsOk());
    ASSERT_THAT(platform_.main_db().DeleteByKey<models::Repository>(target.ID), IsOk());
    fs::rename(home + "/linked-db/sub/repo.db", home + "/linked-db/inner.db");
    fs::create_symlink("inner.db", home + "/linked-db/repo.db");
    // Outside every root, a database the link out of the home root reaches:
    // it must never be read, let alone written.
    fs::copy_file(home + "/linked-db/inner.db", outside + "/repo.db");
  }
  struct stat outside_before;
  ASSERT_EQ(::stat((outside + "/repo.db").c_str(), &outside_before), 0);
  models::Repository external;
  external.Name = "external";
  external.RootPath = "isos";
  external.IsInternal = false;
  external.ExternalDeviceName = "usb1";
  ASSERT_THAT(platform_.main_db().Insert(external), IsOk());
  rows.push_back(external);

  for (int pass = 0; pass < 3; ++pass) {
    SCOPED_TRACE(pass);
    for (size_t i = 0; i < rows.size(); ++i) {
      const models::Repository row = platform_.Reload(rows[i].ID);
      SCOPED_TRACE(row.RootPath);
      std::vector<std::string> errors = Refresh({row});
      const char* want = i < std::size(cases) ? cases[i].error : nullptr;
      if (want == nullptr) {
        EXPECT_TRUE(errors.empty()) << errors[0];
      } else {
        ASSERT_EQ(errors.size(), 1u);
        EXPECT_EQ(errors[0],
                  "repo id=" + std::to_string(row.ID) + " name=\"" + row.Name + "\": " + want);
        // The bootstrap of the row alone says the same.
        base::Status alone = BootstrapSingleRepository(platform_.registry(), row);
        EXPECT_EQ(alone.message(), want);
      }
    }
  }
  struct stat outside_after;
  ASSERT_EQ(::stat((outside + "/repo.db").c_str(), &outside_after), 0);
  EXPECT_EQ(outside_after.st_mtim.tv_nsec, outside_before.st_mtim.tv_nsec);
  EXPECT_EQ(outside_after.st_size, outside_before.st_size);
  EXPECT_FALSE(fs::exists(outside + "/repo.db-journal"));
  EXPECT_TRUE(fs::exists(platform_.media() + "/usb1/isos/repo.db"));
  // The external repository keeps no handle, but its row is remembered.
  EXPECT_NE(platform_.registry().Cache().FindUnkeptMemo(platform_.media() + "/usb1/isos/repo.db"),
            nullptr);
}

}  // namespace
}  // namespace repository
