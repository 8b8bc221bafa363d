#include "normalization/repo_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/strings.h"
#include "models/tag.h"
#include "repository/file_errors.h"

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
// walk keeps only the relative paths of the ISO files; the records are built
// once the list is complete and sorted.
class Walker {
 public:
  explicit Walker(const std::string& root) : root_(root), start_(Clock::now()) {}

  base::Status Run() {
    // The root is followed when it is a link; nothing below it is.
    const int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return repository::pathError("open", root_, errno);
    return WalkDir(fd, root_, "");
  }

  // The relative paths found, in walk order.
  std::vector<std::string>& paths() { return paths_; }
  int64_t visited() const { return visited_; }
  int64_t found() const { return static_cast<int64_t>(paths_.size()); }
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
        const std::string child_abs = childPath(abs, name);
        const int child_fd =
            open(child_abs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child_fd < 0) return repository::pathError("open", child_abs, errno);
        RETURN_IF_ERROR(WalkDir(child_fd, child_abs, childPath(rel, name)));
        continue;
      }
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
      if (n < 0) return repository::pathError("readdirent", abs, errno);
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
            return repository::pathError("lstat", childPath(abs, name), errno);
          }
          is_dir = S_ISDIR(st.st_mode);
        }
        out.Add(name, is_dir);
      }
    }
  }

  void AddISO(std::string rel) {
    paths_.push_back(std::move(rel));
    if (paths_.size() % kProgressEveryISOs == 0) {
      base::Log(base::StrFormat(
          "collectRepoISORecords: progress root=%s visited_files=%lld iso_found=%zu "
          "last_iso=%s elapsed=%s",
          base::Quote(root_).c_str(), static_cast<long long>(visited_), paths_.size(),
          base::Quote(paths_.back()).c_str(), base::FormatDuration(elapsed()).c_str()));
    }
  }

  const std::string& root_;
  const Clock::time_point start_;
  std::vector<std::string> paths_;
  std::vector<char> buffer_;
  int64_t visited_ = 0;
};

// A new, unsaved record for the ISO file at `rel`.
models::RepoISO newScannedRecord(std::string rel) {
  models::RepoISO rec;
  const size_t slash = rel.rfind('/');
  rec.FileName = slash == std::string::npos ? rel : rel.substr(slash + 1);
  rec.Tags = models::ExtractTagsFromFileName(rec.FileName);
  rec.Path = std::move(rel);
  rec.SizeBytes = models::UnknownRepoISOSizeBytes;
  return rec;
}

}  // namespace

bool isISOFileName(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && base::EqualFoldASCII(name.substr(dot), ".iso");
}

base::StatusOr<std::vector<models::RepoISO>> collectRepoISORecords(const std::string& root) {
  base::Log("collectRepoISORecords: start root=" + base::Quote(root));
  Walker walker(root);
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
  std::vector<std::string>& paths = walker.paths();
  // The walk meets "a/b.iso" before "a.iso" (the name "a" sorts first), while
  // the list is ordered by whole paths, where "." sorts before "/".
  if (!std::is_sorted(paths.begin(), paths.end())) std::sort(paths.begin(), paths.end());
  std::vector<models::RepoISO> records;
  records.reserve(paths.size());
  for (std::string& rel : paths) records.push_back(newScannedRecord(std::move(rel)));
  base::Log(base::StrFormat(
      "collectRepoISORecords: done root=%s visited_files=%lld iso_found=%lld elapsed=%s",
      base::Quote(root).c_str(), static_cast<long long>(walker.visited()),
      static_cast<long long>(walker.found()), base::FormatDuration(walker.elapsed()).c_str()));
  return records;
}

base::Status rebuildRepoISOIndex(const std::shared_ptr<orm::DB>& db,
                                 std::vector<models::RepoISO>& records) {
  const Clock::time_point start = Clock::now();
  base::Log(base::StrFormat("rebuildRepoISOIndex: begin records=%zu", records.size()));
  if (!db) return base::InternalError("repo db is not open");
  ASSIGN_OR_RETURN(orm::Tx tx, db->Begin());

  auto cleared = tx.Delete<models::RepoISO>("1 = 1", {});
  if (!cleared.ok()) {
    (void)tx.Rollback();
    return cleared.status();
  }
  base::Log(base::StrFormat("rebuildRepoISOIndex: cleared old rows=%lld",
                            static_cast<long long>(*cleared)));

  if (!records.empty()) {
    std::vector<uint64_t> old_ids;
    old_ids.reserve(records.size());
    for (const models::RepoISO& r : records) old_ids.push_back(r.ID);
    const base::Status st = tx.InsertBatch(records);
    if (!st.ok()) {
      (void)tx.Rollback();
      return st;
    }
    base::Log(base::StrFormat("rebuildRepoISOIndex: inserted rows=%zu", records.size()));
    const base::Status committed = tx.Commit();
    if (!committed.ok()) {
      // Nothing was stored: the records must not name rows that do not exist.
      for (size_t i = 0; i < records.size(); ++i) records[i].ID = old_ids[i];
      return committed;
    }
  } else {
    RETURN_IF_ERROR(tx.Commit());
  }
  base::Log(base::StrFormat("rebuildRepoISOIndex: committed records=%zu elapsed=%s", records.size(),
                            base::FormatDuration(Clock::now() - start).c_str()));
  return base::Status::Ok();
}

}  // namespace normalization
