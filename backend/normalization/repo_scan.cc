#include "normalization/repo_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "models/tag.h"
#include "repository/file_errors.h"

namespace normalization {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kProgressEveryISOs = 100;

struct DirEntry {
  std::string name;
  bool is_dir = false;
};

bool asciiEqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string childPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// One walk below a root. Directories are read whole (and closed) before their
// children are visited, so open descriptors never pile up with the depth.
class Walker {
 public:
  explicit Walker(const std::string& root) : root_(root), start_(Clock::now()) {}

  base::Status Run() {
    // The root is followed when it is a link; nothing below it is.
    const int fd = open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return repository::pathError("open", root_, errno);
    return WalkDir(fd, root_, "");
  }

  std::vector<models::RepoISO>& records() { return records_; }
  int64_t visited() const { return visited_; }
  int64_t found() const { return static_cast<int64_t>(records_.size()); }
  Clock::duration elapsed() const { return Clock::now() - start_; }

 private:
  // Reads the directory open on `fd` (taking ownership of it), then visits its
  // entries in ascending byte order of their names.
  base::Status WalkDir(int fd, const std::string& abs, const std::string& rel) {
    std::vector<DirEntry> entries;
    RETURN_IF_ERROR(ReadEntries(fd, abs, entries));
    std::sort(entries.begin(), entries.end(),
              [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
    for (const DirEntry& e : entries) {
      const std::string child_abs = childPath(abs, e.name);
      if (e.is_dir) {
        const int child_fd =
            open(child_abs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child_fd < 0) return repository::pathError("open", child_abs, errno);
        RETURN_IF_ERROR(WalkDir(child_fd, child_abs, childPath(rel, e.name)));
        continue;
      }
      ++visited_;
      if (isISOFileName(e.name)) AddRecord(e.name, childPath(rel, e.name));
    }
    return base::Status::Ok();
  }

  base::Status ReadEntries(int fd, const std::string& abs, std::vector<DirEntry>& out) {
    DIR* dir = fdopendir(fd);
    if (dir == nullptr) {
      const int err = errno;
      close(fd);
      return repository::pathError("open", abs, err);
    }
    base::Status status;
    while (true) {
      errno = 0;
      const dirent* d = readdir(dir);
      if (d == nullptr) {
        if (errno != 0) status = repository::pathError("readdirent", abs, errno);
        break;
      }
      const char* name = d->d_name;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      bool is_dir = d->d_type == DT_DIR;
      if (d->d_type == DT_UNKNOWN) {
        // Some file systems do not report entry types; ask without following links.
        struct stat st;
        if (fstatat(dirfd(dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
          status = repository::pathError("lstat", childPath(abs, name), errno);
          break;
        }
        is_dir = S_ISDIR(st.st_mode);
      }
      out.push_back(DirEntry{name, is_dir});
    }
    closedir(dir);
    return status;
  }

  void AddRecord(const std::string& name, std::string rel) {
    models::RepoISO rec;
    rec.FileName = name;
    rec.Path = std::move(rel);
    rec.Tags = models::ExtractTagsFromFileName(name);
    rec.SizeBytes = models::UnknownRepoISOSizeBytes;
    records_.push_back(std::move(rec));
    if (records_.size() % kProgressEveryISOs == 0) {
      base::Log(base::StrFormat(
          "collectRepoISORecords: progress root=%s visited_files=%lld iso_found=%zu "
          "last_iso=%s elapsed=%s",
          base::Quote(root_).c_str(), static_cast<long long>(visited_), records_.size(),
          base::Quote(records_.back().Path).c_str(), base::FormatDuration(elapsed()).c_str()));
    }
  }

  const std::string& root_;
  const Clock::time_point start_;
  std::vector<models::RepoISO> records_;
  int64_t visited_ = 0;
};

}  // namespace

bool isISOFileName(std::string_view name) {
  const size_t dot = name.rfind('.');
  return dot != std::string_view::npos && asciiEqualFold(name.substr(dot), ".iso");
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
  std::vector<models::RepoISO>& records = walker.records();
  // The walk meets "a/b.iso" before "a.iso" (the name "a" sorts first), while
  // the list is ordered by whole paths, where "." sorts before "/".
  auto by_path = [](const models::RepoISO& a, const models::RepoISO& b) { return a.Path < b.Path; };
  if (!std::is_sorted(records.begin(), records.end(), by_path)) {
    std::sort(records.begin(), records.end(), by_path);
  }
  base::Log(base::StrFormat(
      "collectRepoISORecords: done root=%s visited_files=%lld iso_found=%lld elapsed=%s",
      base::Quote(root).c_str(), static_cast<long long>(walker.visited()),
      static_cast<long long>(walker.found()), base::FormatDuration(walker.elapsed()).c_str()));
  return std::move(records);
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
  base::Log(base::StrFormat("rebuildRepoISOIndex: committed records=%zu elapsed=%s",
                            records.size(),
                            base::FormatDuration(Clock::now() - start).c_str()));
  return base::Status::Ok();
}

}  // namespace normalization
