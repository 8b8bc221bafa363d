// The per-repository catalogue lock: every operation that looks at a
// repository's files or records and then changes them holds it from the
// check to the change it decided, so that two operations never act on one
// file or one record on the strength of what the other is about to change.
//
// Who holds it, around what:
//   add               the free-name choice, the rename of the staged copy
//                     into place and the insert (the copy itself is made
//                     before, outside the lock); a source recorded in place
//                     takes it inside the registry's placement lock
//                     (repository/registration_lock.h), held from the
//                     registry read to the insert
//   move, merge       both repositories, for the checks, the target insert,
//                     the rename (or the rename of a copy staged outside the
//                     lock, after a re-check), the clean-up of the source
//                     path and the source row's deletion; per record
//   merge clean-up    the source, from the count of its records to the
//                     removal of its registry row and files
//   manual edit,      the record re-read, the free-name choice, the rename
//   refresh, pipeline and the row update of one relocation (into a folder on
//                     another mount: let go while the copy is staged, then
//                     the record and its file checked again)
//   delete            the record re-read, the check that no other record
//                     names its file, the removal and the row's deletion
//   re-index          the reconciliation of what its scan found with the
//                     catalogue as it is then (the scan runs outside); for a
//   first index       repository inside the home root with the basic
//                     repository's, whose records there it leaves out
//
// Lock order (the process's, repository/registration_lock.h first): the
// registration lock, then at most two catalogue locks, then SQLite's own,
// then leaf mutexes. Two catalogue locks are only ever held through
// CatalogueLock::OfBoth, which takes them in ascending order of their keys
// (the absolute, cleaned database paths): the compiler cannot check an order
// between two locks of one kind, so that order is kept in code. The lock is
// not recursive: nothing done under it takes it again, waits for a
// background worker, or waits for another request. Inside it a holder may
// take the database's own locks (the repository databases, the main
// database of the intent journal) and the leaf mutex of the change notes
// below; nothing is taken in the other order. The registration lock is only
// ever taken before a catalogue lock, never under one. The claims of
// repository/repo_claims.h are only ever tried, never waited for, so they take
// no part in this order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/status.h"
#include "repository/registry.h"

namespace records {

// The detail of the refusal of an operation on a repository that a merge's
// clean-up is removing (kConflict "repository is being merged away").
extern const base::ErrorDetail kRepoMergedAway;
bool isRepoMergedAway(const base::Status& status);

// One or two held catalogue locks; released when it goes.
class [[nodiscard]] CatalogueLock {
 public:
  CatalogueLock() = default;
  CatalogueLock(CatalogueLock&&) noexcept;
  // Releases what this holds, then takes over what `other` holds.
  CatalogueLock& operator=(CatalogueLock&& other) noexcept;
  ~CatalogueLock();

  // Locks the catalogue of the repository whose database file is `db_path`,
  // in `registry`'s table, which outlives the lock. Paths that are equal
  // once made absolute and cleaned share one lock.
  static CatalogueLock Of(repository::Registry& registry, const std::string& db_path);
  // Locks both catalogues in the fixed order (ascending key); one lock when
  // the two are the same.
  static CatalogueLock OfBoth(repository::Registry& registry, const std::string& db_path_a,
                              const std::string& db_path_b);

  // Ok unless a merge's clean-up has retired the repository `repo_id` under
  // a held lock (kConflict, kRepoMergedAway).
  base::Status CheckNotRetired(uint64_t repo_id) const;
  // Marks the repository `repo_id` of the (first) held lock as removed by a
  // merge: every later holder refuses to act on it. A new repository made at
  // the same place gets a new id and is not affected.
  void Retire(uint64_t repo_id);

  // Notes, for the scans running on the held repositories (ScanWindow),
  // that what lies at `abs_path` or the record naming it has changed: a
  // file placed, renamed or removed there, or a row naming it inserted,
  // rewritten or deleted.
  void NoteChanged(const std::string& abs_path) const;

  bool held() const { return !entries_.empty(); }

  // Lets the held locks go for a step that must not run under them (the
  // bytes of a copy), until Relock; the holder then checks again what it
  // had decided. Relock takes them again in the order they were taken.
  void Unlock();
  void Relock();

 private:
  // Takes `entry`'s lock and appends it to those held.
  void Take(repository::CatalogueEntry& entry);
  // Lets every held lock go, the later one first.
  void ReleaseAll();

  // Held in the order taken; `locked` is false between Unlock and Relock.
  std::vector<repository::CatalogueEntry*> entries_;
  bool locked_ = false;
};

// A re-index's window on the changes of one repository: opened before its
// scan, it collects every path noted (CatalogueLock::NoteChanged) from then
// on, so that the reconciliation under the lock knows which paths the scan
// may have seen in a state that no longer holds. Cheap: a note costs a
// string copy while a window is open, nothing otherwise.
class ScanWindow {
 public:
  // Takes the repository's catalogue lock for a moment (the caller must not
  // hold it), so that no operation is half done when the window opens.
  ScanWindow(repository::Registry& registry, const std::string& db_path);
  ~ScanWindow();
  ScanWindow(const ScanWindow&) = delete;
  ScanWindow& operator=(const ScanWindow&) = delete;

  // The absolute paths noted since the window opened (some may repeat).
  // Complete when called under the repository's catalogue lock.
  std::vector<std::string> Changed() const;

 private:
  repository::CatalogueEntry* entry_;
  size_t start_ = 0;
};

}  // namespace records
