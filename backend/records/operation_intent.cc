/*
 * Builds the journal rows for each kind of operation, commits them to the journal's database, and
 * keeps the committed rows in a PendingIntent until the operation's outcome is settled. Each
 * record* function fills an OperationIntent and passes it to recordIntent, which inserts it and
 * hands back a holder of that row with its database. A holder deletes its rows in one transaction
 * on Settle, on destruction and before taking another holder's rows by move assignment. Replace
 * swaps the held rows for a new batch in one transaction, and Cover adds a row unless an equal
 * operation is already held. Without a journal, or when a step fails, the functions return an
 * empty holder and the operation runs unjournalled.
 */
#include "records/operation_intent.h"

#include <sys/stat.h>

#include <utility>

#include "base/path.h"
#include "fs/repoiso_file_ops.h"
#include "orm/tx.h"
#include "repository/repo_info_meta.h"

namespace records {
namespace {

// Fills the file identity of `path` as lstat gives it; false when it cannot.
bool NoteFile(const std::string& path, OperationIntent* intent) {
  struct stat st;
  // lstat rather than stat, so a link is noted as the link itself; since a rename keeps the inode,
  // start-up can know the file under its new name.
  if (::lstat(path.c_str(), &st) != 0) return false;
  intent->FileDev = static_cast<int64_t>(st.st_dev);
  intent->FileIno = static_cast<int64_t>(st.st_ino);
  intent->FileSize = static_cast<int64_t>(st.st_size);
  return true;
}

// Deletes the rows `held` by their ids inside `tx`.
base::Status DeleteRows(orm::Tx& tx, const std::vector<OperationIntent>& held) {
  for (const OperationIntent& row : held) {
    // The first failed delete ends the loop, and its status fails the whole transaction.
    RETURN_IF_ERROR(tx.DeleteByKey<OperationIntent>(row.ID).status());
  }
  return base::Status::Ok();
}

// Whether `a` and `b` journal the same operation on the same record.
bool SameOperation(const OperationIntent& a, const OperationIntent& b) {
  // Token and file identity are not compared, so a held row with another token still covers the
  // intent, and Cover returns that row's token.
  return a.Kind == b.Kind && a.RepoID == b.RepoID && a.TargetRepoID == b.TargetRepoID &&
         a.RecordID == b.RecordID && a.RecordUUID == b.RecordUUID && a.Path == b.Path;
}

}  // namespace

const char* OperationIntent::TableName() { return "operation_intents"; }

const std::vector<base::FieldDesc<OperationIntent>>& OperationIntent::Fields() {
  using R = OperationIntent;
  // Built once on first call and shared by every later call; the id is the only key, and the
  // database assigns it.
  static const std::vector<base::FieldDesc<R>> kFields = {
      {"ID", "id", "id", &R::ID, {.primary_key = true, .auto_increment = true}},
      {"Kind", "kind", "kind", &R::Kind, {.not_null = true}},
      {"RepoID", "repo_id", "repo_id", &R::RepoID, {.not_null = true}},
      {"TargetRepoID", "target_repo_id", "target_repo_id", &R::TargetRepoID, {.not_null = true}},
      {"RecordID", "record_id", "record_id", &R::RecordID, {.not_null = true}},
      {"RecordUUID", "record_uuid", "record_uuid", &R::RecordUUID, {}},
      {"Token", "token", "token", &R::Token, {}},
      {"Path", "path", "path", &R::Path, {}},
      {"TargetPath", "target_path", "target_path", &R::TargetPath, {}},
      {"SourcePath", "source_path", "source_path", &R::SourcePath, {}},
      {"FileDev", "file_dev", "file_dev", &R::FileDev, {.not_null = true}},
      {"FileIno", "file_ino", "file_ino", &R::FileIno, {.not_null = true}},
      {"FileSize", "file_size", "file_size", &R::FileSize, {.not_null = true}},
      {"SetIsOS", "set_is_os", "set_is_os", &R::SetIsOS, {.not_null = true}},
      {"SetIsEntertainment",
       "set_is_entertainment",
       "set_is_entertainment",
       &R::SetIsEntertainment,
       {.not_null = true}},
      {"SetTags", "set_tags", "set_tags", &R::SetTags, {.not_null = true}},
      {"CreatedAt", "created_at", "created_at", &R::CreatedAt, {}},
  };
  return kFields;
}

PendingIntent::PendingIntent(const IntentJournal* journal) {
  // A null journal leaves db_ null, so Replace and Cover later record nothing.
  if (journal != nullptr) db_ = journal->db();
}

PendingIntent::PendingIntent(std::shared_ptr<orm::DB> db, OperationIntent recorded)
    : db_(std::move(db)) {
  rows_.push_back(std::move(recorded));
}

PendingIntent::PendingIntent(PendingIntent&& other) noexcept
    : db_(std::move(other.db_)), rows_(std::exchange(other.rows_, {})) {}

PendingIntent& PendingIntent::operator=(PendingIntent&& other) noexcept {
  if (this != &other) {
    // Rows this holder already has are deleted before it takes the other's, so they are not
    // dropped unsettled; the self-move check keeps an object from settling its own rows away.
    Settle();
    db_ = std::move(other.db_);
    // The exchange leaves the source empty, so its destructor deletes nothing the target now
    // holds.
    rows_ = std::exchange(other.rows_, {});
  }
  return *this;
}

void PendingIntent::Settle() {
  // With no database there is nothing to delete; the rows are simply forgotten.
  if (rows_.empty() || !db_) {
    rows_.clear();
    return;
  }
  // Rows that cannot be removed are left for start-up, which finds their
  // operations settled and removes them then.
  (void)db_->Transaction([&](orm::Tx& tx) { return DeleteRows(tx, rows_); });
  rows_.clear();
}

void PendingIntent::Replace(std::vector<OperationIntent> next) {
  if (!db_) return;
  // Ids are cleared so that each insert gets a new key rather than a caller's.
  for (OperationIntent& row : next) row.ID = 0;
  base::Status replaced = db_->Transaction([&](orm::Tx& tx) -> base::Status {
    RETURN_IF_ERROR(DeleteRows(tx, rows_));
    for (OperationIntent& row : next) RETURN_IF_ERROR(tx.Insert(row));
    return base::Status::Ok();
  });
  // On failure the held rows are settled in a fresh transaction and `next` is dropped, so the
  // holder ends empty.
  if (!replaced.ok()) return Settle();
  rows_ = std::move(next);
}

void PendingIntent::Replace(OperationIntent next) {
  std::vector<OperationIntent> one;
  one.push_back(std::move(next));
  Replace(std::move(one));
}

std::string PendingIntent::Cover(OperationIntent intent) {
  // A linear scan over the held rows, which is one row or a merge batch.
  for (const OperationIntent& row : rows_) {
    if (SameOperation(row, intent)) return row.Token;
  }
  std::string token = intent.Token;
  // With no database, the intent's own token is returned and nothing is held.
  if (!db_) return token;
  intent.ID = 0;
  // A failed insert still returns the token, and the operation goes on without a row for it.
  if (!db_->Insert(intent).ok()) return token;
  rows_.push_back(std::move(intent));
  return token;
}

PendingIntent recordIntent(const IntentJournal* journal, OperationIntent intent) {
  if (journal == nullptr || !journal->db()) return {};
  intent.ID = 0;
  if (!journal->db()->Insert(intent).ok()) return {};
  return PendingIntent(journal->db(), std::move(intent));
}

PendingIntent recordTransferIntent(const IntentJournal* journal, const char* kind,
                                   uint64_t source_repo_id, uint64_t target_repo_id,
                                   const models::RepoISO& source_record) {
  return recordIntent(journal, transferIntent(kind, source_repo_id, target_repo_id, source_record));
}

OperationIntent transferIntent(const char* kind, uint64_t source_repo_id, uint64_t target_repo_id,
                               const models::RepoISO& source_record) {
  OperationIntent intent;
  intent.Kind = kind;
  intent.RepoID = source_repo_id;
  intent.TargetRepoID = target_repo_id;
  intent.RecordID = source_record.ID;
  intent.RecordUUID = source_record.UUID;
  intent.Path = source_record.Path;
  // A random uuid text: unique to this transfer, whatever the paths and
  // uuids of the records around it.
  base::StatusOr<std::string> token = repository::newRepoUUID();
  // If no random token can be had, Token stays empty.
  if (token.ok()) intent.Token = *std::move(token);
  return intent;
}

PendingIntent recordRelocationIntent(const IntentJournal* journal, uint64_t repo_id,
                                     const models::RepoISO& record, const std::string& root,
                                     const std::string& source_abs, const std::string& target_abs,
                                     const RelocationColumns& columns) {
  // Same source and target means no rename, so there is nothing to journal.
  if (journal == nullptr || !journal->db() || fs::sameRepoISOPath(source_abs, target_abs))
    return {};
  OperationIntent intent;
  intent.Kind = kIntentRelocate;
  intent.RepoID = repo_id;
  intent.RecordID = record.ID;
  intent.Path = record.Path;
  base::StatusOr<std::string> to = base::Rel(root, target_abs);
  // If the wished path cannot be made relative to the root, or the source cannot be lstat'ed,
  // nothing is recorded.
  if (!to.ok() || !NoteFile(source_abs, &intent)) return {};
  intent.TargetPath = *to;
  intent.SetIsOS = columns.is_os;
  intent.SetIsEntertainment = columns.is_entertainment;
  intent.SetTags = columns.tags;
  return recordIntent(journal, std::move(intent));
}

PendingIntent recordDeleteIntent(const IntentJournal* journal, uint64_t repo_id,
                                 const models::RepoISO& record) {
  OperationIntent intent;
  intent.Kind = kIntentDelete;
  intent.RepoID = repo_id;
  intent.RecordID = record.ID;
  intent.Path = record.Path;
  // A delete keeps only the record id and stored path; the file identity stays at its zero
  // defaults.
  return recordIntent(journal, std::move(intent));
}

PendingIntent recordAddIntent(const IntentJournal* journal, uint64_t repo_id,
                              const std::string& root, const std::string& source_abs,
                              const std::string& wished_abs) {
  if (journal == nullptr || !journal->db()) return {};
  OperationIntent intent;
  intent.Kind = kIntentAdd;
  intent.RepoID = repo_id;
  base::StatusOr<std::string> wished = base::Rel(root, wished_abs);
  if (!wished.ok()) return {};
  intent.TargetPath = *wished;
  intent.SourcePath = source_abs;
  struct stat st;
  // stat follows links, so the size recorded is that of the file the copy will read; only the size
  // is kept.
  if (::stat(source_abs.c_str(), &st) != 0) return {};
  intent.FileSize = static_cast<int64_t>(st.st_size);
  return recordIntent(journal, std::move(intent));
}

}  // namespace records
