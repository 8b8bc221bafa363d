// A relocation whose wished place lies on another mount than the record's
// file (a sub-folder of the root that is a mount point, or a bind mount of
// another folder): no rename can take the file there, so it is copied, and
// the copy is staged with the catalogue lock let go, never under it.
//
// The file and its record never part, a kill included:
//   1. the copy is written and flushed under a temporary name beside the
//      wished place with the lock let go (a kill leaves a temporary that
//      the start-up sweep removes);
//   2. under the lock again the record must be as it was (the same path)
//      and its file the very file the copy was read from (device, inode,
//      size, modification time); else nothing changed, and the copy goes;
//   3. the copy is renamed to the first free name (a kill leaves the source
//      named by the row: start-up removes the copy beside it, found by its
//      content);
//   4. the caller updates the row, and only then is the source's name set
//      aside (a kill in between: start-up removes the source the row no
//      longer names, found by its inode and content); when the row cannot
//      take the copy, the copy is set aside instead.
// What is set aside is removed on a thread of its own
// (fs/background_release.h).
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>

#include "fs/beneath_root.h"
#include "fs/repoiso_file_ops.h"
#include "models/repoiso.h"
#include "orm/conn.h"
#include "records/catalogue_lock.h"

namespace records {

// One relocation across mounts, from the copy to the removal of the file
// the row no longer names.
class RelocationAcrossMounts {
 public:
  // Whether `source` (inside `root`) lies on another mount than the folder
  // of `target`; false when the source's folder cannot be opened (the
  // rename then answers that).
  static bool Needed(const std::string& root, const std::string& source, const std::string& target);

  // Steps 1 to 3 for `*record` (its row in `repo_db`) from `source` to
  // `target` or the next free name beside it inside `root`, passing over
  // the names `reserved` holds; `*lock` is the caller's, let go for step 1
  // and held again on return. On success *record is the row as read again.
  // A record or file changed meanwhile fails as the rename of a file gone
  // (kNotFound "rename <source> <target>: no such file or directory"). A
  // source that `accepted` refuses, asked of its folder as opened (the one
  // the copy is checked against and the source removed from), is
  // fs::sourceNotAcceptedError, nothing copied.
  fs::RelocatedFile Place(orm::Conn& repo_db, models::RepoISO* record, const std::string& root,
                          const std::string& source, const std::string& target,
                          const fs::NameReserved& reserved, const fs::SourceAccepted& accepted,
                          CatalogueLock* lock);

  // Step 4 once the row names the copy: the source's name is set aside and
  // removed in the background.
  void DropSource();
  // Step 4 when the row could not take the copy: the copy's name is set
  // aside and removed in the background; the source stays where the row
  // names it. Ok, or why the copy could not be taken away.
  base::Status DropCopy();

 private:
  std::optional<fs::OpenedParent> source_at_;
  struct stat source_st_ = {};
  std::string root_;
  std::string placed_;
};

}  // namespace records
