// A test fixture: a repository database of its own in a temporary tree,
// migrated, holding `record_` once a test's SetUp has given it its columns
// and called InsertRecord().
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "base/testing/status_matchers.h"
#include "fs/testing/temp_tree.h"
#include "models/repoiso.h"
#include "orm/db.h"

namespace records::testing {

class OneRecordCatalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = orm::DB::Open(tree_ / "repo.db");
    ASSERT_THAT(db, ::base::testing::IsOk()) << db.status().message();
    db_ = *db;
    ASSERT_THAT(db_->AutoMigrate<models::RepoISO>(), ::base::testing::IsOk());
  }

  void InsertRecord() { ASSERT_THAT(db_->Insert(record_), ::base::testing::IsOk()); }

  // The record's row as stored now.
  models::RepoISO Stored() const { return db_->FindByKey<models::RepoISO>(record_.ID).value(); }

  fs::testing::TempTree tree_;
  std::shared_ptr<orm::DB> db_;
  models::RepoISO record_;
};

}  // namespace records::testing
