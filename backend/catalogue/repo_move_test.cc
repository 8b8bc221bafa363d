#include "catalogue/repo_move.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "base/testing/status_matchers.h"
#include "records/catalogue_lock.h"
#include "records/testing/held_catalogue.h"
#include "repository/repo_claims.h"
#include "repository/testing/repo_fixture.h"

namespace catalogue {
namespace {

using base::ErrorKind;
using base::testing::StatusIs;

class RepoMoveTest : public repository::testing::RepoTest {
 protected:
  models::Repository MovedTo(const models::Repository& repo, const std::string& dir) {
    models::Repository moved = platform_.Reload(repo.ID);
    moved.RootPath = dir;
    return moved;
  }
};

// A move saves the new place and bootstraps the repository there: its
// database at the new place carries the repository's uuid.
TEST_F(RepoMoveTest, MoveLandsAtTheNewPlace) {
  const models::Repository lib = AddRepo("lib", "lib");
  std::filesystem::create_directories(home() + "/lib2");
  const RepoMove moved = MoveRepository(registry(), platform_.Reload(lib.ID), MovedTo(lib, "lib2"));
  ASSERT_FALSE(moved.failure);
  EXPECT_EQ(moved.stored.RootPath, "lib2");
  EXPECT_EQ(platform_.Reload(lib.ID).RootPath, "lib2");
  EXPECT_TRUE(std::filesystem::is_regular_file(home() + "/lib2/repo.db"));
  EXPECT_FALSE(moved.stored.RepoUUID.empty());
}

// A repository claimed by a running merge (as source or as target) keeps
// its place until the claim is given back; the refusal is a conflict.
TEST_F(RepoMoveTest, RepositoryOfARunningMergeKeepsItsPlace) {
  const models::Repository lib = AddRepo("lib", "lib");
  std::filesystem::create_directories(home() + "/lib2");
  {
    const std::optional<repository::RepoClaim> merging =
        repository::RepoClaim::Take(registry().Claims(), {lib.ID, lib.ID + 100});
    ASSERT_TRUE(merging.has_value());
    const RepoMove refused =
        MoveRepository(registry(), platform_.Reload(lib.ID), MovedTo(lib, "lib2"));
    ASSERT_TRUE(refused.failure);
    EXPECT_EQ(refused.failure->step, RepoMoveStep::kInMerge);
    EXPECT_THAT(refused.failure->cause, StatusIs(ErrorKind::kConflict));
    EXPECT_EQ(refused.failure->cause.message(), "repository is part of a running merge transfer");
    EXPECT_EQ(platform_.Reload(lib.ID).RootPath, "lib");
  }
  const RepoMove moved = MoveRepository(registry(), platform_.Reload(lib.ID), MovedTo(lib, "lib2"));
  ASSERT_FALSE(moved.failure);
  EXPECT_EQ(platform_.Reload(lib.ID).RootPath, "lib2");
  // The move gave its own claim back.
  EXPECT_FALSE(registry().Claims().Claimed(lib.ID));
}

// Each refusal names its step and leaves the registry row where it was.
TEST_F(RepoMoveTest, RefusalsStopAtTheirStep) {
  const models::Repository lib = AddRepo("lib", "lib");
  AddRepo("other", "other");
  const struct {
    const char* label;
    std::string to;
    repository::LocationStep want;
    ErrorKind want_kind;
  } cases[] = {
      {"onto another repository", "other", repository::LocationStep::kOverlap, ErrorKind::kOk},
      {"to a missing folder", "missing", repository::LocationStep::kUnusable, ErrorKind::kNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const RepoMove moved = MoveRepository(registry(), platform_.Reload(lib.ID), MovedTo(lib, c.to));
    ASSERT_TRUE(moved.failure);
    EXPECT_EQ(moved.failure->step, RepoMoveStep::kLocation);
    EXPECT_EQ(moved.failure->detail.location.step, c.want);
    EXPECT_THAT(moved.failure->detail.location.cause, StatusIs(c.want_kind));
    EXPECT_EQ(platform_.Reload(lib.ID).RootPath, "lib");
  }
}

// An operation holding the catalogue lock of either place runs wholly
// before the move: while it holds the lock the registry row stays where it
// was, and the move lands once the lock goes.
TEST_F(RepoMoveTest, WaitsForTheCatalogueLockOfEitherPlace) {
  const models::Repository lib = AddRepo("lib", "lib");
  std::filesystem::create_directories(home() + "/a");
  std::filesystem::create_directories(home() + "/b");
  const struct {
    const char* held;  // the place whose lock is held
    const char* from;
    const char* to;
  } cases[] = {{"a", "lib", "a"}, {"a", "a", "b"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to + ", held " + c.held);
    ASSERT_EQ(platform_.Reload(lib.ID).RootPath, c.from);
    records::testing::HeldCatalogue held(registry(), home() + "/" + c.held + "/repo.db");
    std::future<RepoMove> move = std::async(std::launch::async, [&] {
      return MoveRepository(registry(), platform_.Reload(lib.ID), MovedTo(lib, c.to));
    });
    EXPECT_EQ(move.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    EXPECT_EQ(platform_.Reload(lib.ID).RootPath, c.from);
    held.unlock();
    const RepoMove moved = move.get();
    ASSERT_FALSE(moved.failure);
    EXPECT_EQ(platform_.Reload(lib.ID).RootPath, c.to);
  }
}

}  // namespace
}  // namespace catalogue
