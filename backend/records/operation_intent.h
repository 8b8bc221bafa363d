// The journal of operations that span the file system and a database: before
// the first step that a kill could leave half done (a record committed for a
// file not copied yet, a file renamed before its row names it), an operation
// commits an intent row to the main database saying what it is about to do,
// and it removes the row once its outcome is settled, in success or after its
// own undo. A row still there at start-up belongs to an operation the process
// did not live to finish; startup/intent_recovery.h then finishes or undoes
// it by what it finds on disk and in the catalogues.
//
// The journal lives in the main database: it is the service's own file (not
// on a user's disk), it knows both repositories of a transfer by their
// registry ids, and one table there is one place for start-up to read. The
// journal is an object (records/intent_journal.h) handed to each recording;
// an operation handed none records nothing.
//
// Cost: one insert and one delete per operation, never per byte; a merge
// records its records a batch at a time (transfer/merge_flow.cc), one commit
// per batch.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/record.h"
#include "base/time.h"
#include "models/repoiso.h"
#include "orm/db.h"
#include "records/intent_journal.h"

namespace records {

// The operations journalled (OperationIntent::Kind).
inline constexpr char kIntentMove[] = "move";          // single move between repositories
inline constexpr char kIntentMerge[] = "merge";        // one record of a merge
inline constexpr char kIntentRelocate[] = "relocate";  // a record's file renamed in its root
inline constexpr char kIntentAdd[] = "add";            // a copy placed into a repository
inline constexpr char kIntentDelete[] = "delete";      // a record's file removed, then its row

// One journalled operation (table "operation_intents" of the main database).
struct OperationIntent {
  uint64_t ID = 0;
  std::string Kind;
  uint64_t RepoID = 0;        // the repository; the source of a move or merge
  uint64_t TargetRepoID = 0;  // the target of a move or merge
  uint64_t RecordID = 0;      // the record moved (the source record of a transfer)
  std::string RecordUUID;     // its uuid: a transfer's target record carries it too
  // A transfer's own random token, stored with the target record it writes
  // (RepoISO::IntentToken): the one thing that tells that record from any
  // other under the same path. Empty in rows of older versions.
  std::string Token;
  std::string Path;        // the record's path as stored before the operation
  std::string TargetPath;  // relocation and add: the wished path, relative to the root
  std::string SourcePath;  // add: the absolute source file copied
  // The file as found before the operation (lstat): a rename keeps the
  // inode, so the file is recognised under whatever free name it took.
  int64_t FileDev = 0;
  int64_t FileIno = 0;
  int64_t FileSize = 0;
  // Columns a relocation writes besides path and file_name: -1 leaves the
  // column, 0 or 1 stores false or true; SetTags stores the tags of the
  // final name.
  int64_t SetIsOS = -1;
  int64_t SetIsEntertainment = -1;
  bool SetTags = false;
  base::Time CreatedAt;

  static const char* TableName();  // "operation_intents"
  static const std::vector<base::FieldDesc<OperationIntent>>& Fields();
};

// Intents recorded in the journal (one, or the batch of a merge); their rows
// are removed by Settle() or when the object goes (so every in-process ending
// settles them, and only a killed process leaves them). Empty (nothing to
// settle) when there is no journal or the rows could not be written: the
// operation then runs as it would without a journal, and the failed
// statement is in the statement log.
class [[nodiscard]] PendingIntent {
 public:
  PendingIntent() = default;
  // Holds nothing yet; Replace and Cover record into `journal` (nothing
  // when it is null).
  explicit PendingIntent(const IntentJournal* journal);
  PendingIntent(std::shared_ptr<orm::DB> db, OperationIntent recorded);
  PendingIntent(PendingIntent&& other) noexcept;
  PendingIntent& operator=(PendingIntent&& other) noexcept;
  PendingIntent(const PendingIntent&) = delete;
  PendingIntent& operator=(const PendingIntent&) = delete;
  ~PendingIntent() { Settle(); }

  // Removes every row held, in one transaction.
  void Settle();
  // Settles the rows held and records `next` in one transaction: one commit
  // where the two would take two, for operations that follow one another
  // (the records of a merge, a batch at a time; the rows of ended records
  // outliving them until the next batch begins are found settled by
  // start-up). Without a journal, or should the write fail, this is settled
  // and stays empty.
  void Replace(std::vector<OperationIntent> next);
  void Replace(OperationIntent next);
  // Makes sure an intent for the same operation (kind, repositories,
  // record id, uuid and stored path) is recorded: nothing to write when one
  // of the rows held is it, else `intent` is added to them in a commit of its
  // own. Returns the token of the row that covers it (`intent`'s own when
  // none is held, also without a journal or when the write fails).
  std::string Cover(OperationIntent intent);
  bool recorded() const { return !rows_.empty(); }

 private:
  std::shared_ptr<orm::DB> db_;        // the journal's database; null without one
  std::vector<OperationIntent> rows_;  // as recorded, with their ids
};

// Records `intent` in `journal` (committed before it returns); nothing when
// `journal` is null, as for every record* function below.
PendingIntent recordIntent(const IntentJournal* journal, OperationIntent intent);

// A move or merge of `source_record` from `source_repo_id` to the same path
// in `target_repo_id`, with a fresh token (empty only when no random bytes
// could be had): recorded before the target record is committed.
OperationIntent transferIntent(const char* kind, uint64_t source_repo_id, uint64_t target_repo_id,
                               const models::RepoISO& source_record);
PendingIntent recordTransferIntent(const IntentJournal* journal, const char* kind,
                                   uint64_t source_repo_id, uint64_t target_repo_id,
                                   const models::RepoISO& source_record);

// What a relocation stores beside path and file_name.
struct RelocationColumns {
  int is_os = -1;  // -1 leaves the column
  int is_entertainment = -1;
  bool tags = false;  // the tags of the final name
};

// A rename of `record`'s file `source_abs` to `target_abs` (or the next free
// name beside it) inside `root` of `repo_id`, before the row is updated.
// Nothing is recorded when the two are the same path or the source cannot be
// examined (the rename then fails before moving anything).
PendingIntent recordRelocationIntent(const IntentJournal* journal, uint64_t repo_id,
                                     const models::RepoISO& record, const std::string& root,
                                     const std::string& source_abs, const std::string& target_abs,
                                     const RelocationColumns& columns = {});

// A removal of `record`'s file in `repo_id`, before the file goes.
PendingIntent recordDeleteIntent(const IntentJournal* journal, uint64_t repo_id,
                                 const models::RepoISO& record);

// A copy of `source_abs` into `wished_abs` (or the next free name beside it)
// inside `root` of `repo_id`, before its record is inserted.
PendingIntent recordAddIntent(const IntentJournal* journal, uint64_t repo_id,
                              const std::string& root, const std::string& source_abs,
                              const std::string& wished_abs);

}  // namespace records
