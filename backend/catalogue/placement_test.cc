#include "catalogue/placement.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "fs/testing/temp_tree.h"
#include "records/catalogue_lock.h"
#include "repository/registration_lock.h"
#include "repository/repo_overlap.h"
#include "repository/testing/repo_fixture.h"

namespace catalogue {
namespace {

TEST(HasISOExtension, FoldsCase) {
  for (const char* yes : {"/a/b.iso", "/a/b.ISO", "/a/b.IsO", "/a/b.i\xC5\xBFo", "/a/.iso"}) {
    EXPECT_TRUE(hasISOExtension(yes)) << yes;
  }
  for (const char* no :
       {"/a/b.iso.part", "/a/b", "/a.iso/b", "/a/b.isoo", "/a/b.is", "/a/b.i\xC5o"}) {
    EXPECT_FALSE(hasISOExtension(no)) << no;
  }
}

class PlacementTest : public repository::testing::RepoTest {
 protected:
  // Writes a small file at `rel` below the home root; the add's source for it.
  fs::InternalSourcePath Source(const std::string& rel) {
    fs::testing::WriteFile(home() + "/" + rel, "x bytes");
    return {rel, home() + "/" + rel};
  }
};

// Places `source` on another thread, in `registry`, while this one holds the
// lock that `take_lock` gives, and runs `meanwhile` after a pause in which
// the add reaches that lock; the add's outcome.
template <typename TakeLock>
Placement PlaceWhileHeld(repository::Registry& registry, TakeLock take_lock, uint64_t repo_id,
                         const repository::RepoDatabase& db, const fs::InternalSourcePath& source,
                         const std::function<void()>& meanwhile) {
  Placement placed;
  std::thread adder;
  {
    const auto held = take_lock();
    adder = std::thread([&] {
      placed = PlaceRepoISO(registry, records::IntentJournal(nullptr), repo_id, db, source);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    meanwhile();
  }
  adder.join();
  return placed;
}

// An add that would record its source in place reads the registry under the
// registry's placement lock, which a registration holds from its overlap
// check to its row: a repository registered meanwhile over the source's
// folder is seen, and the source copied rather than recorded in place by a
// second catalogue. (An add that read the registry without the lock would
// have recorded it in place during the pause.)
TEST_F(PlacementTest, AnInPlaceAddWaitsForARegistrationUnderWay) {
  const models::Repository lib = AddRepo("lib", "lib");
  const repository::RepoDatabase db = OpenRepo(lib);
  ASSERT_TRUE(db.db);
  const fs::InternalSourcePath source = Source("lib/inner/x.iso");

  const Placement placed = PlaceWhileHeld(
      registry(),
      [this] { return std::make_unique<repository::RegistrationHold>(registry().Registration()); },
      lib.ID, db, source, [&] { AddRepo("lib/inner", "inner"); });
  ASSERT_FALSE(placed.failure) << placed.failure->cause.message();
  EXPECT_TRUE(placed.copied);
  EXPECT_EQ(placed.record.Path, "manual_added/x.iso");
  EXPECT_EQ(fs::testing::ReadFile(home() + "/lib/inner/x.iso"), "x bytes");
  EXPECT_EQ(fs::testing::ReadFile(home() + "/lib/manual_added/x.iso"), "x bytes");
}

// A file added in place that goes (moved or deleted by another client) while
// the add waits for the catalogue is not found, as a source gone before the
// first look is: no record is written, and the answer is the source's
// absence rather than a failure of the service.
TEST_F(PlacementTest, AnInPlaceSourceGoneWhileTheAddWaitsIsNotFound) {
  const models::Repository lib = AddRepo("lib", "lib");
  const repository::RepoDatabase db = OpenRepo(lib);
  ASSERT_TRUE(db.db);
  const fs::InternalSourcePath source = Source("lib/x.iso");

  const Placement placed = PlaceWhileHeld(
      registry(), [&] { return records::CatalogueLock::Of(registry(), db.db_path); }, lib.ID, db,
      source, [&] { EXPECT_EQ(::unlink(source.abs.c_str()), 0); });
  ASSERT_TRUE(placed.failure);
  // Either look may be the one that finds it gone, by how far the add got.
  EXPECT_TRUE(placed.failure->step == PlacementError::kStatTarget ||
              placed.failure->step == PlacementError::kSourceNotFound)
      << static_cast<int>(placed.failure->step);
  EXPECT_TRUE(placed.failure->cause.IsNotFound()) << placed.failure->cause.message();
  EXPECT_EQ(*db.db->Count<models::RepoISO>(), 0);
}

}  // namespace
}  // namespace catalogue
