/*
 * Checks the schema derived from the Widget and Setting test records and the exact DDL text built
 * from it. A change in field order, type mapping or clause order shows up as a string mismatch.
 */
#include "orm/schema.h"

#include <gtest/gtest.h>

#include "orm/orm_test_record.h"

namespace orm {
namespace {

using testing::Setting;
using testing::Widget;

TEST(SchemaTest, DescribesTheRecord) {
  const TableSchema& s = SchemaOf<Widget>();
  EXPECT_EQ(s.table, "widgets");
  // ASSERT rather than EXPECT, since the loop below indexes types[] by column position and must
  // not run past its eight entries.
  ASSERT_EQ(s.columns.size(), 8u);
  EXPECT_EQ(s.primary_key, 0);
  // The datetime fields CreatedAt and UpdatedAt sit at positions 6 and 7.
  EXPECT_EQ(s.created_at, 6);
  EXPECT_EQ(s.updated_at, 7);
  EXPECT_EQ(s.IndexOf("meta"), 5);
  EXPECT_EQ(s.IndexOf("nope"), -1);
  const char* types[] = {"integer", "text", "numeric",  "numeric",
                         "integer", "text", "datetime", "datetime"};
  for (size_t i = 0; i < s.columns.size(); ++i) EXPECT_EQ(s.columns[i].sql_type, types[i]) << i;
}

TEST(SchemaTest, CreateTableWithAutoIncrementKey) {
  // id carries the inline AUTOINCREMENT key, so no table-level PRIMARY KEY follows. CREATE TABLE
  // never adds zero defaults, so enabled's DEFAULT false and meta's '{}' are their declared
  // defaults.
  EXPECT_EQ(CreateTableSQL(SchemaOf<Widget>()),
            "CREATE TABLE `widgets` (`id` integer PRIMARY KEY AUTOINCREMENT,`name` text,"
            "`enabled` numeric NOT NULL DEFAULT false,`active` numeric,`size` integer DEFAULT -1,"
            "`meta` text NOT NULL DEFAULT '{}',`created_at` datetime,`updated_at` datetime)");
}

TEST(SchemaTest, CreateTableWithTableLevelKey) {
  EXPECT_EQ(CreateTableSQL(SchemaOf<Setting>()),
            "CREATE TABLE `settings` (`id` integer,`value` text NOT NULL,PRIMARY KEY (`id`))");
}

TEST(SchemaTest, AddColumnAndIndexStatements) {
  const TableSchema& w = SchemaOf<Widget>();
  EXPECT_EQ(AddColumnSQL(w, w.columns[4]),
            "ALTER TABLE `widgets` ADD COLUMN `size` integer DEFAULT -1");
  // NOT NULL without a declared default: the type's zero value makes it addable.
  const TableSchema& s = SchemaOf<Setting>();
  EXPECT_EQ(AddColumnSQL(s, s.columns[1]),
            "ALTER TABLE `settings` ADD COLUMN `value` text NOT NULL DEFAULT ''");
  // Column 0 gets a plain index and column 1 a unique one, following each column's unique_index
  // flag.
  EXPECT_EQ(CreateIndexSQL(w, w.columns[0]), "CREATE INDEX `idx_widgets_id` ON `widgets`(`id`)");
  EXPECT_EQ(CreateIndexSQL(w, w.columns[1]),
            "CREATE UNIQUE INDEX `idx_widgets_name` ON `widgets`(`name`)");
}

TEST(SchemaTest, QuoteIdentDoublesBackticks) { EXPECT_EQ(QuoteIdent("a`b"), "`a``b`"); }

}  // namespace
}  // namespace orm
