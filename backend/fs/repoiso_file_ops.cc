#include "fs/repoiso_file_ops.h"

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
#include "fs/beneath_root.h"
#include "fs/copy_temporary.h"
#include "fs/durable_copy.h"
#include "fs/file_errors.h"
#include "fs/make_dirs.h"
#include "fs/repo_path.h"
#include "fs/safe_file.h"

namespace fs {

const base::ErrorDetail kSourceRemovalFailed{"source removal failed"};

bool isSourceRemovalFailure(const base::Status& status) {
  return status.HasDetail(kSourceRemovalFailed);
}

const base::ErrorDetail kCrossMount{"rename across mounts"};

bool isCrossMount(const base::Status& status) { return status.HasDetail(kCrossMount); }

const base::ErrorDetail kSourceNotAccepted{"source not accepted"};

bool isSourceNotAccepted(const base::Status& status) {
  return status.HasDetail(kSourceNotAccepted);
}

base::Status sourceNotAcceptedError(const std::string& source) {
  return pathError("open", source, ENOENT).WithDetail(kSourceNotAccepted);
}

namespace {

constexpr int kMaxNumberedName = 9999;
// Upper bound of claim attempts for one placement: every lost race means one
// more name got taken, so more attempts than names cannot help.
constexpr int kMaxClaimAttempts = kMaxNumberedName + 2;

// Copies the open regular file `in` (named `source` in errors) to the new
// name `name` of the open folder `dir` (named `target` in errors): created
// exclusively, with exactly the nine permission bits of the source, flushed
// before it returns ok, removed again on failure.
base::Status CopyOpenedWithMode(const OpenedFile& in, const std::string& source, int dir,
                                const std::string& name, const std::string& target) {
  if (!S_ISREG(in.st.st_mode)) return notRegularFileError();
  const int flags = fcntl(in.fd.get(), F_GETFL);
  if (flags >= 0) fcntl(in.fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  if (lseek(in.fd.get(), 0, SEEK_SET) < 0) return pathError("read", source, errno);

  const mode_t perm = in.st.st_mode & 0777;
  base::UniqueFd out(
      openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm));
  if (!out.valid()) return pathError("open", target, errno);
  auto fail = [&](base::Status status) {
    out.reset();
    unlinkat(dir, name.c_str(), 0);
    return status;
  };
  // Held while the bytes are written: the clean-up of temporaries left by a
  // killed process passes over a file whose writer still lives.
  (void)flock(out.get(), LOCK_EX | LOCK_NB);
  // The creation mask may have cleared bits; the copy carries the source's.
  if (fchmod(out.get(), perm) != 0) return fail(pathError("chmod", target, errno));

  if (auto copied = copyFileDataDurably(in.fd.get(), out.get(), source, target); !copied.ok()) {
    return fail(copied.status());
  }
  if (const int err = out.reset(); err != 0) {
    unlinkat(dir, name.c_str(), 0);
    return pathError("close", target, err);
  }
  return base::Status::Ok();
}

// A copy under a hidden temporary name, registered as in use (see
// fs/copy_temporary.h) until this goes.
struct TemporaryCopy {
  std::string name;  // in the target's folder
  std::unique_ptr<CopyTemporaryInUse> in_use;
};

// Copies `in` to a new hidden name in the folder `at.folder`, beside the
// name `at.name`. Nothing is left behind on failure.
base::StatusOr<TemporaryCopy> CopyToTemporary(const OpenedFile& in, const std::string& source,
                                              const OpenedParent& at) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    TemporaryCopy temp;
    temp.name = newCopyTemporaryName(at.name);
    const std::string path = base::Join({at.folder.resolved, temp.name});
    temp.in_use = std::make_unique<CopyTemporaryInUse>(path);
    base::Status copied = CopyOpenedWithMode(in, source, at.folder.fd.get(), temp.name, path);
    if (copied.ok()) return temp;
    if (!copied.Is(base::ErrorKind::kConflict)) return copied;
  }
  return base::ConflictError("unable to allocate temporary copy beside " + at.path());
}

// Whether anything (a dangling link included) holds `name` in the folder.
base::StatusOr<bool> NameTaken(const OpenedParent& at, const std::string& name,
                               const std::string& path) {
  struct stat st;
  if (fstatat(at.folder.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
  if (errno != ENOENT) return pathError("stat", path, errno);
  return false;
}

// Whether the name `name` of `at`, the path `path`, is on disk or reserved.
base::StatusOr<bool> NameTakenOrReserved(const OpenedParent& at, const std::string& name,
                                         const std::string& path, const NameReserved& reserved) {
  ASSIGN_OR_RETURN(bool taken, NameTaken(at, name, path));
  return taken || (reserved && reserved(path));
}

// The wished name of `at` when free, else the first free numbered one beside
// it (see findRepoISOAvailableTargetPath), looked up in the opened folder.
// `wished` is the path the caller asked for; the result is a path beside it.
base::StatusOr<std::string> FreeNameIn(const OpenedParent& at, const std::string& wished,
                                       const NameReserved& reserved) {
  ASSIGN_OR_RETURN(bool wished_taken, NameTakenOrReserved(at, at.name, wished, reserved));
  if (!wished_taken) return at.name;
  const std::string dir = base::Dir(wished);
  const std::string ext = base::Ext(at.name);
  const std::string stem = at.name.substr(0, at.name.size() - ext.size());
  for (int n = 1; n <= kMaxNumberedName; ++n) {
    std::string candidate = stem + "_" + std::to_string(n) + ext;
    ASSIGN_OR_RETURN(bool taken,
                     NameTakenOrReserved(at, candidate, base::Join({dir, candidate}), reserved));
    if (!taken) return candidate;
  }
  return base::ConflictError("unable to allocate unique target for " + base::Quote(wished));
}

// Claims a free name for `wished` (its folder opened as `to`) by renaming
// `from_name` of the folder `from_dir` into it without replacing, taking the
// next free name after each lost race. `from` names the source in errors.
// `*exdev` tells that the rename crossed file systems (nothing happened).
base::StatusOr<std::string> ClaimFreeName(int from_dir, const std::string& from_name,
                                          const std::string& from, const OpenedParent& to,
                                          const std::string& wished, const NameReserved& reserved,
                                          bool* exdev) {
  if (exdev) *exdev = false;
  const std::string dir = base::Dir(wished);
  for (int attempt = 0; attempt < kMaxClaimAttempts; ++attempt) {
    ASSIGN_OR_RETURN(std::string name, FreeNameIn(to, wished, reserved));
    const std::string candidate = base::Join({dir, name});
    const int err = renameNoReplaceAt(from_dir, from_name, to.folder.fd.get(), name);
    if (err == 0) return candidate;
    if (err == EEXIST) continue;  // taken meanwhile: the next free one
    if (err == EXDEV && exdev) *exdev = true;
    return linkError("rename", from, candidate, err);
  }
  return base::ConflictError("unable to allocate unique target for " + base::Quote(wished));
}

// Claims a free name for the temporary copy `temp` in the folder of
// `wished` (opened as `to`), the fixed name when `next_free` is false. On
// any failure the copy is left under its temporary name, for the caller to
// remove when it sees fit (a large file's blocks take time to free).
base::StatusOr<std::string> PlaceTemporary(const TemporaryCopy& temp, const std::string& source,
                                           const OpenedParent& to, const std::string& wished,
                                           bool next_free, const NameReserved& reserved) {
  const int dir = to.folder.fd.get();
  const std::string temp_path = base::Join({base::Dir(wished), temp.name});
  base::StatusOr<std::string> placed = wished;
  if (next_free) {
    placed = ClaimFreeName(dir, temp.name, temp_path, to, wished, reserved, nullptr);
  } else if (const int err = renameNoReplaceAt(dir, temp.name, dir, to.name); err != 0) {
    placed = linkError("rename", source, wished, err);
  }
  if (!placed.ok()) return placed.status();
  if (base::Status synced = syncFolder(to.folder); !synced.ok()) {
    // Not known to be on disk: the caller keeps its source, and the copy goes
    // back to its temporary name (removed where it is should that fail).
    const std::string name = base::Base(*placed);
    if (renameNoReplaceAt(dir, name, dir, temp.name) != 0) unlinkat(dir, name.c_str(), 0);
    return synced;
  }
  return placed;
}

// Copies the open file `in` into the folder of `wished` (opened as `to`)
// and claims a free name for the copy as PlaceTemporary does; the copy is
// removed on failure.
base::StatusOr<std::string> PlaceCopy(const OpenedFile& in, const std::string& source,
                                      const OpenedParent& to, const std::string& wished,
                                      bool next_free, const NameReserved& reserved = {}) {
  ASSIGN_OR_RETURN(TemporaryCopy temp, CopyToTemporary(in, source, to));
  base::StatusOr<std::string> placed =
      PlaceTemporary(temp, source, to, wished, next_free, reserved);
  if (!placed.ok()) unlinkat(to.folder.fd.get(), temp.name.c_str(), 0);
  return placed;
}

// The folder of a path opened for a rename; a folder that is not there
// reads as the rename's own "no such file or directory".
base::StatusOr<OpenedParent> ParentForRename(const std::string& root, const std::string& path,
                                             const std::string& source, const std::string& target) {
  base::StatusOr<OpenedParent> at = openParentWithinRoot(root, path);
  if (!at.ok() && (at.status().IsNotFound() || isNotDirectory(at.status()))) {
    return linkError("rename", source, target, ENOENT);
  }
  return at;
}

}  // namespace

bool sameRepoISOPath(std::string_view a, std::string_view b) {
  return base::Clean(a) == base::Clean(b);
}

base::StatusOr<std::string> findRepoISOAvailableTargetPath(std::string_view target,
                                                           const NameReserved& reserved) {
  // A name is taken when anything exists there, a dangling link included
  // (a rename without replace would refuse it), or when it is reserved.
  auto taken = [&reserved](const std::string& path) -> base::StatusOr<bool> {
    if (reserved && reserved(path)) return true;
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
  OpenedFile in;
  in.fd = base::UniqueFd(open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in.fd.valid()) return pathError("open", source, errno);
  if (fstat(in.fd.get(), &in.st) != 0) return pathError("stat", source, errno);
  base::UniqueFd dir(open(base::Dir(target).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return pathError("open", target, errno);
  return CopyOpenedWithMode(in, source, dir.get(), base::Base(target), target);
}

base::Status renameRepoISOFile(const std::string& source_root, const std::string& source,
                               const std::string& target_root, const std::string& target) {
  ASSIGN_OR_RETURN(OpenedParent from, ParentForRename(source_root, source, source, target));
  ASSIGN_OR_RETURN(OpenedParent to, ParentForRename(target_root, target, source, target));
  return renameRepoISOFileAt(from, to, source, target);
}

base::Status renameRepoISOFileAt(const OpenedParent& from, const OpenedParent& to,
                                 const std::string& source, const std::string& target) {
  const int err = renameNoReplaceAt(from.folder.fd.get(), from.name, to.folder.fd.get(), to.name);
  if (err == 0) return base::Status::Ok();
  base::Status failed = linkError("rename", source, target, err);
  return err == EXDEV ? std::move(failed).WithDetail(kCrossMount) : failed;
}

base::Status moveRepoISOFileWithFallback(const std::string& source_root, const std::string& source,
                                         const std::string& target_root,
                                         const std::string& target) {
  base::Status renamed = renameRepoISOFile(source_root, source, target_root, target);
  if (!isCrossMount(renamed)) return renamed;
  ASSIGN_OR_RETURN(OpenedParent from, ParentForRename(source_root, source, source, target));
  ASSIGN_OR_RETURN(OpenedParent to, ParentForRename(target_root, target, source, target));
  // Refuse an occupied target before copying a whole image for nothing; the
  // final rename refuses it again should it appear meanwhile.
  struct stat st;
  if (fstatat(to.folder.fd.get(), to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return linkError("rename", source, target, EEXIST);
  }
  ASSIGN_OR_RETURN(OpenedFile in, openWithinRoot(source_root, source, OpenFor::kRead));
  RETURN_IF_ERROR(PlaceCopy(in, source, to, target, /*next_free=*/false).status());
  if (unlinkat(from.folder.fd.get(), from.name.c_str(), 0) != 0) {
    return pathError("remove", source, errno).WithDetail(kSourceRemovalFailed);
  }
  return base::Status::Ok();
}

struct StagedCopy::State {
  std::string source;
  std::string wished;
  struct stat source_st = {};
  OpenedParent to;
  TemporaryCopy temp;
  bool placed = false;

  ~State() {
    if (!placed) unlinkat(to.folder.fd.get(), temp.name.c_str(), 0);
  }
};

StagedCopy::StagedCopy() = default;
StagedCopy::StagedCopy(StagedCopy&&) noexcept = default;
StagedCopy& StagedCopy::operator=(StagedCopy&&) noexcept = default;
StagedCopy::~StagedCopy() = default;

base::StatusOr<StagedCopy> StagedCopy::Make(const std::string& source_root,
                                            const std::string& source,
                                            const std::string& target_root,
                                            const std::string& wished_target) {
  ASSIGN_OR_RETURN(OpenedFile in, openRegularFileWithinRoot(source_root, source, OpenFor::kRead));
  ASSIGN_OR_RETURN(OpenedParent to, openParentWithinRoot(target_root, wished_target));
  ASSIGN_OR_RETURN(TemporaryCopy temp, CopyToTemporary(in, source, to));
  StagedCopy out;
  out.state_ = std::make_unique<State>();
  out.state_->source = source;
  out.state_->wished = wished_target;
  out.state_->source_st = in.st;
  out.state_->to = std::move(to);
  out.state_->temp = std::move(temp);
  return out;
}

const struct stat& StagedCopy::source_stat() const { return state_->source_st; }

base::StatusOr<std::string> StagedCopy::Place(bool next_free, const NameReserved& reserved) {
  State& s = *state_;
  base::StatusOr<std::string> placed =
      PlaceTemporary(s.temp, s.source, s.to, s.wished, next_free, reserved);
  // Placed: the temporary name is not ours any more. Not placed: the copy
  // stays under it until this goes.
  if (placed.ok()) {
    s.placed = true;
    s.temp.in_use.reset();
  }
  return placed;
}

base::StatusOr<std::string> copyRepoISOFileToAvailableTarget(const std::string& source_root,
                                                             const std::string& source,
                                                             const std::string& target_root,
                                                             const std::string& wished_target,
                                                             const NameReserved& reserved) {
  ASSIGN_OR_RETURN(StagedCopy staged,
                   StagedCopy::Make(source_root, source, target_root, wished_target));
  return staged.Place(/*next_free=*/true, reserved);
}

base::Status checkNotLink(const OpenedParent& at) {
  struct stat st;
  if (fstatat(at.folder.fd.get(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISLNK(st.st_mode)) {
    return notRegularFileError();
  }
  return base::Status::Ok();
}

bool isLinkToFileWithinRoot(const std::string& root, const std::string& path) {
  base::StatusOr<OpenedParent> at = openParentWithinRoot(root, path);
  return at.ok() && !checkNotLink(*at).ok() && checkRegularFileWithinRoot(root, path).ok();
}

RelocatedFile relocateRepoISOFile(const std::string& source, const std::string& target,
                                  const std::string& root, const NameReserved& reserved,
                                  const SourceAccepted& accepted) {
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
  base::StatusOr<OpenedFile> folder = makeDirsWithinRoot(root, base::Dir(target));
  if (!folder.ok()) {
    out.status = folder.status();
    return out;
  }
  base::StatusOr<OpenedParent> from = openParentWithinRoot(root, source);
  base::StatusOr<OpenedParent> to = openParentWithinRoot(root, target);
  if (!from.ok() || !to.ok()) {
    out.status = !from.ok() ? from.status() : to.status();
    return out;
  }
  if (base::Status not_link = checkNotLink(*from); !not_link.ok()) {
    out.status = not_link;
    return out;
  }
  if (accepted && !accepted(from->path())) {
    out.status = sourceNotAcceptedError(source);
    return out;
  }

  bool exdev = false;
  base::StatusOr<std::string> placed =
      ClaimFreeName(from->folder.fd.get(), from->name, source, *to, target, reserved, &exdev);
  if (!placed.ok() && exdev) {
    base::StatusOr<OpenedFile> in = openRegularFileWithinRoot(root, source, OpenFor::kRead);
    placed = in.ok() ? PlaceCopy(*in, source, *to, target, /*next_free=*/true, reserved)
                     : base::StatusOr<std::string>(in.status());
    if (placed.ok() && unlinkat(from->folder.fd.get(), from->name.c_str(), 0) != 0) {
      out.status = pathError("remove", source, errno).WithDetail(kSourceRemovalFailed);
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

}  // namespace fs
