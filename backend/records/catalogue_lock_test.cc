#include "records/catalogue_lock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/status_matchers.h"
#include "records/testing/held_catalogue.h"
#include "repository/registry.h"
#include "repository/testing/temp_platform.h"

namespace records {
namespace {

using base::testing::IsOk;
using std::chrono::milliseconds;

// The catalogue locks under test are those of a registry of the test's own.
class CatalogueLockTest : public ::testing::Test {
 protected:
  repository::Registry& registry() { return platform_.registry(); }

  // Whether the catalogue lock of `db_path` can be taken at once from
  // another thread. The probe shares the registry: one left waiting may end
  // after the test.
  bool FreeNow(const std::string& db_path) {
    auto got = std::make_shared<std::atomic<bool>>(false);
    std::thread probe([got, registry = platform_.registry_ptr(), db_path] {
      testing::HeldCatalogue lock(*registry, db_path);
      got->store(true);
    });
    // A held lock keeps the probe waiting: it is given a bounded time, and
    // left to end by itself once the holder lets go.
    const auto until = std::chrono::steady_clock::now() + milliseconds(200);
    while (!got->load() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    const bool free = got->load();
    if (free) {
      probe.join();
    } else {
      probe.detach();
    }
    return free;
  }

  repository::testing::TempPlatform platform_;
};

TEST_F(CatalogueLockTest, EqualPathsShareOneLockAndOfBothTakesTwo) {
  {
    const CatalogueLock lock = CatalogueLock::Of(registry(), "/tmp/lock-test/a/../a/repo.db");
    EXPECT_TRUE(lock.held());
    EXPECT_FALSE(FreeNow("/tmp/lock-test/a/repo.db"));
    EXPECT_TRUE(FreeNow("/tmp/lock-test/b/repo.db"));
  }
  EXPECT_TRUE(FreeNow("/tmp/lock-test/a/repo.db"));
  {
    const CatalogueLock both =
        CatalogueLock::OfBoth(registry(), "/tmp/lock-test/b/repo.db", "/tmp/lock-test/a/repo.db");
    EXPECT_FALSE(FreeNow("/tmp/lock-test/a/repo.db"));
    EXPECT_FALSE(FreeNow("/tmp/lock-test/b/repo.db"));
  }
  // One repository named twice is one lock, taken once.
  {
    const CatalogueLock same =
        CatalogueLock::OfBoth(registry(), "/tmp/lock-test/a/repo.db", "/tmp/lock-test/a/repo.db");
  }
  EXPECT_TRUE(FreeNow("/tmp/lock-test/a/repo.db"));
  EXPECT_TRUE(FreeNow("/tmp/lock-test/b/repo.db"));
}

// Moves both ways between two repositories at once: the fixed order never
// lets two of them wait for each other. Bounded: a deadlock shows as rounds
// not done when the time is up.
TEST_F(CatalogueLockTest, OpposedPairsNeverDeadlock) {
  const std::string a = "/tmp/lock-test/pair-a/repo.db";
  const std::string b = "/tmp/lock-test/pair-b/repo.db";
  constexpr int kRounds = 2000;
  std::atomic<int> done{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < kRounds; ++i) {
        const CatalogueLock lock = w % 2 == 0 ? CatalogueLock::OfBoth(registry(), a, b)
                                              : CatalogueLock::OfBoth(registry(), b, a);
        done.fetch_add(1);
      }
    });
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (done.load() < 4 * kRounds && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_EQ(done.load(), 4 * kRounds) << "the pairs are waiting for each other";
  for (std::thread& t : workers) t.join();
}

TEST_F(CatalogueLockTest, RetiredRepositoryIsRefusedByIdOnly) {
  const std::string db = "/tmp/lock-test/retired/repo.db";
  {
    CatalogueLock lock = CatalogueLock::Of(registry(), db);
    EXPECT_THAT(lock.CheckNotRetired(7), IsOk());
    lock.Retire(7);
  }
  {
    const CatalogueLock later = CatalogueLock::Of(registry(), db);
    const base::Status refused = later.CheckNotRetired(7);
    EXPECT_TRUE(refused.Is(base::ErrorKind::kConflict));
    EXPECT_TRUE(isRepoMergedAway(refused));
    EXPECT_EQ(refused.message(), "repository is being merged away");
    // A repository made later at the same place has another id.
    EXPECT_THAT(later.CheckNotRetired(8), IsOk());
  }
  const CatalogueLock pair = CatalogueLock::OfBoth(registry(), "/tmp/lock-test/other/repo.db", db);
  EXPECT_TRUE(isRepoMergedAway(pair.CheckNotRetired(7)));
}

TEST_F(CatalogueLockTest, ScanWindowCollectsWhatIsNotedWhileItIsOpen) {
  const std::string db = "/tmp/lock-test/window/repo.db";
  CatalogueLock::Of(registry(), db).NoteChanged("/before/any/window.iso");
  {
    const ScanWindow outer(registry(), db);
    CatalogueLock::Of(registry(), db).NoteChanged("/r/one.iso");
    {
      const ScanWindow inner(registry(), db);
      CatalogueLock::OfBoth(registry(), db, "/tmp/lock-test/elsewhere/repo.db")
          .NoteChanged("/r/x/../two.iso");
      CatalogueLock::Of(registry(), "/tmp/lock-test/elsewhere/repo.db")
          .NoteChanged("/r/not-this-repo.iso");
      EXPECT_EQ(inner.Changed(), (std::vector<std::string>{"/r/two.iso"}));
    }
    EXPECT_EQ(outer.Changed(), (std::vector<std::string>{"/r/one.iso", "/r/two.iso"}));
  }
  const ScanWindow fresh(registry(), db);
  EXPECT_TRUE(fresh.Changed().empty());
}

}  // namespace
}  // namespace records
