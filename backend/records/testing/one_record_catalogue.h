// A test fixture: a repository database of its own in a temporary tree,
// migrated, holding `record_` once a test's SetUp has given it its columns
// and called InsertRecord().
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "fs/testing/temp_tree.h"
#include "models/repoiso.h"
#include "orm/db.h"

namespace records::testing {

class OneRecordCatalogue : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = orm::DB::Open(tree_ / "repo.db");
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = *db;
    ASSERT_TRUE(db_->AutoMigrate<models::RepoISO>().ok());
  }

  void InsertRecord() { ASSERT_TRUE(db_->Insert(record_).ok()); }

  // The record's row as stored now.
  models::RepoISO Stored() const { return db_->FindByKey<models::RepoISO>(record_.ID).value(); }

  fs::testing::TempTree tree_;
  std::shared_ptr<orm::DB> db_;
  models::RepoISO record_;
};

}  // namespace records::testing
