#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "base/testing/fd_capture.h"
#include "base/testing/status_matchers.h"
#include "orm/db.h"
#include "orm/orm_test_record.h"

namespace orm {
namespace {

using base::testing::IsOk;
using ::testing::Not;

// The first 100 bytes of a file.
std::string ReadHead(const std::string& path) {
  std::string out(100, '\0');
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return "";
  out.resize(std::fread(out.data(), 1, out.size(), f));
  std::fclose(f);
  return out;
}

using testing::Setting;
using testing::Widget;

class OrmTest : public testing::WidgetDBTest {
 protected:
  Widget MustInsert(const std::string& name) {
    Widget w;
    w.Name = name;
    base::Status st = db_->Insert(w);
    EXPECT_THAT(st, IsOk()) << st.message();
    return w;
  }
};

TEST_F(OrmTest, OpenCreatesMissingFileButNotMissingDirectory) {
  EXPECT_TRUE(std::filesystem::exists(path_));
  auto missing = DB::Open(dir_ + "/no/such/dir/x.db");
  ASSERT_THAT(missing, Not(IsOk()));
  EXPECT_TRUE(missing.status().Is(base::ErrorKind::kDatabase));
  EXPECT_EQ(missing.status().message(), "unable to open database file");
}

TEST_F(OrmTest, ConnectionsRunTheServicePragmas) {
  EXPECT_EQ(*db_->QueryInt64("PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(*db_->QueryInt64("PRAGMA synchronous"), 1);  // NORMAL
  EXPECT_EQ(*db_->QueryText("PRAGMA locking_mode"), "normal");
  // A transaction's connection is a pooled one with the same settings.
  auto tx = db_->Begin();
  ASSERT_THAT(tx, IsOk());
  EXPECT_EQ(*tx->QueryInt64("PRAGMA busy_timeout"), 5000);
}

// The header read through a pooled connection: the file's own first bytes,
// whose change counter (bytes 24 to 27) moves with every committed write;
// no connection is left busy, and a closed handle refuses.
TEST_F(OrmTest, ReadFileStartGivesTheHeaderAsWritten) {
  unsigned char before[100];
  ASSERT_THAT(db_->ReadFileStart(before, sizeof(before)), IsOk());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(before), 16),
            std::string("SQLite format 3\0", 16));
  MustInsert("counted");
  unsigned char after[100];
  ASSERT_THAT(db_->ReadFileStart(after, sizeof(after)), IsOk());
  EXPECT_NE(std::memcmp(before + 24, after + 24, 4), 0);
  const std::string file = ReadHead(path_);
  EXPECT_EQ(file, std::string(reinterpret_cast<const char*>(after), sizeof(after)));
  // Much longer than the file: refused, nothing half read.
  std::vector<unsigned char> big(64 << 20);
  EXPECT_THAT(db_->ReadFileStart(big.data(), static_cast<int>(big.size())), Not(IsOk()));
  EXPECT_EQ(*db_->Count<Widget>(), 1);
  db_->Close();
  EXPECT_EQ(db_->ReadFileStart(after, sizeof(after)).message(), "database is closed");
}

// How many of `users` transactions held at once run on a connection that an
// earlier round left in the pool: each round marks its connections with a
// temporary table (one connection's own) and counts the marks it finds.
int ReusedConnections(DB& db, int users) {
  std::barrier all_hold(users);
  std::atomic<int> marked{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < users; ++i) {
    threads.emplace_back([&] {
      base::Status st = db.DeferredTransaction([&](Tx& tx) -> base::Status {
        ASSIGN_OR_RETURN(int64_t found,
                         tx.QueryInt64("SELECT count(*) FROM sqlite_temp_master WHERE name = ?",
                                       {ToValue(std::string("mark"))}));
        if (found > 0) ++marked;
        RETURN_IF_ERROR(tx.Query("CREATE TEMP TABLE IF NOT EXISTS mark (x)").status());
        all_hold.arrive_and_wait();  // every user holds a connection of its own now
        return base::Status::Ok();
      });
      EXPECT_THAT(st, IsOk()) << st.message();
    });
  }
  for (std::thread& t : threads) t.join();
  return marked.load();
}

// The pool keeps as many idle connections as its bound allows, and no more:
// the next burst of users finds that many of theirs still open (their
// temporary tables there), the others open connections afresh. Lowering the
// bound closes the surplus at once.
TEST_F(OrmTest, ThePoolKeepsIdleConnectionsUpToItsBound) {
  constexpr int kUsers = 16;
  struct Step {
    size_t bound;  // 0: the default
    int reused;    // by the burst after the first under this bound
  } steps[] = {{0, 8}, {kUsers, kUsers}, {4, 4}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.bound);
    if (step.bound != 0) db_->SetMaxIdle(step.bound);
    ReusedConnections(*db_, kUsers);
    EXPECT_EQ(ReusedConnections(*db_, kUsers), step.reused);
  }
}

TEST_F(OrmTest, InsertWritesDeclaredDefaultsAndTimestamps) {
  Widget w = MustInsert("a");
  EXPECT_EQ(w.ID, 1u);
  EXPECT_EQ(w.Size, -1);
  EXPECT_EQ(w.Meta, "{}");
  EXPECT_FALSE(w.CreatedAt.IsZero());
  EXPECT_EQ(w.CreatedAt, w.UpdatedAt);

  auto got = db_->FindByKey<Widget>(w.ID);
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->Name, "a");
  EXPECT_EQ(got->Size, -1);
  EXPECT_EQ(got->Meta, "{}");
  EXPECT_FALSE(got->Active.has_value());
  EXPECT_EQ(got->CreatedAt, w.CreatedAt);

  // Non-zero values are written as they are, an explicit key is kept.
  Widget v;
  v.ID = 40;
  v.Name = "b";
  v.Enabled = true;
  v.Active = false;
  v.Size = 7;
  v.Meta = "{\"k\":1}";
  ASSERT_THAT(db_->Insert(v), IsOk());
  EXPECT_EQ(v.ID, 40u);
  got = db_->FindByKey<Widget>(40);
  ASSERT_THAT(got, IsOk());
  EXPECT_TRUE(got->Enabled);
  EXPECT_EQ(got->Active, std::optional<bool>(false));
  EXPECT_EQ(got->Size, 7);
  EXPECT_EQ(got->Meta, "{\"k\":1}");
}

TEST_F(OrmTest, TableLevelKeyIsKeptOrNumbered) {
  ASSERT_THAT(db_->AutoMigrate<Setting>(), IsOk());
  Setting one{1, "x"};
  ASSERT_THAT(db_->Insert(one), IsOk());
  Setting numbered{0, "y"};
  ASSERT_THAT(db_->Insert(numbered), IsOk());
  EXPECT_EQ(numbered.ID, 2u);
  Setting dup{1, "z"};
  base::Status st = db_->Insert(dup);
  EXPECT_TRUE(st.Is(base::ErrorKind::kDatabase));
  EXPECT_NE(st.message().find("UNIQUE constraint failed"), std::string::npos) << st.message();
}

TEST_F(OrmTest, NotFoundIsDistinctAndSurvivesWrap) {
  auto got = db_->FindByKey<Widget>(99);
  ASSERT_THAT(got, Not(IsOk()));
  EXPECT_TRUE(got.status().IsNotFound());
  EXPECT_EQ(got.status().message(), "record not found");
  base::Status wrapped = got.status().Wrap("load widget failed");
  EXPECT_TRUE(wrapped.IsNotFound());
  EXPECT_EQ(wrapped.message(), "load widget failed: record not found");

  auto first = db_->First<Widget>("name = ?", {"nobody"});
  EXPECT_TRUE(first.status().IsNotFound());
  auto text = db_->QueryText("SELECT name FROM widgets WHERE id = ?", {int64_t{5}});
  EXPECT_TRUE(text.status().IsNotFound());
  // Finding no rows in a list is not an error.
  auto none = db_->Find<Widget>("name = ?", {"nobody"});
  ASSERT_THAT(none, IsOk());
  EXPECT_TRUE(none->empty());
  // Other failures are database errors with SQLite's text.
  auto bad = db_->Find<Widget>("no_such_column = ?", {int64_t{1}});
  EXPECT_TRUE(bad.status().Is(base::ErrorKind::kDatabase));
  EXPECT_NE(bad.status().message().find("no such column"), std::string::npos);
}

TEST_F(OrmTest, FailedAndNotFoundStatementsAreLogged) {
  std::string out = base::testing::CaptureFd(STDOUT_FILENO, [&] {
    (void)db_->FindByKey<Widget>(12345);
    (void)db_->Exec("INSERT INTO nowhere VALUES (?)", {"v"});
    (void)db_->Find<Widget>();  // succeeds quickly: not logged
  });
  std::vector<std::string> lines = base::testing::SplitLines(out);
  ASSERT_EQ(lines.size(), 2u) << out;
  EXPECT_NE(lines[0].find("orm_test.cc:"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(" record not found ["), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("[rows:0] SELECT * FROM `widgets` WHERE `id` = 12345"), std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("no such table: nowhere"), std::string::npos) << lines[1];
  EXPECT_NE(lines[1].find("INSERT INTO nowhere VALUES (\"v\")"), std::string::npos) << lines[1];
}

TEST_F(OrmTest, ReadsBooleansTimesAndNullsAsStored) {
  ASSERT_THAT(db_->Exec("INSERT INTO widgets (id, name, enabled, active, size, meta, created_at) "
                        "VALUES (1, NULL, 'true', NULL, NULL, '', ?)",
                        {"2024-05-01 10:20:30.123+02:00"}),
              IsOk());
  ASSERT_THAT(db_->Exec("INSERT INTO widgets (id, name, enabled, active, meta) "
                        "VALUES (2, 'b', 'false', 1, '')"),
              IsOk());
  auto rows = db_->Find<Widget>("", {}, "id");
  ASSERT_THAT(rows, IsOk());
  ASSERT_EQ(rows->size(), 2u);
  const Widget& a = (*rows)[0];
  EXPECT_EQ(a.Name, "");
  EXPECT_TRUE(a.Enabled);
  EXPECT_FALSE(a.Active.has_value());
  EXPECT_EQ(a.Size, 0);
  EXPECT_EQ(a.CreatedAt.unix_seconds, 1714551630);
  EXPECT_EQ(a.CreatedAt.nanos, 123000000);
  EXPECT_TRUE(a.UpdatedAt.IsZero());
  const Widget& b = (*rows)[1];
  EXPECT_FALSE(b.Enabled);
  EXPECT_EQ(b.Active, std::optional<bool>(true));
}

TEST_F(OrmTest, QueriesCountOrderAndDelete) {
  for (const char* name : {"c", "a", "b"}) MustInsert(name);
  auto sorted = db_->Find<Widget>("", {}, "name DESC");
  ASSERT_THAT(sorted, IsOk());
  ASSERT_EQ(sorted->size(), 3u);
  EXPECT_EQ((*sorted)[0].Name, "c");
  EXPECT_EQ((*sorted)[2].Name, "a");
  auto first = db_->First<Widget>("name <> ?", {"c"});
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->Name, "a");  // by key when no order is given
  EXPECT_EQ(*db_->Count<Widget>(), 3);
  EXPECT_EQ(*db_->Count<Widget>("name IN (?, ?)", {"a", "b"}), 2);
  EXPECT_EQ(*db_->Delete<Widget>("name = ?", {"a"}), 1);
  EXPECT_EQ(*db_->Delete<Widget>("name = ?", {"a"}), 0);
  EXPECT_EQ(*db_->DeleteByKey<Widget>(first->ID), 0);
  EXPECT_TRUE(db_->Delete<Widget>("", {}).status().Is(base::ErrorKind::kInvalid));
  EXPECT_EQ(*db_->Exec("UPDATE widgets SET size = ? WHERE name <> ?", {int64_t{3}, "zzz"}), 2);
  EXPECT_EQ(*db_->QueryInt64("SELECT sum(size) FROM widgets"), 6);
}

TEST_F(OrmTest, ValuesAreBoundNotInterpolated) {
  const std::string hostile = "x'); DROP TABLE widgets; --";
  Widget w = MustInsert(hostile);
  auto got = db_->First<Widget>("name = ?", {hostile});
  ASSERT_THAT(got, IsOk());
  EXPECT_EQ(got->ID, w.ID);
  EXPECT_EQ(*db_->Count<Widget>(), 1);
}

TEST_F(OrmTest, UpdateAndSaveSetUpdatedAt) {
  Widget w = MustInsert("a");
  const base::Time old = base::Time{w.UpdatedAt.unix_seconds - 100, 0, 0};
  ASSERT_EQ(*db_->Update<Widget>(w.ID, {{"updated_at", old}}), 1);
  EXPECT_EQ(db_->FindByKey<Widget>(w.ID)->UpdatedAt, old);

  ASSERT_EQ(*db_->Update<Widget>(w.ID, {{"size", int64_t{5}}, {"enabled", true}}), 1);
  Widget got = *db_->FindByKey<Widget>(w.ID);
  EXPECT_EQ(got.Size, 5);
  EXPECT_TRUE(got.Enabled);
  EXPECT_GT(got.UpdatedAt.unix_seconds, old.unix_seconds);
  EXPECT_EQ(got.CreatedAt, w.CreatedAt);
  EXPECT_EQ(*db_->Update<Widget>(999, {{"size", int64_t{1}}}), 0);
  EXPECT_TRUE(
      db_->Update<Widget>(w.ID, {{"nope", int64_t{1}}}).status().Is(base::ErrorKind::kInvalid));

  ASSERT_THAT(db_->Update<Widget>(w.ID, {{"updated_at", old}}), IsOk());
  got.Size = 0;  // updates write values as they are: no default
  got.Name = "renamed";
  ASSERT_THAT(db_->Save(got), IsOk());
  Widget saved = *db_->FindByKey<Widget>(w.ID);
  EXPECT_EQ(saved.Name, "renamed");
  EXPECT_EQ(saved.Size, 0);
  EXPECT_EQ(saved.UpdatedAt, got.UpdatedAt);
  EXPECT_GT(saved.UpdatedAt.unix_seconds, old.unix_seconds);

  // Saving a key without a row inserts it under that key.
  Widget fresh;
  fresh.ID = 77;
  fresh.Name = "fresh";
  ASSERT_THAT(db_->Save(fresh), IsOk());
  EXPECT_EQ(db_->FindByKey<Widget>(77)->Name, "fresh");
  EXPECT_EQ(db_->FindByKey<Widget>(77)->Size, -1);
}

TEST_F(OrmTest, TransactionCommitsOnOkAndRollsBackOnErrorOrException) {
  base::Status st = db_->Transaction([](Tx& tx) -> base::Status {
    Widget w;
    w.Name = "kept";
    return tx.Insert(w);
  });
  ASSERT_THAT(st, IsOk()) << st.message();

  st = db_->Transaction([](Tx& tx) -> base::Status {
    Widget w;
    w.Name = "dropped";
    RETURN_IF_ERROR(tx.Insert(w));
    EXPECT_EQ(*tx.Count<Widget>(), 2);
    return base::ConflictError("changed my mind");
  });
  EXPECT_TRUE(st.Is(base::ErrorKind::kConflict));
  EXPECT_EQ(st.message(), "changed my mind");

  EXPECT_THROW((void)db_->Transaction([](Tx& tx) -> base::Status {
    Widget w;
    w.Name = "thrown";
    (void)tx.Insert(w);
    throw std::runtime_error("boom");
  }),
               std::runtime_error);

  {
    auto tx = db_->Begin();
    ASSERT_THAT(tx, IsOk());
    Widget w;
    w.Name = "abandoned";
    ASSERT_THAT(tx->Insert(w), IsOk());
  }  // destroyed without commit: rolled back

  auto names = db_->Find<Widget>();
  ASSERT_THAT(names, IsOk());
  ASSERT_EQ(names->size(), 1u);
  EXPECT_EQ((*names)[0].Name, "kept");

  auto tx = db_->Begin();
  ASSERT_THAT(tx, IsOk());
  Widget w;
  w.Name = "explicit";
  ASSERT_THAT(tx->Insert(w), IsOk());
  ASSERT_THAT(tx->Commit(), IsOk());
  EXPECT_FALSE(tx->active());
  EXPECT_TRUE(tx->Count<Widget>().status().Is(base::ErrorKind::kDatabase));
  EXPECT_EQ(*db_->Count<Widget>(), 2);
}

TEST_F(OrmTest, TransactionOwnsItsConnection) {
  auto tx = db_->Begin();
  ASSERT_THAT(tx, IsOk());
  Widget w;
  w.Name = "pending";
  ASSERT_THAT(tx->Insert(w), IsOk());
  // Another caller's statements run on other connections: they do not see
  // the uncommitted row and cannot end the transaction.
  EXPECT_EQ(*db_->Count<Widget>(), 0);
  EXPECT_EQ(*tx->Count<Widget>(), 1);
  ASSERT_THAT(tx->Rollback(), IsOk());
  EXPECT_EQ(*db_->Count<Widget>(), 0);
}

TEST_F(OrmTest, TwoWritersOnOneFileBothSucceed) {
  // A second handle on the same file stands for another request's handle.
  auto other = DB::Open(path_);
  ASSERT_THAT(other, IsOk());
  std::mutex mu;
  std::condition_variable cv;
  bool first_holds_lock = false;
  bool second_started = false;

  std::thread first([&] {
    base::Status st = db_->Transaction([&](Tx& tx) -> base::Status {
      Widget w;
      w.Name = "first";
      RETURN_IF_ERROR(tx.Insert(w));
      std::unique_lock<std::mutex> lock(mu);
      first_holds_lock = true;
      cv.notify_all();
      cv.wait(lock, [&] { return second_started; });
      return base::Status::Ok();
    });
    EXPECT_THAT(st, IsOk()) << st.message();
  });
  std::thread second([&] {
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return first_holds_lock; });
      second_started = true;
      cv.notify_all();
    }
    // Starts while the first writer may still hold its write lock: BEGIN
    // IMMEDIATE waits on the busy time-out instead of failing.
    base::Status st = (*other)->Transaction([&](Tx& tx) -> base::Status {
      Widget w;
      w.Name = "second";
      return tx.Insert(w);
    });
    EXPECT_THAT(st, IsOk()) << st.message();
  });
  first.join();
  second.join();
  EXPECT_EQ(*db_->Count<Widget>(), 2);
}

TEST_F(OrmTest, DeferredTransactionTakesTheWriteLockOnlyWhenItWrites) {
  MustInsert("kept");
  // Another handle holds the write lock throughout.
  auto other = DB::Open(path_);
  ASSERT_THAT(other, IsOk());
  auto writer = (*other)->Begin();
  ASSERT_THAT(writer, IsOk()) << writer.status().message();

  // Reading needs no write lock: it neither waits nor fails.
  int64_t seen = -1;
  base::Status read = db_->DeferredTransaction([&](Tx& tx) -> base::Status {
    ASSIGN_OR_RETURN(seen, tx.Count<Widget>());
    return base::Status::Ok();
  });
  EXPECT_THAT(read, IsOk()) << read.message();
  EXPECT_EQ(seen, 1);

  // A write meets the other writer's lock and fails at once as a database
  // error; nothing of the transaction stays.
  base::Status wrote = db_->DeferredTransaction([&](Tx& tx) -> base::Status {
    RETURN_IF_ERROR(tx.Count<Widget>().status());
    Widget w;
    w.Name = "refused";
    return tx.Insert(w);
  });
  EXPECT_TRUE(wrote.Is(base::ErrorKind::kDatabase)) << wrote.message();
  ASSERT_THAT(writer->Rollback(), IsOk());

  // Without another writer the write commits.
  wrote = db_->DeferredTransaction([&](Tx& tx) -> base::Status {
    Widget w;
    w.Name = "written";
    return tx.Insert(w);
  });
  EXPECT_THAT(wrote, IsOk()) << wrote.message();
  EXPECT_EQ(*db_->Count<Widget>(), 2);
}

TEST_F(OrmTest, ManyThreadsReadAndWriteConcurrently) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        Widget w;
        w.Name = "w" + std::to_string(t) + "_" + std::to_string(i);
        base::Status st =
            (i % 2 == 0) ? db_->Insert(w) : db_->Transaction([&](Tx& tx) { return tx.Insert(w); });
        if (!st.ok() || !db_->Count<Widget>().ok()) failures++;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(*db_->Count<Widget>(), kThreads * kPerThread);
}

int VariableLimitOf(const std::string& path) {
  sqlite3* h = nullptr;
  EXPECT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
  int limit = sqlite3_limit(h, SQLITE_LIMIT_VARIABLE_NUMBER, -1);
  sqlite3_close(h);
  return limit;
}

TEST_F(OrmTest, BatchInsertAboveVariableLimitWritesKeysBack) {
  const size_t per_statement = VariableLimitOf(path_) / SchemaOf<Widget>().columns.size();
  const size_t n = per_statement * 2 + 7;
  std::vector<Widget> batch(n);
  for (size_t i = 0; i < n; ++i) batch[i].Name = "n" + std::to_string(i);
  batch[5].ID = 1000000;  // an explicit key in the middle is kept
  ASSERT_THAT(db_->InsertBatch(batch), IsOk());
  EXPECT_EQ(*db_->Count<Widget>(), static_cast<int64_t>(n));
  auto stored = db_->Find<Widget>();
  ASSERT_THAT(stored, IsOk());
  std::map<uint64_t, std::string> name_by_key;
  for (const Widget& w : *stored) name_by_key[w.ID] = w.Name;
  for (size_t i = 0; i < n; ++i) {
    ASSERT_NE(batch[i].ID, 0u);
    EXPECT_EQ(batch[i].Size, -1);
    EXPECT_EQ(name_by_key[batch[i].ID], batch[i].Name) << i;
  }
  EXPECT_EQ(batch[5].ID, 1000000u);
}

TEST_F(OrmTest, BatchInsertIsAllOrNothing) {
  MustInsert("taken");
  std::vector<Widget> batch(3);
  batch[0].Name = "x";
  batch[1].Name = "y";
  batch[2].Name = "taken";  // violates the unique index
  EXPECT_TRUE(db_->InsertBatch(batch).Is(base::ErrorKind::kDatabase));
  EXPECT_EQ(*db_->Count<Widget>(), 1);

  // Inside a transaction the batch is undone alone, the transaction goes on.
  base::Status st = db_->Transaction([&](Tx& tx) -> base::Status {
    EXPECT_THAT(tx.InsertBatch(batch), Not(IsOk()));
    Widget w;
    w.Name = "after";
    return tx.Insert(w);
  });
  ASSERT_THAT(st, IsOk()) << st.message();
  EXPECT_EQ(*db_->Count<Widget>(), 2);
}

TEST_F(OrmTest, MigrationAddsMissingColumnsWithDefaultsAndIndexes) {
  const std::string path = dir_ + "/old.db";
  {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h,
                           "CREATE TABLE `widgets` (`id` integer PRIMARY KEY AUTOINCREMENT,"
                           "`name` text);"
                           "INSERT INTO widgets (name) VALUES ('old1'), ('old2');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);
  }
  auto db = DB::Open(path);
  ASSERT_THAT(db, IsOk());
  base::Status st = (*db)->AutoMigrate<Widget>();
  ASSERT_THAT(st, IsOk()) << st.message();
  ASSERT_THAT((*db)->AutoMigrate<Widget>(), IsOk());  // a second run changes nothing

  auto rows = (*db)->Find<Widget>("", {}, "id");
  ASSERT_THAT(rows, IsOk());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].Name, "old1");
  EXPECT_FALSE((*rows)[0].Enabled);
  EXPECT_EQ((*rows)[0].Size, -1);
  EXPECT_EQ((*rows)[1].Meta, "{}");
  EXPECT_EQ(*(*db)->QueryInt64("SELECT count(*) FROM pragma_table_info('widgets')"), 8);
  EXPECT_EQ(*(*db)->QueryInt64(
                "SELECT count(*) FROM sqlite_master WHERE type = 'index' AND name IN (?, ?)",
                {"idx_widgets_id", "idx_widgets_name"}),
            2);
  EXPECT_EQ(*(*db)->QueryInt64("SELECT \"unique\" FROM pragma_index_list('widgets') WHERE "
                               "name = 'idx_widgets_name'"),
            1);
  Widget w;
  w.Name = "new";
  ASSERT_THAT((*db)->Insert(w), IsOk());
  EXPECT_EQ(w.ID, 3u);
}

TEST_F(OrmTest, MigratingAnUpToDateFileDoesNotWaitForAWriter) {
  auto tx = db_->Begin();  // holds the write lock of the file
  ASSERT_THAT(tx, IsOk());
  auto other = DB::Open(path_);
  ASSERT_THAT(other, IsOk());
  base::Status st = (*other)->AutoMigrate<Widget>();
  EXPECT_THAT(st, IsOk()) << st.message();
  EXPECT_EQ(*(*other)->Count<Widget>(), 0);
}

TEST_F(OrmTest, ClosedHandleRefusesWork) {
  db_->Close();
  auto count = db_->Count<Widget>();
  EXPECT_TRUE(count.status().Is(base::ErrorKind::kDatabase));
  EXPECT_EQ(count.status().message(), "database is closed");
  EXPECT_THAT(db_->Begin(), Not(IsOk()));
}

TEST_F(OrmTest, KeptStatementsStayCorrectAcrossSchemaChangesAndManyTexts) {
  MustInsert("a");
  MustInsert("b");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(*db_->Count<Widget>(), 2);

  // Another connection changes the schema under the kept statements.
  auto other = DB::Open(path_);
  ASSERT_THAT(other, IsOk());
  ASSERT_THAT((*other)->Exec("ALTER TABLE widgets ADD COLUMN extra TEXT DEFAULT 'x'"), IsOk());
  other->reset();
  EXPECT_EQ(*db_->Count<Widget>(), 2);
  EXPECT_EQ(*db_->QueryText("SELECT extra FROM widgets WHERE name = ?", {std::string("a")}), "x");

  // More distinct texts than a connection keeps, each still answering its own.
  for (int i = 0; i < 200; ++i) {
    auto got = db_->QueryInt64("SELECT " + std::to_string(i) + " + count(*) FROM widgets");
    ASSERT_THAT(got, IsOk()) << got.status().message();
    EXPECT_EQ(*got, i + 2);
  }
  // A text of two statements is still refused, and refused again.
  for (int i = 0; i < 2; ++i) {
    base::Status st = db_->Exec("SELECT 1; SELECT 2").status();
    EXPECT_TRUE(st.Is(base::ErrorKind::kInvalid)) << st.message();
  }
  // A failed run leaves its statement ready for the next one.
  EXPECT_THAT(
      db_->Exec("INSERT INTO widgets (id, name) VALUES (?, ?)", {int64_t{1}, std::string("dup")}),
      Not(IsOk()));
  EXPECT_THAT(
      db_->Exec("INSERT INTO widgets (id, name) VALUES (?, ?)", {int64_t{100}, std::string("c")}),
      IsOk());
  EXPECT_EQ(*db_->Count<Widget>(), 3);
}

}  // namespace
}  // namespace orm
