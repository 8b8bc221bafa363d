/*
 * Copies a record's file across mounts and removes whichever copy its row ends up not naming.
 * Needed asks whether a rename from the source's opened folder can reach the target. Place checks
 * the source and target and stages a copy with the catalogue lock released. Back under the lock it
 * reads the row again and stats the source again, then renames the copy to a free name and
 * remembers the source's folder, its stat, the root and the placed path. DropSource or DropCopy
 * use those remembered values afterwards, so Place must have succeeded first.
 */
#include "records/relocation_across_mounts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/path.h"
#include "fs/background_release.h"
#include "fs/copy_temporary.h"
#include "fs/file_errors.h"
#include "fs/make_dirs.h"
#include "fs/mount_identity.h"
#include "fs/safe_file.h"

namespace records {
namespace {

fs::RelocatedFile failed(base::Status status) {
  fs::RelocatedFile out;
  out.status = std::move(status);
  return out;
}

// The same file, unchanged: device, inode, size and modification time.
bool sameFile(const struct stat& a, const struct stat& b) {
  // Size and nanosecond modification time are compared too, so a file rewritten in place under the
  // same inode counts as changed.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Sets the name `name` of the folder `dir` aside if it is still the file
// `st` names, and removes it in the background; the errno of the failure.
int setAsideAndRelease(int dir, const std::string& name, const struct stat& st) {
  fs::FileSetAside aside;
  // Device and inode are passed, so a name that now names some other file is left alone; a nonzero
  // errno releases nothing.
  const int err = aside.SetAsideIf(dir, name, st.st_dev, st.st_ino);
  if (err == 0) fs::releaseInBackground(std::move(aside));
  return err;
}

}  // namespace

bool RelocationAcrossMounts::Needed(const std::string& root, const std::string& source,
                                    const std::string& target) {
  base::StatusOr<fs::OpenedParent> at = fs::openParentWithinRoot(root, source);
  // An unopenable source folder gives false, so the caller takes the ordinary rename path, which
  // reports the error.
  return at.ok() && !fs::renamesInto(*at, target);
}

fs::RelocatedFile RelocationAcrossMounts::Place(orm::Conn& repo_db, models::RepoISO* record,
                                                const std::string& root, const std::string& source,
                                                const std::string& target,
                                                const fs::NameReserved& reserved,
                                                const fs::SourceAccepted& accepted,
                                                CatalogueLock* lock) {
  if (auto checked = fs::checkRegularFileWithinRoot(root, source); !checked.ok()) {
    return failed(checked.status());
  }
  if (auto place = fs::checkTargetWithinRoot(root, target); !place.ok()) {
    return failed(place.status());
  }
  if (auto folder = fs::makeDirsWithinRoot(root, base::Dir(target)); !folder.ok()) {
    return failed(folder.status());
  }
  base::StatusOr<fs::OpenedParent> at = fs::openParentWithinRoot(root, source);
  if (!at.ok()) return failed(at.status());
  if (base::Status not_link = fs::checkNotLink(*at); !not_link.ok()) return failed(not_link);
  if (accepted && !accepted(at->path())) return failed(fs::sourceNotAcceptedError(source));
  // Built before any work so that every "changed meanwhile" exit below returns the same kNotFound
  // error as a vanished source.
  const base::Status changed = fs::linkError("rename", source, target, ENOENT);

  // Relock runs before the staging result is checked, so the lock is held on every return from
  // here.
  lock->Unlock();
  base::StatusOr<fs::StagedCopy> staged = fs::StagedCopy::Make(root, source, root, target);
  lock->Relock();
  if (!staged.ok()) return failed(staged.status());
  // From here on a copy that is not placed goes in the background.
  struct Release {
    base::StatusOr<fs::StagedCopy>* staged;
    // Any early return after staging hands the unplaced copy to a background release; nulling
    // `staged` once it is placed turns this off.
    ~Release() {
      if (staged != nullptr && staged->ok()) fs::releaseInBackground(std::move(**staged));
    }
  } release{&staged};

  base::StatusOr<models::RepoISO> now = repo_db.FindByKey<models::RepoISO>(record->ID);
  // A row deleted meanwhile is reported as the source being gone; other database errors pass
  // through unchanged.
  if (!now.ok()) return failed(now.status().IsNotFound() ? changed : now.status());
  struct stat st;
  // Three checks under the lock: the row's path is unchanged, the source name still exists (links
  // not followed), and it is the very file that was copied.
  if (now->Path != record->Path ||
      ::fstatat(at->folder.fd.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !sameFile(st, staged->source_stat())) {
    return failed(changed);
  }
  base::StatusOr<std::string> placed = staged->Place(/*next_free=*/true, reserved);
  if (!placed.ok()) return failed(placed.status());
  release.staged = nullptr;
  *record = *std::move(now);
  // These members are set only on this success path, so a later DropSource on a failed Place finds
  // no source_at_ and returns.
  source_at_ = *std::move(at);
  source_st_ = st;
  root_ = root;
  placed_ = *placed;

  fs::RelocatedFile out;
  out.moved = true;
  // `moved` is already true, so even a failure here still reports that a file was placed.
  base::StatusOr<std::string> rel = base::Rel(root, *placed);
  if (!rel.ok()) {
    out.status = rel.status();
    return out;
  }
  out.abs_path = *std::move(placed);
  out.rel_path = *std::move(rel);
  return out;
}

void RelocationAcrossMounts::DropSource() {
  if (!source_at_) return;
  (void)setAsideAndRelease(source_at_->folder.fd.get(), source_at_->name, source_st_);
}

base::Status RelocationAcrossMounts::DropCopy() {
  // The placed name is stat'ed again, so only the file found there now is set aside.
  base::StatusOr<fs::OpenedParent> at = fs::openParentWithinRoot(root_, placed_);
  if (!at.ok()) return at.status();
  struct stat st;
  if (::fstatat(at->folder.fd.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return fs::pathError("stat", placed_, errno);
  }
  if (const int err = setAsideAndRelease(at->folder.fd.get(), at->name, st); err != 0) {
    return fs::pathError("remove", placed_, err);
  }
  return base::Status::Ok();
}

}  // namespace records
