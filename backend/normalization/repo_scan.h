// Building a repository's catalogue from its directory tree: the scan that
// finds the ISO files below a root, and the rebuild that replaces the whole
// catalogue of a repository database with a scanned list.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/status.h"
#include "models/repoiso.h"
#include "orm/db.h"

namespace normalization {

// Whether a directory entry's name makes it an ISO file: the part from the
// last "." on equals ".iso" in any letter case (so ".iso" itself counts, and
// "x.iso.part" does not).
bool isISOFileName(std::string_view name);

// The ISO files a scan found, held compactly: their relative paths in
// ascending byte order and, once a rebuild has stored them, the ids of their
// rows. A path is kept as what it does not share with the one before it
// (paths of one folder share most of their bytes), in fixed blocks that are
// never copied as the list grows; a whole record is built only when asked
// for. Past a few blocks, full blocks go to an unlinked temporary file and
// are read back one at a time, so memory stays flat however large the tree
// (without a temporary file they stay in memory). Moves, not copies; one
// thread at a time.
class ScannedISOList {
 public:
  // `memory_blocks`: how many full blocks stay in memory before the rest go
  // to the temporary file.
  explicit ScannedISOList(size_t memory_blocks = kMemoryBlocks) : memory_blocks_(memory_blocks) {}
  ScannedISOList(ScannedISOList&&) noexcept = default;
  ScannedISOList& operator=(ScannedISOList&&) noexcept = default;
  ScannedISOList(const ScannedISOList&) = delete;
  ScannedISOList& operator=(const ScannedISOList&) = delete;

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  std::string path(size_t i) const;
  // The id of the record's row; 0 until a rebuild has stored the list.
  uint64_t id(size_t i) const;
  // The new record as the scan makes it (see collectRepoISORecords), with
  // its id once stored.
  models::RepoISO record(size_t i) const;

  // Appends a path; sortByPath then puts all in ascending byte order (at
  // once when they came in that order, as they mostly do).
  void append(std::string_view rel);
  void sortByPath();
  // Sets the ids of all rows: consecutive from `first` when `ids` is empty,
  // else one each. clearIds forgets them.
  void setIds(uint64_t first, std::vector<uint64_t> ids);
  void clearIds();

 private:
  // Every this many paths one is kept whole, so that any path is rebuilt
  // from at most this many entries.
  static constexpr size_t kRestartEvery = 32;
  static constexpr size_t kBlockBytes = size_t{256} << 10;
  static constexpr size_t kMemoryBlocks = 16;
  static constexpr uint64_t kInMemory = ~uint64_t{0};

  // The unlinked temporary file of the blocks that left memory.
  struct SpillFile {
    int fd = -1;
    uint64_t end = 0;
    SpillFile() = default;
    SpillFile(SpillFile&& o) noexcept;
    SpillFile& operator=(SpillFile&& o) noexcept;
    ~SpillFile();
  };

  // The block `b`, from memory or read back from the file.
  const std::string& block(size_t b) const;
  // Sends the block just filled to the file, unless it is one of the first
  // `memory_blocks_`.
  void spillFullBlock();

  // Entries: the length of the prefix shared with the previous path and the
  // length of the rest (both as varints), then the rest. An entry never
  // spans two blocks. A block in the file is empty here; its place there is
  // in spilled_at_.
  size_t memory_blocks_;
  std::vector<std::string> blocks_;
  std::vector<uint64_t> spilled_at_;  // offset in the file, or kInMemory
  std::vector<uint32_t> sizes_;       // bytes of each block
  SpillFile spill_;
  mutable std::string cached_;  // the last block read back
  mutable size_t cached_block_ = ~size_t{0};
  std::vector<uint64_t> restarts_;  // block << 32 | offset of each whole entry
  std::string last_;                // the path appended last
  size_t count_ = 0;
  bool sorted_ = true;
  uint64_t first_id_ = 0;      // 0: not stored
  std::vector<uint64_t> ids_;  // only when the ids are not consecutive
};

// What a walk leaves out, by path relative to the root ("/"-separated,
// clean): folders not entered (the trees of other repositories) and files
// not taken (the repository's own database).
struct ScanExclusions {
  std::unordered_set<std::string> folders;
  std::unordered_set<std::string> files;

  bool empty() const { return folders.empty() && files.empty(); }
};

// Walks the tree below `root` depth first, the entries of each directory in
// ascending byte order, and returns one new, unsaved record per ISO file
// (every entry that is not a directory and whose name passes isISOFileName):
// file name as on disk, path relative to the root ("/"-separated, clean),
// tags from the name, size -1, everything else empty or false. The list is
// sorted by path in ascending byte order.
//
// Symbolic links below the root are never followed: a link is an entry that
// is not a directory, whatever it points to. The root itself is followed when
// it is a link (a repository root may well be one). Hidden entries are walked
// like any other.
//
// A folder or file named in `skip` is left out as if it were not there.
//
// The root that cannot be opened as a directory, or any directory that cannot
// be read, stops the walk: the error is returned and no records. Logs
// "collectRepoISORecords: start/progress/failed/done ..." (a progress line
// every 100 ISO files found). Touches no database.
base::StatusOr<std::vector<models::RepoISO>> collectRepoISORecords(const std::string& root,
                                                                   const ScanExclusions& skip = {});

// The same scan, the same log lines, giving the compact list instead.
base::StatusOr<ScannedISOList> collectRepoISOList(const std::string& root,
                                                  const ScanExclusions& skip = {});

// Replaces every row of "repoisos" in the repository database `db` with the
// records, in one transaction: delete all rows, insert the records in list
// order (several statements, each within SQLite's bound-value limit), commit.
// On success each record carries the id of its new row (ids increase along
// the list, never reusing a deleted one). On any failure the catalogue is as
// before and the error is returned. Logs "rebuildRepoISOIndex: begin ...",
// "cleared old rows=%d", "inserted rows=%d" (only for a non-empty list) and
// "committed records=%d elapsed=%s".
//
// Callers serialise it with the other whole-catalogue work of the repository
// (records/catalogue_lock.h); it takes no lock itself.
base::Status rebuildRepoISOIndex(const std::shared_ptr<orm::DB>& db,
                                 std::vector<models::RepoISO>& records);

// The same rebuild of the compact list, in the same one transaction: each
// record is built only to be inserted, so memory does not grow with the
// catalogue beyond the list itself. On success the list carries the rows'
// ids.
base::Status rebuildRepoISOIndex(const std::shared_ptr<orm::DB>& db, ScannedISOList& list);

}  // namespace normalization
