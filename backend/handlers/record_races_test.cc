// Operations of the catalogue and of the transfer (this is the lowest floor
// that sees both) that meet on one file or one record, run at once from two
// threads in bounded rounds on real repositories (SQLite files, files on
// disk), then the invariants checked: every file's bytes present exactly
// once, every record naming a present file, no two records one file, no
// record lost that an operation reported as stored.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/status_matchers.h"
#include "base/tracker.h"
#include "catalogue/manual_edit.h"
#include "catalogue/placement.h"
#include "fs/source_path.h"
#include "fs/testing/temp_tree.h"
#include "fs/testing/test_mounts.h"
#include "handlers/handler_test_util.h"
#include "models/repoiso.h"
#include "models/repository.h"
#include "normalization/new_repo_index.h"
#include "normalization/reindex.h"
#include "records/transfer.h"
#include "repository/storage_root.h"
#include "transfer/merge_flow.h"

namespace handlers {
namespace {

using base::testing::IsOk;
using fs::testing::ReadFile;
using fs::testing::WriteFile;

// Runs the two functions at once (released together) and waits for both.
void AtOnce(const std::function<void()>& a, const std::function<void()>& b) {
  std::atomic<int> ready{0};
  auto run = [&ready](const std::function<void()>& fn) {
    return std::thread([&ready, fn] {
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      fn();
    });
  };
  std::thread ta = run(a);
  std::thread tb = run(b);
  ta.join();
  tb.join();
}

class RecordRacesTest : public handlers::testing::HandlerTest {
 protected:
  models::Repository Repo(const std::string& dir) {
    return AddRepo(dir, dir, [](models::RepoInfo& info) {
      info.SingleMove = true;
      info.DeleteButton = true;
    });
  }
  records::TransferEnd End(const models::Repository& repo, const repository::RepoDatabase& db) {
    return {repo.ID, &db, repository::storageRootOf(repo)};
  }
  fs::testing::TestMounts mounts_;

  // A single move of `record` between two opened repositories.
  struct Side {
    const models::Repository& repo;
    const repository::RepoDatabase& db;
  };
  records::Transfer Move(const models::RepoISO& record, Side from, Side to) {
    return records::TransferRecord(record, End(from.repo, from.db), End(to.repo, to.db),
                                   {.intent_kind = records::kIntentMove,
                                    .journal = nullptr,
                                    .registry = &registry(),
                                    .moving = {}});
  }
  std::vector<models::RepoISO> Records(const models::Repository& repo) {
    auto rows = OpenRepo(repo).db->Find<models::RepoISO>("", {}, "id");
    EXPECT_THAT(rows, IsOk()) << rows.status().message();
    return rows.ok() ? *rows : std::vector<models::RepoISO>{};
  }

  // Every record of the repositories names a present file and no two name
  // one; each content in `contents` lies in exactly one file below the
  // repositories' roots, and that file is named by a record.
  void ExpectOneFileOneRecord(const std::vector<models::Repository>& repos,
                              const std::vector<std::string>& contents) {
    std::map<std::string, int> named;          // absolute path -> records naming it
    std::map<std::string, std::string> files;  // absolute path -> content
    for (const models::Repository& repo : repos) {
      const std::string root = RepoPath(repo, "");
      for (const models::RepoISO& r : Records(repo)) {
        const std::string abs = RepoPath(repo, r.Path);
        EXPECT_TRUE(std::filesystem::is_regular_file(abs)) << "record names nothing: " << abs;
        EXPECT_EQ(++named[abs], 1) << "two records name " << abs;
      }
      for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
        if (e.is_regular_file() && e.path().extension() == ".iso") {
          files[e.path().string()] = ReadFile(e.path().string());
        }
      }
    }
    for (const std::string& content : contents) {
      int copies = 0;
      for (const auto& [path, bytes] : files) {
        if (bytes != content) continue;
        ++copies;
        EXPECT_EQ(named.count(path), 1u) << "no record names " << path;
      }
      EXPECT_EQ(copies, 1) << "content " << content;
    }
  }
};

// A move of one record and a manual edit of another onto the moving one's
// name: the edit takes the next free name while the moving record holds the
// name, or the name itself once it is free; the clean-up of the move never
// removes the file the edit renamed there.
TEST_F(RecordRacesTest, MoveAndManualEditOntoItsNameNeverLoseAFile) {
  const models::Repository a = Repo("a");
  const models::Repository b = Repo("b");
  const repository::RepoDatabase adb = OpenRepo(a);
  const repository::RepoDatabase bdb = OpenRepo(b);
  constexpr int kRounds = 40;
  std::vector<std::string> contents;
  int next_free = 0;
  for (int n = 0; n < kRounds; ++n) {
    const std::string dir = "lib" + std::to_string(n) + "/";
    const std::string x_bytes = "x of round " + std::to_string(n);
    const std::string y_bytes = "y of round " + std::to_string(n);
    const models::RepoISO r1 = AddFileRecord(a, dir + "x.iso", x_bytes);
    const models::RepoISO r2 = AddFileRecord(a, dir + "y.iso", y_bytes);
    contents.push_back(x_bytes);
    contents.push_back(y_bytes);
    records::Transfer moved;
    catalogue::ManualEditResult edited;
    AtOnce(
        [&] {
          moved = Move(r1, {a, adb}, {b, bdb});
        },
        [&] {
          edited = catalogue::ApplyManualEdit(registry(), records::IntentJournal(nullptr), a, adb,
                                              false, r2, {"others", "manual", "x.iso"});
        });
    EXPECT_FALSE(moved.failure) << "round " << n;
    EXPECT_FALSE(edited.failure) << "round " << n;
    if (!edited.failure) {
      const std::string& taken = edited.record.Path;
      EXPECT_TRUE(taken == dir + "x.iso" || taken == dir + "x_1.iso") << "round " << n << taken;
      if (taken == dir + "x_1.iso") ++next_free;
    }
  }
  ExpectOneFileOneRecord({a, b}, contents);
  RecordProperty("edits_given_the_next_free_name", next_free);
}

// A full or incremental re-index of either repository while records move
// between them: no moved file is left named by no record, and no record is
// left naming a file that is gone.
TEST_F(RecordRacesTest, ReindexDuringMovesKeepsEveryMovedRecord) {
  const models::Repository a = Repo("ra");
  const models::Repository b = Repo("rb");
  const repository::RepoDatabase adb = OpenRepo(a);
  const repository::RepoDatabase bdb = OpenRepo(b);
  // Enough files that the scan takes a while.
  for (int i = 0; i < 300; ++i) WriteFile(RepoPath(b, "bulk/f" + std::to_string(i) + ".iso"), "");
  constexpr int kRounds = 24;
  std::vector<std::string> contents;
  for (int n = 0; n < kRounds; ++n) {
    const std::string bytes = "moved in round " + std::to_string(n);
    const models::RepoISO r = AddFileRecord(a, "m/f" + std::to_string(n) + ".iso", bytes);
    contents.push_back(bytes);
    const bool full = n % 2 == 0;
    const bool of_target = n % 4 < 2;
    const models::Repository& reindexed = of_target ? b : a;
    const repository::RepoDatabase& reindexed_db = of_target ? bdb : adb;
    records::Transfer moved;
    AtOnce(
        [&] {
          moved = Move(r, {a, adb}, {b, bdb});
        },
        [&] {
          if (full) {
            EXPECT_FALSE(normalization::RunFullReindex(registry(), records::IntentJournal(nullptr),
                                                       reindexed, reindexed_db)
                             .failure);
          } else {
            EXPECT_FALSE(normalization::RunIncrementalReindex(
                             registry(), records::IntentJournal(nullptr), reindexed, reindexed_db)
                             .failure);
          }
        });
    // A full re-index of the source gives its records new ids: a move that
    // comes second finds its record gone and leaves the file where it is.
    const bool stayed = moved.failure.has_value();
    if (stayed) {
      ASSERT_TRUE(full && !of_target) << "round " << n;
      ASSERT_EQ(moved.failure->step, records::TransferStep::kSourceRecordGone) << "round " << n;
    }
    ASSERT_TRUE(base::Tracker::Global().WaitIdle(std::chrono::seconds(30)));
    for (const models::Repository& repo : {a, b}) {
      for (const models::RepoISO& rec : Records(repo)) {
        ASSERT_TRUE(std::filesystem::exists(RepoPath(repo, rec.Path)))
            << "round " << n << (full ? " full" : " incremental")
            << " record names nothing: " << rec.Path;
      }
    }
    int naming = 0;
    for (const models::RepoISO& rec : Records(stayed ? a : b)) naming += rec.Path == r.Path;
    ASSERT_EQ(naming, 1) << "round " << n << ": the records naming the file";
  }
}

// An add while the first index of a new repository runs: the record the add
// answered keeps its id.
TEST_F(RecordRacesTest, FirstIndexKeepsTheIdAnAddAnswered) {
  constexpr int kRounds = 12;
  for (int n = 0; n < kRounds; ++n) {
    const std::string dir = "fresh" + std::to_string(n);
    for (int i = 0; i < 200; ++i) {
      WriteFile(home() + "/" + dir + "/old/f" + std::to_string(i) + ".iso", "");
    }
    WriteFile(home() + "/src" + std::to_string(n) + ".iso", "added");
    const models::Repository repo = Repo(dir);
    const repository::RepoDatabase db = OpenRepo(repo);
    base::StatusOr<fs::InternalSourcePath> source =
        fs::resolveInternalSourcePath("src" + std::to_string(n) + ".iso");
    ASSERT_THAT(source, IsOk());
    catalogue::Placement placed;
    AtOnce(
        [&] {
          normalization::triggerAutoNormalizeForNewRepo(registry(), records::IntentJournal(nullptr),
                                                        repo);
        },
        [&] {
          placed = catalogue::PlaceRepoISO(registry(), records::IntentJournal(nullptr), repo.ID, db,
                                           *source);
        });
    ASSERT_FALSE(placed.failure) << "round " << n;
    ASSERT_TRUE(base::Tracker::Global().WaitIdle(std::chrono::seconds(30)));
    const std::optional<models::RepoISO> kept = FindRecord(repo, placed.record.ID);
    ASSERT_TRUE(kept) << "round " << n << ": the added record's id names nothing";
    EXPECT_EQ(kept->Path, placed.record.Path);
    EXPECT_EQ(Records(repo).size(), 201u) << "round " << n;
  }
}

// A merge's clean-up of an emptied source while an add lands in it: the add
// lands before the count (the source stays, with the record) or is refused
// as merged away; never a file in the removed repository's folder.
TEST_F(RecordRacesTest, MergeCleanupAndAddExcludeEachOther) {
  constexpr int kRounds = 30;
  int landed = 0;
  for (int n = 0; n < kRounds; ++n) {
    const models::Repository source = Repo("s" + std::to_string(n));
    const repository::RepoDatabase db = OpenRepo(source);
    WriteFile(home() + "/add" + std::to_string(n) + ".iso", "late add");
    base::StatusOr<fs::InternalSourcePath> from =
        fs::resolveInternalSourcePath("add" + std::to_string(n) + ".iso");
    ASSERT_THAT(from, IsOk());
    catalogue::Placement placed;
    transfer::RepoMergeCleanupResult cleaned;
    base::Status cleanup;
    AtOnce(
        [&] {
          placed = catalogue::PlaceRepoISO(registry(), records::IntentJournal(nullptr), source.ID,
                                           db, *from);
        },
        [&] { cleanup = transfer::ExecuteRepoMergeCleanup(registry(), source, &cleaned); });
    ASSERT_THAT(cleanup, IsOk()) << cleanup.message();
    if (!placed.failure) {
      ++landed;
      EXPECT_FALSE(cleaned.SourceRepoDeleted) << "round " << n;
      EXPECT_EQ(cleaned.SourceRemaining, 1) << "round " << n;
      EXPECT_TRUE(FindRecord(source, placed.record.ID)) << "round " << n;
    } else {
      EXPECT_EQ(placed.failure->step, catalogue::PlacementError::kRepoRetired) << "round " << n;
      EXPECT_TRUE(cleaned.SourceRepoDeleted) << "round " << n;
      EXPECT_FALSE(std::filesystem::exists(
          RepoPath(source, "manual_added/add" + std::to_string(n) + ".iso")))
          << "round " << n;
    }
  }
  RecordProperty("adds_landed", landed);
}

// A move across file systems while another writer renames its own file
// onto the source's name: whatever the moment, the transfer removes only the
// name it checked (the same device and inode), never the file put there.
TEST_F(RecordRacesTest, CrossDeviceMoveNeverRemovesAFileRenamedOntoTheSource) {
  const models::Repository a = Repo("xa");
  const models::Repository b = Repo("xb");
  std::string why;
  ASSERT_TRUE(mounts_.MountTmpfs(RepoPath(b, "far"), "size=64m,mode=0755", &why)) << why;
  const models::Repository far = Repo("xb/far");
  const repository::RepoDatabase adb = OpenRepo(a);
  const repository::RepoDatabase fdb = OpenRepo(far);
  constexpr int kRounds = 24;
  const std::string image(256 << 10, 'i');
  for (int n = 0; n < kRounds; ++n) {
    const std::string rel = "c/f" + std::to_string(n) + ".iso";
    const std::string foreign = "written by another hand in round " + std::to_string(n);
    const models::RepoISO r = AddFileRecord(a, rel, image + std::to_string(n));
    WriteFile(RepoPath(a, "other.bin"), foreign);
    records::Transfer moved;
    AtOnce(
        [&] {
          moved = Move(r, {a, adb}, {far, fdb});
        },
        [&] {
          std::this_thread::sleep_for(std::chrono::microseconds(137 * n));
          ASSERT_EQ(::rename(RepoPath(a, "other.bin").c_str(), RepoPath(a, rel).c_str()), 0);
        });
    SCOPED_TRACE("round " + std::to_string(n));
    // The file renamed there is never removed: it stays at the source, or,
    // renamed there before the move looked, it is what the move took.
    const bool at_source = ReadFile(RepoPath(a, rel)) == foreign;
    const bool at_target =
        std::filesystem::exists(RepoPath(far, rel)) && ReadFile(RepoPath(far, rel)) == foreign;
    EXPECT_TRUE(at_source != at_target)
        << "the file renamed there was lost or doubled: at source " << at_source << ", at target "
        << at_target << ", move "
        << (moved.failure ? std::to_string(static_cast<int>(moved.failure->step)) + " " +
                                moved.failure->cause.message()
                          : std::string("done"));
    if (moved.failure) {
      EXPECT_FALSE(std::filesystem::exists(RepoPath(far, rel))) << "a copy stayed behind";
      EXPECT_TRUE(FindRecord(a, r.ID));
    }
  }
}

}  // namespace
}  // namespace handlers
