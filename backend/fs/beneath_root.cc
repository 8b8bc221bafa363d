#include "fs/beneath_root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/path.h"
#include "fs/file_errors.h"
#include "fs/repo_path.h"
#include "fs/safe_file.h"

namespace fs {
namespace {

// Resolutions tried before a path that keeps changing under its links is
// given up as leaving the root.
constexpr int kMaxResolveAttempts = 8;

// Cleared once the kernel turns openat2 down (or by setOpenat2Enabled).
std::atomic<bool> g_openat2_available{true};

// openat2, or nothing held with errno (ENOSYS where the kernel has none).
base::UniqueFd OpenAt2(int dir_fd, const std::string& path, int flags, uint64_t resolve) {
  if (!g_openat2_available.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return base::UniqueFd();
  }
  struct open_how how = {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = resolve;
  const long fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof(how));
  if (fd < 0 && errno == ENOSYS) g_openat2_available.store(false, std::memory_order_relaxed);
  return base::UniqueFd(static_cast<int>(fd));
}

int FlagsFor(OpenFor purpose) {
  switch (purpose) {
    case OpenFor::kLookup:
      return O_PATH;
    case OpenFor::kRead:
    case OpenFor::kFolder:
      // O_NONBLOCK: a FIFO where a file or folder was wanted must not wait
      // for a writer; its type is refused by the caller.
      return O_RDONLY | O_NONBLOCK | O_NOCTTY;
  }
  return O_PATH;
}

// The path the kernel records for an open descriptor; empty when that is
// not available (no /proc) or the file is no longer named.
std::string DescriptorPath(int fd) {
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link, buf, sizeof(buf));
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof(buf)) || buf[0] != '/') return {};
  std::string out(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (out.size() >= kDeleted.size() &&
      out.compare(out.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    return {};
  }
  return out;
}

// The elements of a clean relative path ("." has none).
std::vector<std::string> Elements(const std::string& rel) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= rel.size()) {
    const size_t slash = rel.find('/', start);
    const size_t end = slash == std::string::npos ? rel.size() : slash;
    std::string part = rel.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(std::move(part));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

// Opens the relative, link-free path `rel` beneath `root_fd`, refusing any
// link on the way (ELOOP or EXDEV then). Without openat2, one element at a
// time, each opened in its parent with O_NOFOLLOW.
base::UniqueFd OpenWithoutLinks(int root_fd, const std::string& rel, int flags) {
  base::UniqueFd fd = OpenAt2(root_fd, rel, flags, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
  if (fd.valid() || errno != ENOSYS) return fd;
  const std::vector<std::string> parts = Elements(rel);
  if (parts.empty()) return base::UniqueFd(::openat(root_fd, ".", flags | O_CLOEXEC));
  base::UniqueFd dir(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!dir.valid()) return dir;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    base::UniqueFd next(
        ::openat(dir.get(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) return next;
    dir = std::move(next);
  }
  base::UniqueFd last(::openat(dir.get(), parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (!last.valid()) return last;
  struct stat st;
  if (::fstat(last.get(), &st) != 0) return base::UniqueFd();
  if (S_ISLNK(st.st_mode)) {  // O_PATH | O_NOFOLLOW opens a link itself
    errno = ELOOP;
    return base::UniqueFd();
  }
  return last;
}

// Errors of the link-free open that mean the tree changed since it was
// resolved by name: resolve again.
bool ChangedMeanwhile(int err) {
  return err == ELOOP || err == EXDEV || err == ENOENT || err == ENOTDIR || err == EAGAIN;
}

base::StatusOr<OpenedFile> Opened(base::UniqueFd fd, std::string resolved_hint,
                                  std::string_view abs_path) {
  OpenedFile out;
  out.fd = std::move(fd);
  if (::fstat(out.fd.get(), &out.st) != 0) return pathError("stat", abs_path, errno);
  out.resolved = DescriptorPath(out.fd.get());
  if (out.resolved.empty()) out.resolved = std::move(resolved_hint);
  if (out.resolved.empty()) {
    ASSIGN_OR_RETURN(out.resolved, realPathOf(abs_path));
  }
  return out;
}

}  // namespace

void setOpenat2Enabled(bool enabled) {
  g_openat2_available.store(enabled, std::memory_order_relaxed);
}

base::StatusOr<std::string> realPathOf(std::string_view path) {
  std::string p(path);
  {
    base::UniqueFd fd(::open(p.c_str(), O_PATH | O_CLOEXEC));
    if (fd.valid()) {
      if (std::string fast = DescriptorPath(fd.get()); !fast.empty()) return fast;
    }
  }
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) {
    const int err = errno;
    // A dangling link or a missing element both read as "does not exist".
    return pathError("realpath", p, err == ENOTDIR ? ENOENT : err);
  }
  std::string out(resolved);
  std::free(resolved);
  return out;
}

base::StatusOr<OpenedFile> openWithinRoot(std::string_view root, std::string_view abs_path,
                                          OpenFor purpose) {
  if (!isPathWithinRoot(root, abs_path)) return outOfRootError();
  const std::string root_text(root);
  base::UniqueFd root_fd(::open(root_text.c_str(), O_PATH | O_CLOEXEC));
  if (!root_fd.valid()) {
    const int err = errno;
    RETURN_IF_ERROR(realPathOf(root_text).status());
    return pathError("open", root_text, err);
  }
  ASSIGN_OR_RETURN(const std::string root_abs, absolutePath(root));
  ASSIGN_OR_RETURN(const std::string path, absolutePath(abs_path));
  ASSIGN_OR_RETURN(const std::string rel, base::Rel(root_abs, path));
  const int flags = FlagsFor(purpose);
  std::string root_real;

  for (int attempt = 0; attempt < kMaxResolveAttempts; ++attempt) {
    base::UniqueFd fd = OpenAt2(root_fd.get(), rel, flags, RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS);
    if (fd.valid()) return Opened(std::move(fd), {}, path);
    // Refused or failed: resolve by name as the rule reads (its failures
    // and their texts are the rule's), then open the link-free result
    // beneath the root, refusing any link that appeared since. The root's
    // own resolved path is only needed here.
    if (root_real.empty()) root_real = DescriptorPath(root_fd.get());
    if (root_real.empty()) {
      ASSIGN_OR_RETURN(root_real, realPathOf(root_text));
    }
    ASSIGN_OR_RETURN(std::string resolved, realPathOf(path));
    if (!isPathWithinRoot(root_real, resolved)) return outOfRootError();
    ASSIGN_OR_RETURN(const std::string resolved_rel, base::Rel(root_real, resolved));
    base::UniqueFd strict = OpenWithoutLinks(root_fd.get(), resolved_rel, flags);
    if (strict.valid()) return Opened(std::move(strict), std::move(resolved), path);
    const int err = errno;
    if (!ChangedMeanwhile(err)) return pathError("open", resolved, err);
  }
  return outOfRootError();
}

std::string OpenedParent::path() const { return base::Join({folder.resolved, name}); }

base::StatusOr<OpenedParent> openParentWithinRoot(std::string_view root,
                                                  std::string_view abs_path) {
  ASSIGN_OR_RETURN(const std::string path, absolutePath(abs_path));
  if (!isPathWithinRoot(root, path)) return outOfRootError();
  OpenedParent out;
  ASSIGN_OR_RETURN(out.folder, openWithinRoot(root, base::Dir(path), OpenFor::kFolder));
  if (!S_ISDIR(out.folder.st.st_mode)) return notDirectoryError();
  out.name = base::Base(path);
  return out;
}

base::StatusOr<OpenedFile> makeDirsWithinRoot(std::string_view root, std::string_view abs_dir) {
  ASSIGN_OR_RETURN(const std::string dir, absolutePath(abs_dir));
  base::StatusOr<OpenedFile> opened = openWithinRoot(root, dir, OpenFor::kFolder);
  if (opened.ok()) {
    if (!S_ISDIR(opened->st.st_mode)) return pathError("mkdir", dir, ENOTDIR);
    return opened;
  }
  if (!opened.status().IsNotFound() || base::Clean(root) == dir) return opened.status();
  ASSIGN_OR_RETURN(OpenedFile parent, makeDirsWithinRoot(root, base::Dir(dir)));
  const std::string name = base::Base(dir);
  if (::mkdirat(parent.fd.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
    return pathError("mkdir", dir, errno);
  }
  // Made here or by another operation meanwhile: open what is there now.
  ASSIGN_OR_RETURN(OpenedFile made, openWithinRoot(root, dir, OpenFor::kFolder));
  if (!S_ISDIR(made.st.st_mode)) return pathError("mkdir", dir, ENOTDIR);
  return made;
}

int removeNameAt(int dir, const std::string& name) {
  if (::unlinkat(dir, name.c_str(), 0) == 0) return 0;
  if (errno != EISDIR) return errno;
  return ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 ? 0 : errno;
}

base::Status removeWithinRoot(std::string_view root, std::string_view abs_path) {
  ASSIGN_OR_RETURN(OpenedParent at, openParentWithinRoot(root, abs_path));
  if (const int err = removeNameAt(at.folder.fd.get(), at.name); err != 0) {
    return pathError("remove", abs_path, err);
  }
  return base::Status::Ok();
}

base::Status syncFolder(const OpenedFile& folder) {
  if (::fsync(folder.fd.get()) != 0 && errno != EINVAL) {
    return pathError("sync", folder.resolved, errno);
  }
  return base::Status::Ok();
}

int renameNoReplaceAt(int from_dir, const std::string& from_name, int to_dir,
                      const std::string& to_name) {
  if (::renameat2(from_dir, from_name.c_str(), to_dir, to_name.c_str(), RENAME_NOREPLACE) == 0) {
    return 0;
  }
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  if (::linkat(from_dir, from_name.c_str(), to_dir, to_name.c_str(), 0) == 0) {
    if (::unlinkat(from_dir, from_name.c_str(), 0) == 0) return 0;
    const int unlink_err = errno;
    ::unlinkat(to_dir, to_name.c_str(), 0);  // back to one name: the source
    return unlink_err;
  }
  const int link_err = errno;
  if (link_err != EPERM && link_err != EOPNOTSUPP && link_err != ENOSYS) return link_err;
  struct stat st;
  if (::fstatat(to_dir, to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::renameat(from_dir, from_name.c_str(), to_dir, to_name.c_str()) == 0 ? 0 : errno;
}

}  // namespace fs
