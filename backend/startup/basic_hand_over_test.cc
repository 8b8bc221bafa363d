// The start-up end of the hand-overs of basic records, on real catalogues:
// the states a kill leaves (a file recorded by the basic repository and by
// its owner, or by the basic repository alone) are written directly, the
// step runs, and both catalogues are read back.
#include "startup/basic_hand_over.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testing/fd_capture.h"
#include "base/testing/status_matchers.h"
#include "models/repoiso.h"
#include "repository/repo_bootstrap.h"
#include "repository/repo_runtime_db.h"
#include "repository/testing/temp_platform.h"
#include "startup/testing/basic_repo_access.h"

namespace startup {
namespace {

using base::testing::IsOk;

class StartupBasicHandOverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    owner_ = platform_.AddInternalRepo("owned", "owned");
    basic_db_ = access_.OpenBasic();
    owner_db_ = Open(owner_);
  }
  repository::RepoDatabase Open(const models::Repository& repo) {
    auto scoped = repository::openRepoScopedDB(platform_.registry(), repo);
    EXPECT_THAT(scoped, IsOk()) << scoped.status().message();
    return scoped.ok() ? *scoped : repository::RepoDatabase{};
  }

  static models::RepoISO Insert(orm::DB& db, const std::string& path, const std::string& uuid) {
    models::RepoISO r;
    r.UUID = uuid;
    r.Path = path;
    r.FileName = std::filesystem::path(path).filename().string();
    EXPECT_THAT(db.Insert(r), IsOk());
    return r;
  }

  // A file below the home root, at `rel`.
  void WriteImage(const std::string& rel) {
    const std::string path = platform_.home() + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << "image " << rel;
  }

  static std::vector<models::RepoISO> Rows(orm::DB& db) {
    auto rows = db.Find<models::RepoISO>("", {}, "id ASC");
    EXPECT_THAT(rows, IsOk()) << rows.status().message();
    return rows.ok() ? *rows : std::vector<models::RepoISO>{};
  }

  static std::vector<std::string> Paths(orm::DB& db) {
    std::vector<std::string> paths;
    for (const models::RepoISO& row : Rows(db)) paths.push_back(row.Path);
    return paths;
  }

  // Runs the step; gives its log lines from the operation name on.
  std::vector<std::string> Finish() {
    const std::string out = base::testing::CaptureFd(
        STDERR_FILENO, [&] { FinishBasicHandOvers(platform_.registry()); });
    std::vector<std::string> lines;
    for (const std::string& line : base::testing::SplitLines(out)) {
      const size_t at = line.find("FinishBasicHandOvers: ");
      if (at != std::string::npos) lines.push_back(line.substr(at));
    }
    return lines;
  }

  std::string HandedOverLine(const models::Repository& repo, size_t records) const {
    return "FinishBasicHandOvers: handed over repo=" + std::to_string(repo.ID) + " root=\"" +
           platform_.home() + "/" + repo.RootPath + "\" records=" + std::to_string(records);
  }

  repository::testing::TempPlatform platform_;
  testing::BasicRepoAccess access_{platform_};
  models::Repository owner_;
  repository::RepoDatabase basic_db_;
  repository::RepoDatabase owner_db_;
};

// The state a kill between the hand-over's insert and the basic row's
// delete leaves: one file, a record in each catalogue. Only the basic row
// goes; the owner's record keeps its id and fields, the file stays, and the
// basic repository's own records are untouched. A second start finds
// nothing to do and says nothing.
TEST_F(StartupBasicHandOverTest, TwoRecordsOfOneFileKeepTheOwners) {
  WriteImage("owned/sub/disc.iso");
  WriteImage("top.iso");
  Insert(*basic_db_.db, "owned/sub/disc.iso", "basic-uuid");
  Insert(*basic_db_.db, "top.iso", "top-uuid");
  const models::RepoISO owned = Insert(*owner_db_.db, "sub/disc.iso", "basic-uuid");

  EXPECT_EQ(Finish(), std::vector<std::string>{HandedOverLine(owner_, 1)});

  EXPECT_EQ(Paths(*basic_db_.db), std::vector<std::string>{"top.iso"});
  const std::vector<models::RepoISO> rows = Rows(*owner_db_.db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].ID, owned.ID);
  EXPECT_EQ(rows[0].Path, "sub/disc.iso");
  EXPECT_TRUE(std::filesystem::exists(platform_.home() + "/owned/sub/disc.iso"));

  EXPECT_EQ(Finish(), std::vector<std::string>{});
  EXPECT_EQ(Rows(*owner_db_.db).size(), 1u);
}

// A basic record below the owner's root that the owner does not record yet
// (a kill before the hand-over's insert, or no index since the owner was
// registered) is handed over, never dropped: the owner then records the
// file, with the basic record's uuid, and the basic record goes. Both kinds
// of one repository, and two repositories, in one run.
TEST_F(StartupBasicHandOverTest, BasicRecordTheOwnerLacksIsHandedOverNotLost) {
  const models::Repository other = platform_.AddInternalRepo("other", "other");
  repository::RepoDatabase other_db = Open(other);
  WriteImage("owned/twice.iso");
  WriteImage("owned/once.iso");
  WriteImage("other/x.iso");
  Insert(*basic_db_.db, "owned/twice.iso", "twice-uuid");
  Insert(*basic_db_.db, "owned/once.iso", "once-uuid");
  Insert(*basic_db_.db, "other/x.iso", "x-uuid");
  Insert(*owner_db_.db, "twice.iso", "twice-uuid");

  EXPECT_EQ(Finish(),
            (std::vector<std::string>{HandedOverLine(owner_, 2), HandedOverLine(other, 1)}));

  EXPECT_TRUE(Rows(*basic_db_.db).empty());
  const std::vector<models::RepoISO> owned = Rows(*owner_db_.db);
  ASSERT_EQ(owned.size(), 2u);
  EXPECT_EQ(owned[0].Path, "twice.iso");
  EXPECT_EQ(owned[1].Path, "once.iso");
  EXPECT_EQ(owned[1].UUID, "once-uuid");
  const std::vector<models::RepoISO> others = Rows(*other_db.db);
  ASSERT_EQ(others.size(), 1u);
  EXPECT_EQ(others[0].Path, "x.iso");
  EXPECT_EQ(others[0].UUID, "x-uuid");
}

// A repository that is not at its place (its folder gone, or its own
// database gone from its folder) takes nothing, is not reported and gets
// nothing made there: the basic record of a file below its root stays where
// it is, for the owner's next index once it is back.
TEST_F(StartupBasicHandOverTest, RepositoryAwayFromItsPlaceLeavesTheBasicRecord) {
  const struct {
    const char* name;
    const char* removed;  // relative to the home root
  } cases[] = {{"folder gone", "away"}, {"database gone", "away/repo.db"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    repository::testing::TempPlatform platform;
    testing::BasicRepoAccess access{platform};
    const models::Repository away = platform.AddInternalRepo("away", "away");
    // Bound as start-up binds it: its database made, its uuid in the registry.
    ASSERT_THAT(repository::BootstrapSingleRepository(platform.registry(), away, nullptr,
                                                      repository::RepoDBOpening::kFirst),
                IsOk());
    ASSERT_FALSE(platform.Reload(away.ID).RepoUUID.empty());
    std::filesystem::remove_all(platform.home() + "/" + c.removed);
    repository::RepoDatabase basic_db = access.OpenBasic();
    Insert(*basic_db.db, "away/disc.iso", "disc-uuid");

    const std::string out =
        base::testing::CaptureFd(STDERR_FILENO, [&] { FinishBasicHandOvers(platform.registry()); });

    EXPECT_EQ(out.find("FinishBasicHandOvers: "), std::string::npos) << out;
    EXPECT_EQ(Paths(*basic_db.db), std::vector<std::string>{"away/disc.iso"});
    EXPECT_FALSE(std::filesystem::exists(platform.home() + "/" + c.removed));
  }
}

// A failing hand-over is logged and the next repository is still taken; the
// failed one keeps a record of its file in at least one catalogue.
TEST_F(StartupBasicHandOverTest, FailureIsLoggedAndTheNextRepositoryGoesOn) {
  const models::Repository next = platform_.AddInternalRepo("next", "next");
  repository::RepoDatabase next_db = Open(next);
  Insert(*basic_db_.db, "owned/stuck.iso", "stuck-uuid");
  Insert(*basic_db_.db, "next/fine.iso", "fine-uuid");
  ASSERT_TRUE(owner_db_.db
                  ->Exec("CREATE TRIGGER refuse BEFORE INSERT ON repoisos "
                         "BEGIN SELECT RAISE(ABORT, 'insert refused'); END")
                  .ok());

  const std::vector<std::string> lines = Finish();

  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].rfind(
                "FinishBasicHandOvers: failed repo=" + std::to_string(owner_.ID) + " error=", 0),
            0u)
      << lines[0];
  EXPECT_NE(lines[0].find("insert refused"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1], HandedOverLine(next, 1));
  EXPECT_EQ(Paths(*basic_db_.db), std::vector<std::string>{"owned/stuck.iso"});
  EXPECT_TRUE(Rows(*owner_db_.db).empty());
  EXPECT_EQ(Paths(*next_db.db), std::vector<std::string>{"fine.iso"});
}

}  // namespace
}  // namespace startup
