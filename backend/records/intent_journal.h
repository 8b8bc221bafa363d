// The intent journal (records/operation_intent.h) as an object: the main
// database's table of operations in flight, made once the main database is
// open and handed to the operations that journal. An operation handed no
// journal, or one over no database, records nothing.
#pragma once

#include <memory>
#include <utility>

#include "orm/db.h"

namespace records {

class IntentJournal {
 public:
  // Journals into `main_db`, whose "operation_intents" table is migrated
  // (startup::RecoverOperationIntents); null: records nothing.
  explicit IntentJournal(std::shared_ptr<orm::DB> main_db) : db_(std::move(main_db)) {}

  // The main database the rows are written to; may be null.
  const std::shared_ptr<orm::DB>& db() const { return db_; }

 private:
  std::shared_ptr<orm::DB> db_;
};

}  // namespace records
