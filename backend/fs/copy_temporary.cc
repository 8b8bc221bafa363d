#include "fs/copy_temporary.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

#include "base/format.h"
#include "base/path.h"
#include "base/thread_annotations.h"
#include "fs/beneath_root.h"
#include "fs/file_errors.h"
#include "fs/repo_path.h"

namespace fs {
namespace {

constexpr std::string_view kTemporaryMark = ".partial-";
constexpr size_t kRandomHexDigits = 16;

std::string RandomHex() {
  uint8_t bytes[kRandomHexDigits / 2];
  size_t got = 0;
  while (got < sizeof(bytes)) {
    const ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(n);
  }
  std::string out;
  char buf[3];
  for (size_t i = 0; i < sizeof(bytes); ++i) {
    std::snprintf(buf, sizeof(buf), "%02x", i < got ? bytes[i] : static_cast<uint8_t>(rand()));
    out += buf;
  }
  return out;
}

// The names (last elements) of the temporaries in use, each as many times
// as it is registered. A name carries 64 random bits, so it names one
// temporary wherever it lies, and it reads the same whether the folder was
// reached through links or not.
class InUseNames {
 public:
  static InUseNames& Get() {
    static auto* names = new InUseNames();  // lives to the end of the process
    return *names;
  }

  void Add(const std::string& name) {
    base::MutexLock lock(&mu_);
    names_.insert(name);
  }
  // Takes back one registration of `name`.
  void Drop(const std::string& name) {
    base::MutexLock lock(&mu_);
    if (auto it = names_.find(name); it != names_.end()) names_.erase(it);
  }
  bool Has(const std::string& name) {
    base::MutexLock lock(&mu_);
    return names_.count(name) != 0;
  }

 private:
  base::Mutex mu_;
  std::multiset<std::string> names_ DS_GUARDED_BY(mu_);
};

bool IsInUse(const std::string& path) { return InUseNames::Get().Has(base::Base(path)); }

// Removes the temporary `name` of the open folder `dir_fd` (path `path`)
// when no copy writes it; true when removed.
bool RemoveWhenStale(int dir_fd, const std::string& name, const std::string& path) {
  if (IsInUse(path)) return false;
  const base::UniqueFd fd(
      openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return false;
  bool removed = false;
  struct stat held, named;
  // The lock is free only when no writer holds it; the name must still be
  // the file locked (not renamed into place and replaced meanwhile).
  if (flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && fstat(fd.get(), &held) == 0 &&
      S_ISREG(held.st_mode) && fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      named.st_dev == held.st_dev && named.st_ino == held.st_ino && !IsInUse(path)) {
    removed = unlinkat(dir_fd, name.c_str(), 0) == 0;
  }
  return removed;
}

// The entries of the open folder `fd` (closed here), without "." and "..".
std::vector<std::pair<std::string, unsigned char>> ReadEntries(base::UniqueFd fd) {
  std::vector<std::pair<std::string, unsigned char>> out;
  DIR* dir = fdopendir(fd.get());
  if (dir == nullptr) return out;
  (void)fd.release();  // the stream owns it now
  while (dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    out.emplace_back(name, e->d_type);
  }
  closedir(dir);
  return out;
}

// Folders deeper than this below a root are not walked (each level holds
// one descriptor while its subfolders are swept).
constexpr int kMaxSweepDepth = 128;

// Sweeps the open folder `dir_fd` (path `dir`, owned by the caller) and the
// folders below it, each opened relative to its parent without following a
// link, so that the walk cannot be led out of the root.
void SweepFolder(int dir_fd, const std::string& dir, int depth, std::vector<std::string>* removed) {
  base::UniqueFd list_fd(dup(dir_fd));
  if (!list_fd.valid()) return;
  for (const auto& [name, type] : ReadEntries(std::move(list_fd))) {
    const std::string path = base::Join({dir, name});
    unsigned char kind = type;
    if (kind == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      kind = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
    }
    if (kind == DT_DIR && depth < kMaxSweepDepth) {
      const base::UniqueFd sub(
          openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!sub.valid()) continue;  // unreadable, or replaced by a link meanwhile
      SweepFolder(sub.get(), path, depth + 1, removed);
    } else if (kind == DT_REG && isCopyTemporaryName(name) && RemoveWhenStale(dir_fd, name, path)) {
      removed->push_back(path);
    }
  }
}

}  // namespace

std::string newCopyTemporaryName(std::string_view name) {
  // "." + name + mark + hex must fit in one name of the file system: a long
  // name gives up its end, never inside a UTF-8 sequence (a cut sequence
  // would still be a valid name, but not a readable one in a listing).
  constexpr size_t kNameRoom = NAME_MAX - 1 - kTemporaryMark.size() - kRandomHexDigits;
  size_t keep = std::min(name.size(), kNameRoom);
  while (keep > 0 && keep < name.size() &&
         (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) {
    --keep;
  }
  return "." + std::string(name.substr(0, keep)) + std::string(kTemporaryMark) + RandomHex();
}

std::string newCopyTemporaryPath(const std::string& dir, const std::string& name) {
  return base::Join({dir, newCopyTemporaryName(name)});
}

bool isCopyTemporaryName(std::string_view file_name) {
  const size_t mark = file_name.rfind(kTemporaryMark);
  if (file_name.size() < 1 + kTemporaryMark.size() + kRandomHexDigits || file_name[0] != '.' ||
      mark == std::string_view::npos || mark == 0 ||
      file_name.size() - mark - kTemporaryMark.size() != kRandomHexDigits) {
    return false;
  }
  const std::string_view hex = file_name.substr(mark + kTemporaryMark.size());
  return std::all_of(hex.begin(), hex.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

CopyTemporaryInUse::CopyTemporaryInUse(std::string path) : name_(base::Base(path)) {
  InUseNames::Get().Add(name_);
}

CopyTemporaryInUse::~CopyTemporaryInUse() { InUseNames::Get().Drop(name_); }

base::StatusOr<std::vector<std::string>> sweepStaleCopyTemporaries(const std::string& root) {
  const base::UniqueFd root_fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) return pathError("open", root, errno);
  std::vector<std::string> removed;
  SweepFolder(root_fd.get(), base::Clean(root), 0, &removed);
  return removed;
}

FileSetAside::FileSetAside(FileSetAside&& other) noexcept
    : dir_(std::move(other.dir_)), name_(std::move(other.name_)), temp_(std::move(other.temp_)) {}

FileSetAside& FileSetAside::operator=(FileSetAside&& other) noexcept {
  if (this != &other) {
    Remove();
    dir_ = std::move(other.dir_);
    name_ = std::move(other.name_);
    temp_ = std::move(other.temp_);
  }
  return *this;
}

int FileSetAside::SetAside(int dir, const std::string& name) {
  Remove();
  base::UniqueFd kept(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!kept.valid()) return errno;
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string temp = newCopyTemporaryName(name);
    const int err = renameNoReplaceAt(dir, name, dir, temp);
    if (err == EEXIST) continue;
    if (err != 0) return err;
    dir_ = std::move(kept);
    name_ = name;
    temp_ = std::move(temp);
    return 0;
  }
  return EEXIST;
}

int FileSetAside::SetAsideIf(int dir, const std::string& name, dev_t dev, ino_t ino) {
  if (const int err = SetAside(dir, name); err != 0) return err;
  struct stat st;
  if (::fstatat(dir_.get(), temp_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && st.st_dev == dev &&
      st.st_ino == ino) {
    return 0;
  }
  // Not the file meant: it goes back (kept under the temporary name should
  // its own name have been taken again meanwhile).
  (void)renameNoReplaceAt(dir_.get(), temp_, dir, name);
  Forget();
  return ESTALE;
}

int FileSetAside::PutBack() {
  if (!dir_.valid()) return ENOENT;
  if (const int err = renameNoReplaceAt(dir_.get(), temp_, dir_.get(), name_); err != 0) {
    return err;
  }
  Forget();
  return 0;
}

void FileSetAside::Remove() {
  if (!dir_.valid()) return;
  (void)::unlinkat(dir_.get(), temp_.c_str(), 0);
  Forget();
}

void FileSetAside::Forget() {
  (void)dir_.reset();
  name_.clear();
  temp_.clear();
}

}  // namespace fs
