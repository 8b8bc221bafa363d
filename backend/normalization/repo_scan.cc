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
#include "base/unique_fd.h"
#include "fs/file_errors.h"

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

std::string ChildPath(std::string_view dir, std::string_view name) {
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
    base::UniqueFd dir(open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid()) return fs::pathError("open", root_, errno);
    return WalkDir(std::move(dir), root_, "");
  }

  // The relative paths found, in walk order.
  ScannedISOList& FoundList() { return found_; }
  int64_t Visited() const { return visited_; }
  int64_t Found() const { return static_cast<int64_t>(found_.Size()); }
  Clock::duration Elapsed() const { return Clock::now() - start_; }

 private:
  // Reads the directory open on `dir` and closes it, then visits its entries
  // in ascending byte order of their names.
  base::Status WalkDir(base::UniqueFd dir, const std::string& abs, const std::string& rel) {
    DirListing listing;
    RETURN_IF_ERROR(ReadEntries(std::move(dir), abs, listing));
    listing.SortByName();
    for (const DirListing::Entry& e : listing.entries) {
      const std::string_view name = listing.Name(e);
      if (e.is_dir) {
        if (!skip_.folders.empty() && skip_.folders.count(ChildPath(rel, name)) != 0) continue;
        const std::string child_abs = ChildPath(abs, name);
        base::UniqueFd child(
            open(child_abs.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child.valid()) return fs::pathError("open", child_abs, errno);
        RETURN_IF_ERROR(WalkDir(std::move(child), child_abs, ChildPath(rel, name)));
        continue;
      }
      if (!skip_.files.empty() && skip_.files.count(ChildPath(rel, name)) != 0) continue;
      ++visited_;
      if (isISOFileName(name)) AddISO(ChildPath(rel, name));
    }
    return base::Status::Ok();
  }

  // Reads every entry of the directory open on `dir`, which closes when the
  // call is over. Entries are read straight into one buffer kept for the
  // whole walk.
  base::Status ReadEntries(base::UniqueFd dir, const std::string& abs, DirListing& out) {
    return ReadOpenDir(dir.get(), abs, out);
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
            return fs::pathError("lstat", ChildPath(abs, name), errno);
          }
          is_dir = S_ISDIR(st.st_mode);
        }
        out.Add(name, is_dir);
      }
    }
  }

  void AddISO(std::string_view rel) {
    found_.Append(rel);
    if (found_.Size() % kProgressEveryISOs == 0) {
      base::Log(base::StrFormat(
          "collectRepoISORecords: progress root=%s visited_files=%lld iso_found=%zu "
          "last_iso=%s elapsed=%s",
          base::Quote(root_).c_str(), static_cast<long long>(visited_), found_.Size(),
          base::Quote(rel).c_str(), base::FormatDuration(Elapsed()).c_str()));
    }
  }

  const std::string& root_;
  const ScanExclusions& skip_;
  const Clock::time_point start_;
  ScannedISOList found_;
  std::vector<char> buffer_;
  int64_t visited_ = 0;
};

}  // namespace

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
        base::Quote(root).c_str(), static_cast<long long>(walker.Visited()),
        static_cast<long long>(walker.Found()), base::FormatDuration(walker.Elapsed()).c_str(),
        status.message().c_str()));
    return status;
  }
  // The walk meets "a/b.iso" before "a.iso" (the name "a" sorts first), while
  // the list is ordered by whole paths, where "." sorts before "/".
  walker.FoundList().SortByPath();
  base::Log(base::StrFormat(
      "collectRepoISORecords: done root=%s visited_files=%lld iso_found=%lld elapsed=%s",
      base::Quote(root).c_str(), static_cast<long long>(walker.Visited()),
      static_cast<long long>(walker.Found()), base::FormatDuration(walker.Elapsed()).c_str()));
  return std::move(walker.FoundList());
}

base::StatusOr<std::vector<models::RepoISO>> collectRepoISORecords(const std::string& root,
                                                                   const ScanExclusions& skip) {
  ASSIGN_OR_RETURN(ScannedISOList list, collectRepoISOList(root, skip));
  std::vector<models::RepoISO> records;
  records.reserve(list.Size());
  for (size_t i = 0; i < list.Size(); ++i) records.push_back(list.Record(i));
  return records;
}

}  // namespace normalization
