#include "normalization/repo_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "fs/file_errors.h"
#include "models/tag.h"

namespace normalization {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kProgressEveryISOs = 100;
constexpr size_t kDirBufferBytes = 64 * 1024;

// The entries of one directory: their names packed into one buffer, so that
// reading a directory costs a handful of allocations, not one per entry.
struct DirListing {
  struct Entry {
    uint32_t offset;
    uint32_t length;
    bool is_dir;
  };
  std::string names;
  std::vector<Entry> entries;

  std::string_view Name(const Entry& e) const { return {names.data() + e.offset, e.length}; }
  void Add(std::string_view name, bool is_dir) {
    entries.push_back(
        Entry{static_cast<uint32_t>(names.size()), static_cast<uint32_t>(name.size()), is_dir});
    names.append(name);
  }
  void SortByName() {
    std::sort(entries.begin(), entries.end(),
              [this](const Entry& a, const Entry& b) { return Name(a) < Name(b); });
  }
};

std::string childPath(std::string_view dir, std::string_view name) {
  std::string out;
  out.reserve(dir.size() + 1 + name.size());
  out.append(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out.append(name);
  return out;
}

// One walk below a root. Directories are read whole (and closed) before their
// children are visited, so open descriptors never pile up with the depth. The
// walk keeps only the relative paths of the ISO files, packed; records are
// built from them when needed.
class Walker {
 public:
  Walker(const std::string& root, const ScanExclusions& skip)
      : root_(root), skip_(skip), start_(Clock::now()) {}

  base::Status Run() {
    // The root is followed when it is a link; nothing below it is.
    const int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fs::pathError("open", root_, errno);
    return WalkDir(fd, root_, "");
  }

  // The relative paths found, in walk order.
  ScannedISOList& found_list() { return found_; }
  int64_t visited() const { return visited_; }
  int64_t found() const { return static_cast<int64_t>(found_.size()); }
  Clock::duration elapsed() const { return Clock::now() - start_; }

 private:
  // Reads the directory open on `fd` (taking ownership of it), then visits its
  // entries in ascending byte order of their names.
  base::Status WalkDir(int fd, const std::string& abs, const std::string& rel) {
    DirListing listing;
    RETURN_IF_ERROR(ReadEntries(fd, abs, listing));
    listing.SortByName();
    for (const DirListing::Entry& e : listing.entries) {
      const std::string_view name = listing.Name(e);
      if (e.is_dir) {
        if (!skip_.folders.empty() && skip_.folders.count(childPath(rel, name)) != 0) continue;
        const std::string child_abs = childPath(abs, name);
        const int child_fd =
            open(child_abs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child_fd < 0) return fs::pathError("open", child_abs, errno);
        RETURN_IF_ERROR(WalkDir(child_fd, child_abs, childPath(rel, name)));
        continue;
      }
      if (!skip_.files.empty() && skip_.files.count(childPath(rel, name)) != 0) continue;
      ++visited_;
      if (isISOFileName(name)) AddISO(childPath(rel, name));
    }
    return base::Status::Ok();
  }

  // Reads every entry of the directory open on `fd` and closes it. Entries are
  // read straight into one buffer kept for the whole walk.
  base::Status ReadEntries(int fd, const std::string& abs, DirListing& out) {
    base::Status status = ReadOpenDir(fd, abs, out);
    close(fd);
    return status;
  }

  base::Status ReadOpenDir(int fd, const std::string& abs, DirListing& out) {
    if (buffer_.empty()) buffer_.resize(kDirBufferBytes);
    while (true) {
      const ssize_t n = getdents64(fd, buffer_.data(), buffer_.size());
      if (n < 0) return fs::pathError("readdirent", abs, errno);
      if (n == 0) return base::Status::Ok();
      for (ssize_t pos = 0; pos < n;) {
        const auto* d = reinterpret_cast<const dirent64*>(buffer_.data() + pos);
        pos += d->d_reclen;
        const char* name = d->d_name;
        if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
        bool is_dir = d->d_type == DT_DIR;
        if (d->d_type == DT_UNKNOWN) {
          // Some file systems do not report entry types; ask without following links.
          struct stat st;
          if (fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            return fs::pathError("lstat", childPath(abs, name), errno);
          }
          is_dir = S_ISDIR(st.st_mode);
        }
        out.Add(name, is_dir);
      }
    }
  }

  void AddISO(std::string_view rel) {
    found_.append(rel);
    if (found_.size() % kProgressEveryISOs == 0) {
      base::Log(base::StrFormat(
          "collectRepoISORecords: progress root=%s visited_files=%lld iso_found=%zu "
          "last_iso=%s elapsed=%s",
          base::Quote(root_).c_str(), static_cast<long long>(visited_), found_.size(),
          base::Quote(rel).c_str(), base::FormatDuration(elapsed()).c_str()));
    }
  }

  const std::string& root_;
  const ScanExclusions& skip_;
  const Clock::time_point start_;
  ScannedISOList found_;
  std::vector<char> buffer_;
  int64_t visited_ = 0;
};

// A new, unsaved record for the ISO file at `rel`.
models::RepoISO newScannedRecord(std::string_view rel) {
  models::RepoISO rec;
  const size_t slash = rel.rfind('/');
  rec.FileName = std::string(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  rec.Tags = models::ExtractTagsFromFileName(rec.FileName);
  rec.Path = std::string(rel);
  rec.SizeBytes = models::UnknownRepoISOSizeBytes;
  return rec;
}

}  // namespace

namespace {

void putVarint(std::string& out, size_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

size_t getVarint(const std::string& in, size_t& pos) {
  size_t v = 0;
  for (int shift = 0;; shift += 7) {
    const auto byte = static_cast<unsigned char>(in[pos++]);
    v |= static_cast<size_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return v;
  }
}

}  // namespace

ScannedISOList::SpillFile::SpillFile(SpillFile&& o) noexcept : fd(o.fd), end(o.end) { o.fd = -1; }

ScannedISOList::SpillFile& ScannedISOList::SpillFile::operator=(SpillFile&& o) noexcept {
  if (this != &o) {
    if (fd >= 0) ::close(fd);
    fd = o.fd;
    end = o.end;
    o.fd = -1;
  }
  return *this;
}

ScannedISOList::SpillFile::~SpillFile() {
  if (fd >= 0) ::close(fd);
}

const std::string& ScannedISOList::block(size_t b) const {
  if (spilled_at_[b] == kInMemory) return blocks_[b];
  if (cached_block_ != b) {
    cached_.resize(sizes_[b]);
    size_t done = 0;
    while (done < cached_.size()) {
      const ssize_t n = ::pread(spill_.fd, cached_.data() + done, cached_.size() - done,
                                static_cast<off_t>(spilled_at_[b] + done));
      if (n < 0 && errno == EINTR) continue;
      // The file is ours and unlinked: nothing else can shorten it.
      if (n <= 0) base::Fatal("scan list: temporary file read failed");
      done += static_cast<size_t>(n);
    }
    cached_block_ = b;
  }
  return cached_;
}

void ScannedISOList::spillFullBlock() {
  // The first blocks stay in memory; each later one goes once it is full.
  if (blocks_.size() < 2) return;
  const size_t b = blocks_.size() - 2;
  if (b < memory_blocks_) return;
  if (spill_.fd < 0) {
    spill_.fd = ::open(P_tmpdir, O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (spill_.fd < 0) {
      memory_blocks_ = ~size_t{0};  // no file: everything stays in memory
      return;
    }
  }
  const std::string& data = blocks_[b];
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::pwrite(spill_.fd, data.data() + done, data.size() - done,
                               static_cast<off_t>(spill_.end + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      memory_blocks_ = ~size_t{0};  // a full disk: the rest stays in memory
      return;
    }
    done += static_cast<size_t>(n);
  }
  spilled_at_[b] = spill_.end;
  spill_.end += data.size();
  std::string().swap(blocks_[b]);
}

std::string ScannedISOList::path(size_t i) const {
  const uint64_t at = restarts_[i / kRestartEvery];
  size_t blk = static_cast<size_t>(at >> 32);
  size_t pos = static_cast<size_t>(at & 0xffffffffu);
  std::string out;
  for (size_t j = i - i % kRestartEvery;; ++j) {
    if (pos == sizes_[blk]) {
      ++blk;
      pos = 0;
    }
    const std::string& b = block(blk);
    const size_t shared = getVarint(b, pos);
    const size_t rest = getVarint(b, pos);
    out.resize(shared);
    out.append(b, pos, rest);
    pos += rest;
    if (j == i) return out;
  }
}

uint64_t ScannedISOList::id(size_t i) const {
  if (!ids_.empty()) return ids_[i];
  return first_id_ == 0 ? 0 : first_id_ + i;
}

models::RepoISO ScannedISOList::record(size_t i) const {
  models::RepoISO rec = newScannedRecord(path(i));
  rec.ID = id(i);
  return rec;
}

void ScannedISOList::append(std::string_view rel) {
  const bool restart = count_ % kRestartEvery == 0;
  size_t shared = 0;
  if (!restart) {
    const size_t limit = std::min(last_.size(), rel.size());
    while (shared < limit && last_[shared] == rel[shared]) ++shared;
  }
  if (count_ > 0 && !(std::string_view(last_) < rel)) sorted_ = false;
  const size_t rest = rel.size() - shared;
  const size_t need = rest + 2 * 10;  // the rest and two varints at most
  if (blocks_.empty() || blocks_.back().capacity() - blocks_.back().size() < need) {
    blocks_.emplace_back();
    blocks_.back().reserve(std::max(kBlockBytes, need));
    spilled_at_.push_back(kInMemory);
    sizes_.push_back(0);
    spillFullBlock();
  }
  std::string& last = blocks_.back();
  if (restart) restarts_.push_back((uint64_t{blocks_.size() - 1} << 32) | last.size());
  putVarint(last, shared);
  putVarint(last, rest);
  last.append(rel.substr(shared));
  sizes_.back() = static_cast<uint32_t>(last.size());
  last_.assign(rel);
  ++count_;
}

void ScannedISOList::sortByPath() {
  if (sorted_) return;
  // Only a walk that met a folder before a file whose name sorts between the
  // folder's name and the same with a "/" (as "a" before "a.iso") gets here.
  std::vector<std::string> paths;
  paths.reserve(count_);
  for (size_t i = 0; i < count_; ++i) paths.push_back(path(i));
  std::sort(paths.begin(), paths.end());
  *this = ScannedISOList(memory_blocks_);
  for (const std::string& p : paths) append(p);
}

void ScannedISOList::setIds(uint64_t first, std::vector<uint64_t> ids) {
  first_id_ = first;
  ids_ = std::move(ids);
}

void ScannedISOList::clearIds() { setIds(0, {}); }

bool isISOFileName(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && base::EqualFoldASCII(name.substr(dot), ".iso");
}

base::StatusOr<ScannedISOList> collectRepoISOList(const std::string& root,
                                                  const ScanExclusions& skip) {
  base::Log("collectRepoISORecords: start root=" + base::Quote(root));
  Walker walker(root, skip);
  const base::Status status = walker.Run();
  if (!status.ok()) {
    base::Log(base::StrFormat(
        "collectRepoISORecords: failed root=%s visited_files=%lld iso_found=%lld elapsed=%s "
        "error=%s",
        base::Quote(root).c_str(), static_cast<long long>(walker.visited()),
        static_cast<long long>(walker.found()), base::FormatDuration(walker.elapsed()).c_str(),
        status.message().c_str()));
    return status;
  }
  // The walk meets "a/b.iso" before "a.iso" (the name "a" sorts first), while
  // the list is ordered by whole paths, where "." sorts before "/".
  walker.found_list().sortByPath();
  base::Log(base::StrFormat(
      "collectRepoISORecords: done root=%s visited_files=%lld iso_found=%lld elapsed=%s",
      base::Quote(root).c_str(), static_cast<long long>(walker.visited()),
      static_cast<long long>(walker.found()), base::FormatDuration(walker.elapsed()).c_str()));
  return std::move(walker.found_list());
}

base::StatusOr<std::vector<models::RepoISO>> collectRepoISORecords(const std::string& root,
                                                                   const ScanExclusions& skip) {
  ASSIGN_OR_RETURN(ScannedISOList list, collectRepoISOList(root, skip));
  std::vector<models::RepoISO> records;
  records.reserve(list.size());
  for (size_t i = 0; i < list.size(); ++i) records.push_back(list.record(i));
  return records;
}

namespace {

// The rebuild's one transaction and its log lines: begin, delete every row,
// `insert(tx)` the `count` new records (skipped when there are none), commit.
// `committed(ok)` runs once the outcome of the commit is known.
template <typename Insert, typename Committed>
base::Status rebuildInOneTransaction(const std::shared_ptr<orm::DB>& db, size_t count,
                                     Insert&& insert, Committed&& committed) {
  const Clock::time_point start = Clock::now();
  base::Log(base::StrFormat("rebuildRepoISOIndex: begin records=%zu", count));
  if (!db) return base::InternalError("repo db is not open");
  ASSIGN_OR_RETURN(orm::Tx tx, db->Begin());

  auto cleared = tx.Delete<models::RepoISO>("1 = 1", {});
  if (!cleared.ok()) {
    (void)tx.Rollback();
    return cleared.status();
  }
  base::Log(base::StrFormat("rebuildRepoISOIndex: cleared old rows=%lld",
                            static_cast<long long>(*cleared)));

  if (count > 0) {
    const base::Status st = insert(tx);
    if (!st.ok()) {
      (void)tx.Rollback();
      return st;
    }
    base::Log(base::StrFormat("rebuildRepoISOIndex: inserted rows=%zu", count));
    const base::Status done = tx.Commit();
    committed(done.ok());
    RETURN_IF_ERROR(done);
  } else {
    RETURN_IF_ERROR(tx.Commit());
  }
  base::Log(base::StrFormat("rebuildRepoISOIndex: committed records=%zu elapsed=%s", count,
                            base::FormatDuration(Clock::now() - start).c_str()));
  return base::Status::Ok();
}

}  // namespace

base::Status rebuildRepoISOIndex(const std::shared_ptr<orm::DB>& db,
                                 std::vector<models::RepoISO>& records) {
  std::vector<uint64_t> old_ids;
  return rebuildInOneTransaction(
      db, records.size(),
      [&](orm::Tx& tx) {
        old_ids.reserve(records.size());
        for (const models::RepoISO& r : records) old_ids.push_back(r.ID);
        return tx.InsertBatch(records);
      },
      [&](bool ok) {
        // Nothing was stored: the records must not name rows that do not exist.
        if (!ok) {
          for (size_t i = 0; i < records.size(); ++i) records[i].ID = old_ids[i];
        }
      });
}

base::Status rebuildRepoISOIndex(const std::shared_ptr<orm::DB>& db, ScannedISOList& list) {
  // The ids are kept as a range while they are consecutive, as they are when
  // nothing else writes in between, and one by one otherwise.
  uint64_t first = 0;
  std::vector<uint64_t> ids;
  return rebuildInOneTransaction(
      db, list.size(),
      [&](orm::Tx& tx) -> base::Status {
        // One record at a time through one prepared statement: nothing but
        // the record being stored is built, and no statement text is parsed
        // again.
        for (size_t i = 0; i < list.size(); ++i) {
          models::RepoISO record = list.record(i);
          RETURN_IF_ERROR(tx.Insert(record));
          if (i == 0) first = record.ID;
          if (ids.empty() && record.ID == first + i) continue;
          if (ids.empty()) {
            ids.reserve(list.size());
            for (size_t j = 0; j < i; ++j) ids.push_back(first + j);
          }
          ids.push_back(record.ID);
        }
        return base::Status::Ok();
      },
      [&](bool ok) {
        if (ok) list.setIds(first, std::move(ids));
      });
}

}  // namespace normalization
