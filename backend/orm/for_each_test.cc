/*
 * Checks that ForEach and ForEachRow read exactly what Find and Query read, using the WidgetDBTest
 * fixture's `db_` and `dir_`. The tests cover loosely typed stored values, reuse of one record
 * across rows, tables missing columns, callback errors, failing statements and their log lines, a
 * closed DB, and reads inside a transaction.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/testing/fd_capture.h"
#include "base/testing/status_matchers.h"
#include "orm/db.h"
#include "orm/orm_test_record.h"

namespace orm {
namespace {

using base::testing::IsOk;
using testing::Widget;

class ForEachTest : public testing::WidgetDBTest {
 protected:
  // Every row as ForEach hands it over, copied.
  std::vector<Widget> Collect(std::string_view where, const Args& args, std::string_view order) {
    std::vector<Widget> seen;
    base::Status st = db_->ForEach<Widget>(where, args, order, [&](const Widget& w) {
      seen.push_back(w);
      return base::Status::Ok();
    });
    EXPECT_THAT(st, IsOk()) << st.message();
    return seen;
  }

  static void ExpectSame(const Widget& got, const Widget& want) {
    EXPECT_EQ(got.ID, want.ID);
    EXPECT_EQ(got.Name, want.Name);
    EXPECT_EQ(got.Enabled, want.Enabled);
    EXPECT_EQ(got.Active, want.Active);
    EXPECT_EQ(got.Size, want.Size);
    EXPECT_EQ(got.Meta, want.Meta);
    EXPECT_EQ(got.CreatedAt, want.CreatedAt);
    EXPECT_EQ(got.UpdatedAt, want.UpdatedAt);
  }
};

// Row for row, ForEach gives the records Find gives, whatever the stored
// values look like; a record reused from a longer row keeps nothing of it.
TEST_F(ForEachTest, ReadsTheRecordsFindReads) {
  // Each column holds mixed storage classes (NULL, text in numeric columns, a blob, the largest
  // int64), and row 1's long name would show through if a reused record kept old values.
  const char* rows[] = {
      "(1, 'a long name that a later row must not inherit', 1, 1, 42, 'm', "
      "'2024-05-01 10:20:30.123+02:00', '2024-05-02 00:00:00+00:00')",
      "(2, NULL, 0, NULL, NULL, '', NULL, NULL)",
      "(3, 7, 'true', 'false', '12', x'00ff41', 'not a time', '')",
      "(4, 2.5, 'T', 0, 3.9, 12.25, NULL, NULL)",
      "(5, '中文 <b>', '0', 'yes', '-8', '\"q\"', NULL, NULL)",
      "(6, '', 2, '1', 9223372036854775807, 'x', NULL, NULL)",
  };
  for (const char* row : rows) {
    ASSERT_THAT(db_->Exec(std::string("INSERT INTO widgets (id, name, enabled, active, size, "
                                      "meta, created_at, updated_at) VALUES ") +
                          row),
                IsOk())
        << row;
  }
  struct Case {
    std::string where;
    Args args;
    std::string order;
  };
  // The cases cover both sort directions, a LIMIT after the order, an IN list, and a filter that
  // matches nothing, where both reads should give an empty list.
  const Case cases[] = {
      {"", {}, "id"},
      {"", {}, "id DESC"},
      {"id > ?", {int64_t{2}}, "id DESC LIMIT 3"},
      {"id IN (?, ?)", {int64_t{2}, int64_t{1}}, "id DESC"},  // the long row before the empty one
      {"id > ?", {int64_t{99}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.where + " / " + c.order);
    auto want = db_->Find<Widget>(c.where, c.args, c.order);
    ASSERT_THAT(want, IsOk()) << want.status().message();
    const std::vector<Widget> got = Collect(c.where, c.args, c.order);
    // Sizes are compared first so the index loop stays within both lists.
    ASSERT_EQ(got.size(), want->size());
    for (size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      ExpectSame(got[i], (*want)[i]);
    }
  }
}

// Fields the table lacks keep the value a fresh record has, as with Find.
TEST_F(ForEachTest, FieldsWithoutAColumnKeepTheirFreshValue) {
  // The table is built with raw sqlite3 and has only `id` and `name`, so the other Widget fields
  // have no column to read from.
  const std::string path = dir_ + "/old.db";
  {
    sqlite3* h = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &h), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h,
                           "CREATE TABLE widgets (id integer PRIMARY KEY, name text);"
                           "INSERT INTO widgets VALUES (1, 'one'), (2, 'two');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(h);
  }
  auto old = DB::Open(path);
  ASSERT_THAT(old, IsOk());
  std::vector<Widget> seen;
  ASSERT_TRUE((*old)
                  ->ForEach<Widget>("", {}, "id",
                                    [&](const Widget& w) {
                                      seen.push_back(w);
                                      return base::Status::Ok();
                                    })
                  .ok());
  auto want = (*old)->Find<Widget>("", {}, "id");
  ASSERT_THAT(want, IsOk());
  ASSERT_EQ(seen.size(), 2u);
  for (size_t i = 0; i < seen.size(); ++i) ExpectSame(seen[i], (*want)[i]);
  EXPECT_EQ(seen[1].Name, "two");
  // Size has no column in this table, so it stays 0, the value of a fresh Widget.
  EXPECT_EQ(seen[1].Size, 0);
}

TEST_F(ForEachTest, CallbackErrorStopsTheReadAndIsReturnedAsItIs) {
  for (int i = 0; i < 5; ++i) {
    Widget w;
    w.Name = "w" + std::to_string(i);
    ASSERT_THAT(db_->Insert(w), IsOk());
  }
  int calls = 0;
  base::Status st;
  // The statement log goes to stdout, so capturing it shows whether a line was written.
  const std::string out = base::testing::CaptureFd(STDOUT_FILENO, [&] {
    st = db_->ForEach<Widget>("", {}, "id", [&](const Widget&) {
      // Fails on the second row, so the remaining rows are never read and `calls` stays at 2.
      return ++calls == 2 ? base::InvalidError("enough") : base::Status::Ok();
    });
  });
  EXPECT_TRUE(st.Is(base::ErrorKind::kInvalid));
  EXPECT_EQ(st.message(), "enough");
  EXPECT_EQ(calls, 2);
  // The statement itself did not fail: no statement-log line.
  EXPECT_EQ(out, "");
  // The connection went back to the pool in a usable state.
  EXPECT_EQ(*db_->Count<Widget>(), 5);
}

TEST_F(ForEachTest, StatementFailuresAreDatabaseErrorsAndLogged) {
  int calls = 0;
  auto count = [&](const Widget&) {
    ++calls;
    return base::Status::Ok();
  };
  base::Status st;
  const std::string out = base::testing::CaptureFd(STDOUT_FILENO, [&] {
    // The unknown column makes SQLite fail; the log line names this test file and shows the SQL
    // with the bound 1 written in.
    st = db_->ForEach<Widget>("no_such_column = ?", {int64_t{1}}, "", count);
  });
  EXPECT_TRUE(st.Is(base::ErrorKind::kDatabase));
  EXPECT_NE(st.message().find("no such column"), std::string::npos) << st.message();
  EXPECT_NE(out.find("for_each_test.cc:"), std::string::npos) << out;
  EXPECT_NE(out.find("WHERE no_such_column = 1"), std::string::npos) << out;

  // One placeholder with no argument is rejected as kInvalid before any row is read.
  EXPECT_TRUE(db_->ForEach<Widget>("id = ?", {}, "", count).Is(base::ErrorKind::kInvalid));
  db_->Close();
  st = db_->ForEach<Widget>("", {}, "", count);
  EXPECT_EQ(st.message(), "database is closed");
  // Zero calls shows that `fn` ran in none of the three failures.
  EXPECT_EQ(calls, 0);
}

// The row view shows what Query collects, column for column.
TEST_F(ForEachTest, RowViewShowsWhatQueryCollects) {
  ASSERT_THAT(db_->Exec("INSERT INTO widgets (id, name, size, meta) "
                        "VALUES (1, 'n', 5, x'0001'), (2, NULL, 2.5, '')"),
              IsOk());
  // The computed `twice` column checks that columns outside the table's schema also reach the
  // view.
  const std::string sql = "SELECT id, name, size, meta, id * 2 AS twice FROM widgets WHERE id >= ?";
  auto want = db_->Query(sql, {int64_t{1}});
  ASSERT_THAT(want, IsOk());
  std::vector<std::vector<Value>> got;
  std::vector<std::string> names;
  std::vector<std::vector<ColumnKind>> kinds;
  base::Status st = db_->ForEachRow(sql, {int64_t{1}}, [&](const RowView& row) {
    names = ColumnNames(row);
    std::vector<Value> values;
    std::vector<ColumnKind> row_kinds;
    for (int i = 0; i < row.size(); ++i) {
      values.push_back(row.Get(i));
      row_kinds.push_back(row.kind(i));
    }
    got.push_back(values);
    kinds.push_back(row_kinds);
    return base::Status::Ok();
  });
  ASSERT_THAT(st, IsOk()) << st.message();
  EXPECT_EQ(names, want->columns);
  EXPECT_EQ(got, want->rows);
  ASSERT_EQ(kinds.size(), 2u);
  EXPECT_EQ(kinds[0],
            (std::vector<ColumnKind>{ColumnKind::kInteger, ColumnKind::kText, ColumnKind::kInteger,
                                     ColumnKind::kBlob, ColumnKind::kInteger}));
  // Row 2 holds NULL and 2.5, so the kinds come from each stored value rather than the column's
  // declared type.
  EXPECT_EQ(kinds[1][1], ColumnKind::kNull);
  EXPECT_EQ(kinds[1][2], ColumnKind::kFloat);
  // The blob keeps its embedded zero byte and its full length of 2.
  EXPECT_EQ(std::get<std::string>(got[0][3]), std::string("\0\1", 2));
}

// Inside a transaction the read sees the transaction's own writes.
TEST_F(ForEachTest, RunsInsideATransaction) {
  auto tx = db_->Begin();
  ASSERT_THAT(tx, IsOk());
  Widget w;
  w.Name = "uncommitted";
  // The insert goes through the Tx, so only the transaction's own read can see it.
  ASSERT_THAT(tx->Insert(w), IsOk());
  std::vector<std::string> names;
  ASSERT_THAT(tx->ForEach<Widget>("", {}, "",
                                  [&](const Widget& seen) {
                                    names.push_back(seen.Name);
                                    return base::Status::Ok();
                                  }),
              IsOk());
  EXPECT_EQ(names, std::vector<std::string>{"uncommitted"});
  ASSERT_THAT(tx->Rollback(), IsOk());
  // A count of 0 through the DB after rollback shows the row was never committed.
  EXPECT_EQ(*db_->Count<Widget>(), 0);
}

}  // namespace
}  // namespace orm
