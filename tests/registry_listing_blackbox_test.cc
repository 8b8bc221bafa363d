// The registry listing through the running service: every listing follows a
// metadata row changed from outside while the service runs, whatever way the
// database file was changed, and creations racing listings all succeed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "harness/repo_files.h"
#include "harness/service.h"

namespace {

using testing_harness::ExecSQL;
using testing_harness::ServiceProcess;
using testing_harness::TempDir;

// Returns -1 when `stat` fails, so two missing files would compare equal. It is used to check that
// the spare copy and the live database have the same size before one replaces the other.
off_t FileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return -1;
  return st.st_size;
}

// Returns 0 when `stat` fails. It is used to check that `CopyInPlace` leaves the database on the
// inode it had.
ino_t FileInode(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_ino;
}

// Overwrites `to` with the bytes of `from` in place: the same inode, and the
// same size when both files have it.
void CopyInPlace(const std::string& from, const std::string& to) {
  const std::string bytes = testing_harness::ReadFile(from);
  const base::UniqueFd fd(::open(to.c_str(), O_WRONLY));
  ASSERT_TRUE(fd.valid()) << to;
  // Writing from offset 0 and then truncating to the copied length makes the result exactly the
  // source's bytes. A shorter source leaves none of the old tail, and a longer one grows the file.
  ASSERT_EQ(::pwrite(fd.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
  ASSERT_EQ(::ftruncate(fd.get(), static_cast<off_t>(bytes.size())), 0);
}

// A UUID of its own for the repository with registry id `id`.
std::string UUIDFor(int64_t id) {
  char out[40];
  // For id 42 this gives "00000000-0000-4000-8000-000000000042", 36 characters. The 40-byte buffer
  // leaves room for the terminator.
  std::snprintf(out, sizeof(out), "00000000-0000-4000-8000-%012lld", static_cast<long long>(id));
  return out;
}

size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  // The search resumes one past each hit, so overlapping hits count: "aa" in "aaa" counts 2. An
  // empty needle matches at every position, giving text.size()+1.
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class RegistryListingTest : public ::testing::Test {
 public:
  void SetUp() override {
    // The service is started on the fixture's own main database, fresh for each test.
    svc_.Start({.args = {"-db", svc_.DBPath()}, .env = {}});
    ASSERT_TRUE(svc_.Running()) << svc_.Stderr();
  }

  // Creates a repository over a new folder, internal or on the external
  // device "usb1"; its registry row.
  nlohmann::json Create(const std::string& name, bool external = false) {
    // The folder is made before the request, at the place `RootOf` computes for the relative
    // `root_path` sent below.
    testing_harness::MakeDirs(RootOf(name, external));
    nlohmann::json body = {
        {"name", name}, {"root_path", name}, {"is_internal", !external}, {"repo_type", "none"}};
    if (external) body["external_device_name"] = "usb1";
    auto res = svc_.Client()->Post("/repos", body.dump(), "application/json");
    EXPECT_TRUE(res);
    // A missing reply yields null, so callers' `is_object` checks fail instead of reading a reply
    // that is not there.
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << res->body;
    // Parsing without exceptions turns a body that is not JSON into a discarded value, which also
    // fails `is_object`.
    return nlohmann::json::parse(res->body, nullptr, false);
  }

  std::string RootOf(const std::string& name, bool external) const {
    // Internal roots sit directly under the home root; external ones sit under the media root's
    // "usb1" folder.
    return (external ? svc_.MediaRoot() + "/usb1/" : svc_.HomeRoot() + "/") + name;
  }

  // One listing; the listed row of registry id `id` (null when absent).
  nlohmann::json ListedRow(int64_t id) {
    auto res = svc_.Client()->Get("/repos");
    EXPECT_TRUE(res);
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << res->body;
    nlohmann::json rows = nlohmann::json::parse(res->body, nullptr, false);
    EXPECT_TRUE(rows.is_array()) << res->body;
    if (!rows.is_array()) return nullptr;
    for (const nlohmann::json& row : rows) {
      // The row's id is compared as a number with `id`; the first match is returned.
      if (row["id"] == id) return row;
    }
    return nullptr;
  }

  std::string SyncedLine(int64_t id) const {
    // The trailing space keeps the line for id 1 from also matching the line for id 10 or 12.
    return "BootstrapSingleRepository: synced repo id=" + std::to_string(id) + " ";
  }

  // `tmp_` is declared before `svc_`, so it is constructed first and its path exists when `svc_`
  // is built from it.
  TempDir tmp_;
  ServiceProcess svc_{tmp_.path()};
};

// What the next listing must show for the changed repository.
struct Expected {
  std::string name;
  bool uuid_changed = false;  // the listed UUID differs from the one before
  // The listed value of the row's `basic` flag.
  bool basic = false;
  std::string warning;  // part of a refresh warning logged for the row; "" none
};

Expected Want(std::string name, bool uuid_changed = false, bool basic = false,
              std::string warning = "") {
  // The defaults describe a change that shows up only in the name: same UUID, not basic, no
  // warning.
  return Expected{std::move(name), uuid_changed, basic, std::move(warning)};
}

struct OutsideChange {
  const char* label;
  // Changes the repository `name` (database `db`, its registry id `id`) from
  // outside; `spare` is a scratch path beside it.
  std::function<void(RegistryListingTest&, const std::string& name, const std::string& db,
                     int64_t id, const std::string& spare)>
      change;
  // Takes the case's repository name, since cases that change no name expect the name they were
  // created with.
  std::function<Expected(const std::string& name)> expected;
};

TEST_F(RegistryListingTest, EveryListingFollowsTheMetadataRowChangedFromOutside) {
  // Captured by the "registry holds none" case, which clears the cached UUID in the main database.
  const std::string main_db = svc_.DBPath();
  const std::vector<OutsideChange> cases = {
      {"name changed",
       [](RegistryListingTest&, const std::string&, const std::string& db, int64_t,
          const std::string&) { ExecSQL(db, "UPDATE repo_info SET name = 'renamed outside'"); },
       [](const std::string&) { return Want("renamed outside"); }},
      {"basic flag set",
       [](RegistryListingTest&, const std::string&, const std::string& db, int64_t,
          const std::string&) { ExecSQL(db, "UPDATE repo_info SET basic = 1"); },
       [](const std::string& name) { return Want(name, false, true); }},
      {"UUID changed while the registry holds the old one",
       [](RegistryListingTest&, const std::string&, const std::string& db, int64_t id,
          const std::string&) {
         // Writes an id-derived UUID into the metadata row while the registry keeps the UUID from
         // creation. The expected result is a conflict warning and an unchanged listed UUID.
         ExecSQL(db, "UPDATE repo_info SET repo_uuid = '" + UUIDFor(id) + "'");
       },
       [](const std::string& name) {
         return Want(name, false, false, "repo_uuid conflict global=");
       }},
      {"UUID changed while the registry holds none",
       [main_db](RegistryListingTest&, const std::string&, const std::string& db, int64_t id,
                 const std::string&) {
         // Clearing the registry's UUID first means the metadata row's new UUID is expected to be
         // taken over, so the listed UUID changes.
         ExecSQL(main_db,
                 "UPDATE repositories SET repo_uuid = '' WHERE id = " + std::to_string(id));
         ExecSQL(db, "UPDATE repo_info SET repo_uuid = '" + UUIDFor(id) + "'");
       },
       [](const std::string& name) { return Want(name, true); }},
      {"replaced by a file of the same size (renamed over it)",
       [](RegistryListingTest&, const std::string&, const std::string& db, int64_t,
          const std::string& spare) {
         // Copy, edit, then rename over the database: the result is a new inode of the same size,
         // so the size alone cannot reveal the change.
         std::filesystem::copy_file(db, spare);
         ExecSQL(spare, "UPDATE repo_info SET name = 'replaced by rename'");
         // Holds the case to what its label says; a size difference would make it a different
         // case.
         ASSERT_EQ(FileSize(spare), FileSize(db));
         ASSERT_EQ(::rename(spare.c_str(), db.c_str()), 0);
       },
       [](const std::string&) { return Want("replaced by rename"); }},
      {"restored in place from a copy of the same size, header and change counter",
       [](RegistryListingTest& t, const std::string& name, const std::string& db, int64_t id,
          const std::string& spare) {
         // The copy and the live file each take one write, so their change
         // counters agree; the listing in between reads the live one.
         std::filesystem::copy_file(db, spare);
         ExecSQL(spare, "UPDATE repo_info SET name = 'restored copy'");
         ExecSQL(db, "UPDATE repo_info SET name = 'live change'");
         // This listing makes the service read the live file after its own write, before the copy
         // with an equal header is put back.
         EXPECT_EQ(t.ListedRow(id)["name"], "live change") << name;
         const ino_t inode = FileInode(db);
         ASSERT_EQ(FileSize(spare), FileSize(db));
         const std::string live = testing_harness::ReadFile(db);
         const std::string copy = testing_harness::ReadFile(spare);
         // The first 100 bytes are SQLite's database header, including the file change counter, so
         // the header cannot tell the restored copy from the live file.
         ASSERT_EQ(live.substr(0, 100), copy.substr(0, 100));
         CopyInPlace(spare, db);
         // Same inode and same size: only the page contents differ.
         ASSERT_EQ(FileInode(db), inode);
       },
       [](const std::string&) { return Want("restored copy"); }},
      {"switched to WAL, then renamed",
       [](RegistryListingTest&, const std::string&, const std::string& db, int64_t,
          const std::string&) {
         // Both statements run through one `ExecSQL` call, and the WAL mode stays set in the file
         // afterwards.
         ExecSQL(db, "PRAGMA journal_mode = WAL; UPDATE repo_info SET name = 'renamed in WAL'");
       },
       [](const std::string&) { return Want("renamed in WAL"); }},
      // The place of a bound repository without its database is no place of
      // it: nothing is made there.
      {"database file removed (not made again)",
       [](RegistryListingTest&, const std::string&, const std::string& db, int64_t,
          const std::string&) { ASSERT_EQ(::unlink(db.c_str()), 0); },
       [](const std::string& name) { return Want(name, false, false, "repo root not found"); }},
      {"database file overwritten with bytes that are no database",
       [](RegistryListingTest&, const std::string&, const std::string& db, int64_t,
          const std::string& spare) {
         // 8192 'x' bytes are copied in place over the database, so the path and inode stay and
         // only the contents stop being a database.
         testing_harness::WriteFile(spare, std::string(8192, 'x'));
         CopyInPlace(spare, db);
       },
       [](const std::string& name) { return Want(name, false, false, "ensure repo_info"); }},
      {"database file replaced by a directory",
       [](RegistryListingTest&, const std::string&, const std::string& db, int64_t,
          const std::string&) {
         ASSERT_EQ(::unlink(db.c_str()), 0);
         // The path now names a directory, which the expected warning reports as not a regular
         // file.
         ASSERT_EQ(::mkdir(db.c_str(), 0755), 0);
       },
       [](const std::string& name) {
         return Want(name, false, false, "repo db file is not a regular file");
       }},
  };

  // `n` runs across both passes, so every repository gets its own name: with ten cases, case1 to
  // case10 are internal and case11 to case20 external.
  int n = 0;
  // Internal repositories keep their database handles between listings,
  // external ones do not: both must follow.
  for (bool external : {false, true}) {
    for (const OutsideChange& c : cases) {
      SCOPED_TRACE(std::string(c.label) + (external ? ", external" : ", internal"));
      const std::string name = "case" + std::to_string(++n);
      nlohmann::json created = Create(name, external);
      ASSERT_TRUE(created.is_object());
      // The id and UUID from creation are kept to compare against the listing that follows the
      // change.
      const int64_t id = created["id"];
      const std::string uuid = created["repo_uuid"];
      // The new repository's first index runs in the background: the change
      // comes after it, as a change from outside would.
      ASSERT_TRUE(
          svc_.WaitForOutput("CreateRepoAutoNormalize: done repo=" + std::to_string(id) + " ",
                             std::chrono::seconds(30)))
          << svc_.Stderr();
      // Two listings: the second one finds the file as the first left it.
      for (int i = 0; i < 2; ++i) ASSERT_EQ(ListedRow(id)["name"], name);

      // The spare path is named per case because `std::filesystem::copy_file` fails by default
      // when the target already exists.
      c.change(*this, name, RootOf(name, external) + "/repo.db", id,
               tmp_.path() + "/spare-" + name + ".db");
      const Expected want = c.expected(name);
      // Only output written after this point is examined. `substr(before.size())` relies on stderr
      // only growing.
      const std::string before = svc_.Stderr();
      const nlohmann::json row = ListedRow(id);
      ASSERT_TRUE(row.is_object());
      EXPECT_EQ(row["name"], want.name);
      EXPECT_EQ(row["basic"], want.basic);
      // A `uuid_changed` of false requires the listed UUID to still equal the one returned at
      // creation.
      EXPECT_EQ(row["repo_uuid"] != uuid, want.uuid_changed) << row.dump();

      const std::string logged = svc_.Stderr().substr(before.size());
      const std::string warning =
          "GetRepos: metadata refresh warning: repo id=" + std::to_string(id) + " ";
      // Without an expected warning, the listing must log exactly one synced line and no warning.
      // With one, it must log exactly one warning containing the expected text, and no synced
      // line.
      if (want.warning.empty()) {
        EXPECT_EQ(CountOf(logged, warning), 0u) << logged;
        EXPECT_EQ(CountOf(logged, SyncedLine(id)), 1u) << logged;
      } else {
        EXPECT_EQ(CountOf(logged, warning), 1u) << logged;
        // The expected text is searched in everything logged since the listing began, not only in
        // the warning line.
        EXPECT_NE(logged.find(want.warning), std::string::npos) << logged;
        EXPECT_EQ(CountOf(logged, SyncedLine(id)), 0u) << logged;
      }
      // And the listing after it, with nothing changed, answers the same.
      const nlohmann::json again = ListedRow(id);
      // The whole row must match, not just the fields checked above.
      EXPECT_EQ(again, row);
    }
  }
}

TEST_F(RegistryListingTest, UnchangedRepositoriesStillLogTheirLinePerListing) {
  std::vector<int64_t> ids;
  // The three repositories are created without waiting for their background first index.
  for (const char* name : {"one", "two", "three"}) {
    nlohmann::json created = Create(name);
    ASSERT_TRUE(created.is_object());
    ids.push_back(created["id"]);
  }
  const std::string before = svc_.Stderr();
  constexpr int kListings = 5;
  // The first reply is the reference; the loop starts at 1 so `kListings` requests are made in
  // all.
  auto first = svc_.Client()->Get("/repos");
  ASSERT_TRUE(first);
  for (int i = 1; i < kListings; ++i) {
    auto res = svc_.Client()->Get("/repos");
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, first->body);
  }
  const std::string logged = svc_.Stderr().substr(before.size());
  // Each repository, unchanged, must log its synced line once per listing, exactly five times.
  for (int64_t id : ids) EXPECT_EQ(CountOf(logged, SyncedLine(id)), kListings) << logged;
  // Registry id 1 is the basic repository the service makes itself, and it is held to the same
  // count.
  EXPECT_EQ(CountOf(logged, SyncedLine(1)), kListings) << logged;  // the basic repository
  EXPECT_EQ(CountOf(logged, "SyncRepositoryCacheFromRepoInfo"), 0u) << logged;
  EXPECT_EQ(CountOf(logged, "metadata refresh warning"), 0u) << logged;
}

TEST_F(RegistryListingTest, CreationsRacingListingsAllSucceed) {
  constexpr int kCreators = 4;
  constexpr int kPerCreator = 12;
  constexpr int kListers = 8;
  // Listers stop at this cap, at the deadline, or when creation ends, whichever comes first.
  constexpr int kMaxListings = 4000;  // per lister
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);

  std::atomic<bool> creating{true};
  std::atomic<int> created{0}, listings{0};
  // Each creator appends only to its own vector, so no lock is needed; the failures are reported
  // after the joins.
  std::vector<std::string> failures[kCreators];
  std::vector<std::thread> threads;
  for (int l = 0; l < kListers; ++l) {
    // Each lister has its own client and counts only replies with status 200.
    threads.emplace_back([&] {
      auto client = svc_.Client();
      for (int i = 0; i < kMaxListings && creating && std::chrono::steady_clock::now() < deadline;
           ++i) {
        auto res = client->Get("/repos");
        if (res && res->status == 200) ++listings;
      }
    });
  }
  std::vector<std::thread> creators;
  for (int c = 0; c < kCreators; ++c) {
    creators.emplace_back([&, c] {
      auto client = svc_.Client();
      // If the deadline cuts a creator short, `created` falls below 4 × 12 = 48 and the count
      // check fails.
      for (int i = 0; i < kPerCreator && std::chrono::steady_clock::now() < deadline; ++i) {
        const std::string name = "race-" + std::to_string(c) + "-" + std::to_string(i);
        testing_harness::MakeDirs(svc_.HomeRoot() + "/" + name);
        // This body sends no `repo_type`, unlike `Create`, and only internal repositories are
        // made.
        const nlohmann::json body = {{"name", name}, {"root_path", name}, {"is_internal", true}};
        auto res = client->Post("/repos", body.dump(), "application/json");
        if (res && res->status == 200) {
          ++created;
        } else {
          failures[c].push_back(
              name + ": " +
              (res ? std::to_string(res->status) + " " + res->body : std::string("no reply")));
        }
      }
    });
  }
  for (std::thread& t : creators) t.join();
  // The listers are stopped only after every creator has joined, so listings run alongside all the
  // creations.
  creating = false;
  for (std::thread& t : threads) t.join();

  for (const auto& list : failures) {
    // Failures are raised here on the test thread, one per failed creation, with the status and
    // body or "no reply".
    for (const std::string& f : list) ADD_FAILURE() << f;
  }
  EXPECT_EQ(created, kCreators * kPerCreator);
  EXPECT_GT(listings, 0);
  const std::string err = svc_.Stderr();
  EXPECT_EQ(CountOf(err, "metadata refresh warning"), 0u);
  EXPECT_EQ(CountOf(err, "UNIQUE constraint failed"), 0u);
  // Not even as a failed statement of the mapper's log.
  EXPECT_EQ(CountOf(svc_.Stdout(), "UNIQUE constraint failed"), 0u);
  // The scan covers everything the service wrote to stderr during the test, not just output after
  // a marker.
  EXPECT_EQ(CountOf(err, "bootstrap repo metadata failed"), 0u);
  std::printf("creations %d, listings beside them %d\n", created.load(), listings.load());
}

}  // namespace
