#include "repository/safe_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/path.h"
#include "repository/file_errors.h"
#include "repository/repo_path.h"
#include "settings/settings.h"

namespace repository {
namespace {

// The resolved name of an existing path through the kernel's own record of
// an open descriptor: three system calls, where realpath(3) reads every
// element of a long path one at a time. Empty when that is not available
// (no /proc, a name that no longer resolves); the caller then asks realpath.
std::string ResolvedByDescriptor(const std::string& path) {
  const int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return {};
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(link, buf, sizeof(buf));
  ::close(fd);
  if (n <= 0 || n >= static_cast<ssize_t>(sizeof(buf)) || buf[0] != '/') return {};
  std::string out(buf, static_cast<size_t>(n));
  constexpr std::string_view kDeleted = " (deleted)";
  if (out.size() >= kDeleted.size() &&
      out.compare(out.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
    return {};
  }
  return out;
}

base::StatusOr<std::string> RealPath(std::string_view path) {
  std::string p(path);
  if (std::string fast = ResolvedByDescriptor(p); !fast.empty()) return fast;
  char* resolved = realpath(p.c_str(), nullptr);
  if (resolved == nullptr) {
    const int err = errno;
    // A dangling link or a missing element both read as "does not exist".
    return pathError("realpath", p, err == ENOTDIR ? ENOENT : err);
  }
  std::string out(resolved);
  free(resolved);
  return out;
}

base::Status OutOfRoot() { return base::InvalidError(kPathOutOfRootText); }

// The lexical test, then both realpaths and the test on them; gives the
// resolved path.
base::StatusOr<std::string> ResolveExistingWithinRoot(std::string_view storage_root,
                                                      std::string_view abs_path) {
  if (!isPathWithinRoot(storage_root, abs_path)) return OutOfRoot();
  ASSIGN_OR_RETURN(std::string root, RealPath(storage_root));
  ASSIGN_OR_RETURN(std::string resolved, RealPath(abs_path));
  if (!isPathWithinRoot(root, resolved)) return OutOfRoot();
  return resolved;
}

}  // namespace

bool isOutOfRoot(const base::Status& status) {
  return status.Is(base::ErrorKind::kInvalid) && status.message() == kPathOutOfRootText;
}

bool isNotRegularFile(const base::Status& status) {
  return status.Is(base::ErrorKind::kInvalid) && status.message() == kNotRegularFileText;
}

bool isNotDirectory(const base::Status& status) {
  return status.Is(base::ErrorKind::kInvalid) && status.message() == kNotDirectoryText;
}

base::StatusOr<CheckedFile> checkRegularFileWithinRoot(std::string_view storage_root,
                                                       std::string_view abs_path) {
  ASSIGN_OR_RETURN(std::string resolved, ResolveExistingWithinRoot(storage_root, abs_path));
  struct stat st;
  if (stat(resolved.c_str(), &st) != 0) return pathError("stat", resolved, errno);
  if (!S_ISREG(st.st_mode)) return base::InvalidError(kNotRegularFileText);
  CheckedFile out;
  out.resolved = std::move(resolved);
  out.size = static_cast<int64_t>(st.st_size);
  out.mode = st.st_mode;
  return out;
}

base::StatusOr<std::string> checkDirectoryWithinRoot(std::string_view storage_root,
                                                     std::string_view abs_path) {
  ASSIGN_OR_RETURN(std::string resolved, ResolveExistingWithinRoot(storage_root, abs_path));
  struct stat st;
  if (stat(resolved.c_str(), &st) != 0) return pathError("stat", resolved, errno);
  if (!S_ISDIR(st.st_mode)) return base::InvalidError(kNotDirectoryText);
  return resolved;
}

base::StatusOr<std::string> checkTargetWithinRoot(std::string_view storage_root,
                                                  std::string_view abs_path) {
  if (!isPathWithinRoot(storage_root, abs_path)) return OutOfRoot();
  ASSIGN_OR_RETURN(std::string root, RealPath(storage_root));
  ASSIGN_OR_RETURN(std::string path, absolutePath(abs_path));
  // Walk up to the nearest ancestor that exists; the part below it cannot
  // hold links yet. The path is clean, so the rest holds no "..".
  std::string existing = path;
  std::string rest;
  while (true) {
    struct stat st;
    if (lstat(existing.c_str(), &st) == 0) break;
    if (errno != ENOENT && errno != ENOTDIR) return pathError("lstat", existing, errno);
    if (existing == "/") break;
    std::string base_name = base::Base(existing);
    rest = rest.empty() ? base_name : base_name + "/" + rest;
    existing = base::Dir(existing);
  }
  ASSIGN_OR_RETURN(std::string resolved, RealPath(existing));
  if (!rest.empty()) resolved = base::Join({resolved, rest});
  if (!isPathWithinRoot(root, resolved)) return OutOfRoot();
  return resolved;
}

base::StatusOr<bool> isResolvedPathWithinRoot(std::string_view root, std::string_view path) {
  ASSIGN_OR_RETURN(std::string resolved_root, RealPath(root));
  // The root itself (an existing one, as just resolved) lies within itself.
  if (base::Clean(std::string(root)) == base::Clean(std::string(path))) return true;
  ASSIGN_OR_RETURN(std::string resolved, RealPath(path));
  return isPathWithinRoot(resolved_root, resolved);
}

base::StatusOr<std::string> storageRootOf(const models::Repository& repo) {
  const settings::Settings& s = settings::Get();
  if (repo.Basic || repo.IsInternal) return s.HomeRoot();
  auto device = normalizeExternalDeviceName(repo.ExternalDeviceName);
  if (!device.ok()) return device.status().Wrap("invalid external device");
  return base::Join({s.MediaRoot(), *device});
}

}  // namespace repository
