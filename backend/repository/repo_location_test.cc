/*
 * Runs checkRepoLocation over a table of candidate rows and changes, each expected to pass or to
 * stop at one LocationStep. It then checks that the usability probe of a move leaves no metadata
 * row at the target, and that an unreadable registry surfaces as the overlap query step.
 */
#include "repository/repo_location.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/testing/status_matchers.h"
#include "models/repo_info.h"
#include "repository/repo_bootstrap.h"
#include "repository/repo_info_meta.h"
#include "repository/testing/repo_fixture.h"

namespace repository {
namespace {

using base::ErrorKind;
using base::testing::IsOk;
using base::testing::StatusIs;
using ::testing::HasSubstr;
using ::testing::Not;

class RepoLocationTest : public testing::RepoTest {
 protected:
  // The row of `repo` moved to the internal root `dir`.
  static models::Repository MovedTo(models::Repository repo, const std::string& dir) {
    // The cases pass bare folder names such as "fresh", which match folders the tests create under
    // home(), so the row is marked internal.
    repo.RootPath = dir;
    repo.IsInternal = true;
    return repo;
  }
};

// Each change asks for its own checks, in order: the basic root, the
// overlap, the usable place.
TEST_F(RepoLocationTest, EachChangeStopsAtItsStep) {
  const models::Repository lib = AddRepo("lib", "lib");
  const models::Repository other = AddRepo("other", "other");
  // An empty folder under home is the one move target that every check must accept.
  std::filesystem::create_directories(home() + "/fresh");
  // A place whose database belongs to the repository "other".
  std::filesystem::create_directories(home() + "/copy");
  // Copying other's database gives "copy" a metadata row bound to other, while its root overlaps
  // no registered root. Moving lib there must therefore pass the overlap check and stop at
  // kUnusable with kConflict.
  std::filesystem::copy_file(home() + "/other/repo.db", home() + "/copy/repo.db");
  // Its registry row holds the uuid of that database, as start-up leaves it.
  ASSERT_THAT(BootstrapSingleRepository(registry(), other), base::testing::IsOk());

  // This row has lib's id, is basic and has a root outside the home root. kBecomeBasic refuses it
  // at kBasicRoot, while kKeepFlags asks for no basic-root check and lets it pass.
  models::Repository outside_basic = lib;
  outside_basic.Basic = true;
  outside_basic.RootPath = "/nowhere";
  // A new row (id 0) on lib's root: kRegister runs only the overlap check, which must report lib
  // as kSame.
  models::Repository new_row;
  new_row.RootPath = "lib";
  new_row.IsInternal = true;

  const struct {
    const char* label;
    models::Repository candidate;
    PlaceChange change;
    std::optional<LocationStep> want;  // nullopt: accepted
    // Only the cases that stop with a cause read this. It stays kOk for accepted cases and for
    // kOverlap, which has no cause.
    ErrorKind want_kind = ErrorKind::kOk;
  } cases[] = {
      {"turning basic outside the home root", outside_basic, PlaceChange::kBecomeBasic,
       LocationStep::kBasicRoot, ErrorKind::kInvalid},
      {"staying basic is not checked again", outside_basic, PlaceChange::kKeepFlags, std::nullopt},
      {"a new row on a registered root", new_row, PlaceChange::kRegister, LocationStep::kOverlap},
      {"a move onto another repository's root", MovedTo(lib, "other"), PlaceChange::kMove,
       LocationStep::kOverlap},
      {"a move onto another repository's database", MovedTo(lib, "copy"), PlaceChange::kMove,
       LocationStep::kUnusable, ErrorKind::kConflict},
      {"a move to a missing folder", MovedTo(lib, "missing"), PlaceChange::kMove,
       LocationStep::kUnusable, ErrorKind::kNotFound},
      {"a move to a fresh folder", MovedTo(lib, "fresh"), PlaceChange::kMove, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const std::optional<LocationRefusal> refused =
        checkRepoLocation(registry(), c.candidate, c.change);
    if (!c.want) {
      // The streamed message is built only when the expectation fails, that is, when refused holds
      // a value.
      EXPECT_FALSE(refused) << refused->cause.message();
      continue;
    }
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->step, *c.want);
    // Overlap refusals carry no cause, so they are checked through the overlap they name. Every
    // overlap case reuses an existing root, hence kSame.
    if (*c.want == LocationStep::kOverlap) {
      EXPECT_NE(refused->overlap.id, 0u);
      EXPECT_EQ(refused->overlap.relation, RootRelation::kSame);
    } else {
      EXPECT_THAT(refused->cause, StatusIs(c.want_kind)) << refused->cause.message();
    }
  }
}

// The check of a usable place leaves no metadata row at it: the place is
// the repository's only once the move is saved.
TEST_F(RepoLocationTest, UsablePlaceKeepsNoMetadataRow) {
  const models::Repository lib = AddRepo("lib", "lib");
  std::filesystem::create_directories(home() + "/fresh");
  models::Repository candidate = lib;
  candidate.RootPath = "fresh";
  // The fresh place is accepted for a move. Reopening it then finds no metadata singleton, because
  // the probe's transaction was rolled back.
  ASSERT_FALSE(checkRepoLocation(registry(), candidate, PlaceChange::kMove));
  auto info = loadRepoInfoSingleton(*OpenRepo(candidate).db);
  ASSERT_THAT(info.status(), base::testing::IsOk());
  EXPECT_FALSE(info->has_value());
}

TEST_F(RepoLocationTest, UnreadableRegistryIsTheOverlapQuery) {
  models::Repository candidate;
  candidate.RootPath = "lib";
  candidate.IsInternal = true;
  // Without the table the listing fails. A kRegister candidate that is not basic has no basic-root
  // step, so the first failure is the overlap query, carrying otherRegisteredPlaces's text.
  ASSERT_THAT(platform_.main_db().Exec("DROP TABLE repositories"), IsOk());
  const std::optional<LocationRefusal> refused =
      checkRepoLocation(registry(), candidate, PlaceChange::kRegister);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->step, LocationStep::kOverlapQuery);
  EXPECT_THAT(refused->cause, Not(IsOk()));
  EXPECT_THAT(refused->cause.message(), HasSubstr("query repositories failed"));
}

}  // namespace
}  // namespace repository
