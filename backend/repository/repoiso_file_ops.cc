#include "repository/repoiso_file_ops.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "base/format.h"
#include "base/path.h"
#include "repository/copy_temporary.h"
#include "repository/durable_copy.h"
#include "repository/file_errors.h"
#include "repository/make_dirs.h"
#include "repository/repo_path.h"
#include "repository/safe_file.h"

namespace repository {
namespace {

constexpr int kMaxNumberedName = 9999;
// Upper bound of claim attempts for one placement: every lost race means one
// more name got taken, so more attempts than names cannot help.
constexpr int kMaxClaimAttempts = kMaxNumberedName + 2;

// Closes a descriptor at scope end.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { Reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes now; the close's errno, 0 on success.
  int Reset() {
    if (fd_ < 0) return 0;
    const int rc = close(fd_);
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// 0, or the errno of the failed rename. Never replaces `to`: EEXIST when it
// exists. File systems that refuse RENAME_NOREPLACE get link() + unlink(),
// which fails with EEXIST as well; a file system without hard links gets a
// plain rename after a check that the name is free (the only case where a
// race could still replace a file).
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
  if (link(from.c_str(), to.c_str()) == 0) {
    if (unlink(from.c_str()) == 0) return 0;
    const int unlink_err = errno;
    unlink(to.c_str());  // back to one name: the source
    return unlink_err;
  }
  const int link_err = errno;
  if (link_err != EPERM && link_err != EOPNOTSUPP && link_err != ENOSYS) return link_err;
  struct stat st;
  if (lstat(to.c_str(), &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Flushes a folder, so that a name just renamed into it survives a crash:
// before an add records the copy, before a cross-device move removes its
// source. A folder that cannot be opened for it, or a file system that does
// not flush folders (EINVAL), is left as it is; a flush that fails is an
// error, since the new name may then be lost.
base::Status SyncDir(const std::string& dir) {
  Fd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return base::Status::Ok();
  if (fsync(fd.get()) != 0 && errno != EINVAL) return pathError("sync", dir, errno);
  return base::Status::Ok();
}

// A copy under a hidden temporary name, registered as in use (see
// repository/copy_temporary.h) until this goes.
struct TemporaryCopy {
  std::string path;
  std::unique_ptr<CopyTemporaryInUse> in_use;
};

// Copies `source` to a new hidden name in `dir`. Nothing is left behind on
// failure.
base::StatusOr<TemporaryCopy> CopyToTemporary(const std::string& source, const std::string& dir,
                                              const std::string& name) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    TemporaryCopy temp;
    temp.path = newCopyTemporaryPath(dir, name);
    temp.in_use = std::make_unique<CopyTemporaryInUse>(temp.path);
    base::Status copied = copyRepoISOFileWithMode(source, temp.path);
    if (copied.ok()) return temp;
    if (!copied.Is(base::ErrorKind::kConflict)) return copied;
  }
  return base::ConflictError("unable to allocate temporary copy beside " + base::Join({dir, name}));
}

// Claims a free name for `wished` by renaming `from` into it without
// replacing, taking the next free name after each lost race. `*exdev` tells
// that the rename crossed file systems (nothing happened then).
base::StatusOr<std::string> ClaimFreeName(const std::string& from, const std::string& wished,
                                          bool* exdev) {
  if (exdev) *exdev = false;
  for (int attempt = 0; attempt < kMaxClaimAttempts; ++attempt) {
    ASSIGN_OR_RETURN(std::string candidate, findRepoISOAvailableTargetPath(wished));
    const int err = RenameNoReplace(from, candidate);
    if (err == 0) return candidate;
    if (err == EEXIST) continue;  // taken meanwhile: the next free one
    if (err == EXDEV && exdev) *exdev = true;
    return linkError("rename", from, candidate, err);
  }
  return base::ConflictError("unable to allocate unique target for " + base::Quote(wished));
}

// Copies `source` into the folder of `wished` and claims a free name for the
// copy (fixed name when `next_free` is false); the temporary copy goes away
// on any failure.
base::StatusOr<std::string> PlaceCopy(const std::string& source, const std::string& wished,
                                      bool next_free) {
  const std::string dir = base::Dir(wished);
  ASSIGN_OR_RETURN(TemporaryCopy temp, CopyToTemporary(source, dir, base::Base(wished)));
  base::StatusOr<std::string> placed = wished;
  if (next_free) {
    placed = ClaimFreeName(temp.path, wished, nullptr);
  } else if (const int err = RenameNoReplace(temp.path, wished); err != 0) {
    placed = linkError("rename", source, wished, err);
  }
  if (!placed.ok()) {
    unlink(temp.path.c_str());
    return placed.status();
  }
  if (base::Status synced = SyncDir(dir); !synced.ok()) {
    unlink(placed->c_str());  // not known to be on disk: the caller keeps its source
    return synced;
  }
  return placed;
}

}  // namespace

base::StatusOr<std::string> resolveRepoISOAbsPath(std::string_view root,
                                                  std::string_view record_path) {
  std::string p(record_path);
  std::replace(p.begin(), p.end(), '\\', '/');
  const size_t begin = p.find_first_not_of('/');
  if (begin == std::string::npos) return base::InvalidError("empty repo iso path");
  const size_t end = p.find_last_not_of('/');
  p = p.substr(begin, end - begin + 1);
  std::string joined = base::Join({root, p});
  if (!isPathWithinRoot(root, joined)) return base::InvalidError(kPathOutOfRootText);
  return joined;
}

bool sameRepoISOPath(std::string_view a, std::string_view b) {
  return base::Clean(a) == base::Clean(b);
}

base::StatusOr<std::string> findRepoISOAvailableTargetPath(std::string_view target) {
  // A name is taken when anything exists there, a dangling link included
  // (a rename without replace would refuse it).
  auto taken = [](const std::string& path) -> base::StatusOr<bool> {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return true;
    const int err = errno;
    if (err != ENOENT) return pathError("stat", path, err);
    if (lstat(path.c_str(), &st) == 0) return true;
    return false;
  };
  const std::string wished(target);
  ASSIGN_OR_RETURN(bool wished_taken, taken(wished));
  if (!wished_taken) return wished;

  const std::string dir = base::Dir(wished);
  const std::string name = base::Base(wished);
  const std::string ext = base::Ext(name);
  const std::string stem = name.substr(0, name.size() - ext.size());
  for (int n = 1; n <= kMaxNumberedName; ++n) {
    std::string candidate = base::Join({dir, stem + "_" + std::to_string(n) + ext});
    ASSIGN_OR_RETURN(bool candidate_taken, taken(candidate));
    if (!candidate_taken) return candidate;
  }
  return base::ConflictError("unable to allocate unique target for " + base::Quote(wished));
}

base::Status copyRepoISOFileWithMode(const std::string& source, const std::string& target) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  Fd in(open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in.valid()) return pathError("open", source, errno);
  struct stat st;
  if (fstat(in.get(), &st) != 0) return pathError("stat", source, errno);
  if (!S_ISREG(st.st_mode)) return base::InvalidError(kNotRegularFileText);
  const int flags = fcntl(in.get(), F_GETFL);
  if (flags >= 0) fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK);

  const mode_t perm = st.st_mode & 0777;
  Fd out(open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
  if (!out.valid()) return pathError("open", target, errno);
  auto fail = [&](base::Status status) {
    out.Reset();
    unlink(target.c_str());
    return status;
  };
  // Held while the bytes are written: the clean-up of temporaries left by a
  // killed process passes over a file whose writer still lives.
  (void)flock(out.get(), LOCK_EX | LOCK_NB);
  // The creation mask may have cleared bits; the copy carries the source's.
  if (fchmod(out.get(), perm) != 0) return fail(pathError("chmod", target, errno));

  if (auto copied = copyFileDataDurably(in.get(), out.get(), source, target); !copied.ok()) {
    return fail(copied.status());
  }
  if (const int err = out.Reset(); err != 0) {
    unlink(target.c_str());
    return pathError("close", target, err);
  }
  return base::Status::Ok();
}

base::Status moveRepoISOFileWithFallback(const std::string& source, const std::string& target) {
  const int err = RenameNoReplace(source, target);
  if (err == 0) return base::Status::Ok();
  if (err != EXDEV) return linkError("rename", source, target, err);
  // Refuse an occupied target before copying a whole image for nothing; the
  // final rename refuses it again should it appear meanwhile.
  struct stat st;
  if (lstat(target.c_str(), &st) == 0) return linkError("rename", source, target, EEXIST);
  RETURN_IF_ERROR(PlaceCopy(source, target, /*next_free=*/false).status());
  if (unlink(source.c_str()) != 0) return pathError("remove", source, errno);
  return base::Status::Ok();
}

base::StatusOr<std::string> copyRepoISOFileToAvailableTarget(const std::string& source,
                                                             const std::string& wished_target) {
  return PlaceCopy(source, wished_target, /*next_free=*/true);
}

RelocatedFile relocateRepoISOFile(const std::string& source, const std::string& target,
                                  const std::string& root) {
  RelocatedFile out;
  if (sameRepoISOPath(source, target)) {
    auto rel = base::Rel(root, target);
    if (!rel.ok()) {
      out.status = rel.status();
      return out;
    }
    out.abs_path = target;
    out.rel_path = *rel;
    return out;
  }
  if (auto checked = checkRegularFileWithinRoot(root, source); !checked.ok()) {
    out.status = checked.status();
    return out;
  }
  if (auto place = checkTargetWithinRoot(root, target); !place.ok()) {
    out.status = place.status();
    return out;
  }
  if (base::Status made = makeDirAll(base::Dir(target)); !made.ok()) {
    out.status = made;
    return out;
  }

  bool exdev = false;
  base::StatusOr<std::string> placed = ClaimFreeName(source, target, &exdev);
  if (!placed.ok() && exdev) {
    placed = PlaceCopy(source, target, /*next_free=*/true);
    if (placed.ok() && unlink(source.c_str()) != 0) {
      out.status = pathError("remove", source, errno);
      return out;
    }
  }
  if (!placed.ok()) {
    out.status = placed.status();
    return out;
  }
  out.moved = true;
  auto rel = base::Rel(root, *placed);
  if (!rel.ok()) {
    out.status = rel.status();
    return out;
  }
  out.abs_path = std::move(placed).value();
  out.rel_path = *rel;
  return out;
}

}  // namespace repository
