// Resolve once, act on what was resolved: the way every file of a repository
// is reached.
//
// Checking a path ("a regular file inside the resolved root") and then
// opening, renaming or removing it by name leaves a gap in which a folder on
// the way can be swapped for a link, and the operation then lands wherever
// the link points. Here the root is opened as a directory descriptor and the
// path below it is resolved by the kernel beneath that descriptor
// (openat2 RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS): links that stay inside
// the root are followed, a link out of the root fails. What the caller gets
// is an open descriptor of the very file (or folder) that passed, and every
// later step reads from it, or renames, links and removes through the open
// parent folder by the last name only.
//
// Where the kernel refuses a path that the rule accepts (an absolute link
// whose target lies inside the root, a relative one that leaves the root and
// comes back), the path is resolved by name, checked against the resolved
// root as before, and the link-free result is then opened beneath the root
// descriptor refusing any link at all (or, without openat2, walked one
// element at a time with O_NOFOLLOW). A link swapped in meanwhile makes that
// open fail, and the whole resolution starts again, a bounded number of
// times. The failures and their texts are those of fs/safe_file.h.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/status.h"
#include "base/unique_fd.h"

namespace fs {

// `path` with every link resolved (it must exist): "realpath <path>: ..."
// otherwise, a dangling link or a missing element reading as kNotFound.
base::StatusOr<std::string> realPathOf(std::string_view path);

// Whether openat2 is used where the kernel has it (the default); off, paths
// are resolved as on a kernel without it, the link-free part walked one
// element at a time. For tests of that walk.
void setOpenat2Enabled(bool enabled);

// How openWithinRoot opens what it resolved.
enum class OpenFor {
  kLookup,  // O_PATH: type and size only, no read permission needed
  kRead,    // read-only, without waiting on a FIFO and without a terminal
  kFolder,  // a folder to create, rename, link and remove names in
};

// A file or folder opened beneath a root.
struct OpenedFile {
  base::UniqueFd fd;
  std::string resolved;  // its path with every link resolved
  struct stat st = {};   // its status, from the descriptor
};

// Opens `abs_path`, which must lie within `root` lexically, beneath the root
// with its links followed as long as they stay inside it. Failures:
// kNotFound (missing, or a missing element), "path out of root" (see
// safe_file.h), or the file system's own ("realpath <path>: ...",
// "open <path>: ..."). The type is not checked here (see st).
base::StatusOr<OpenedFile> openWithinRoot(std::string_view root, std::string_view abs_path,
                                          OpenFor purpose);

// The folder of `abs_path`, opened beneath `root` for its names, and the last
// element of the path: what a rename, link or removal of that path acts on.
struct OpenedParent {
  OpenedFile folder;
  std::string name;  // the last element of the path
  // The path through the resolved folder ("<folder.resolved>/<name>").
  std::string path() const;
};

// Opens the folder of `abs_path` beneath `root` (see openWithinRoot); the
// folder must be one ("not a directory" otherwise, see safe_file.h).
base::StatusOr<OpenedParent> openParentWithinRoot(std::string_view root, std::string_view abs_path);

// Creates the folder `abs_dir` and every missing one above it beneath `root`
// (mode 0755, the umask applies), each made in its opened parent, and gives
// it opened. An existing folder is success; anything else in the way fails
// with "mkdir <path>: not a directory" (kIO).
base::StatusOr<OpenedFile> makeDirsWithinRoot(std::string_view root, std::string_view abs_dir);

// Removes `name` from the open folder `dir` as remove(3) removes a path (a
// link goes, not what it points to; an empty folder goes too): 0 or errno.
int removeNameAt(int dir, const std::string& name);

// Removes the last element of `abs_path` from its folder opened beneath
// `root` (a link goes, not what it points to; an empty folder goes too, as
// remove(3) does). Failures: openParentWithinRoot's, "remove <path>: ...".
base::Status removeWithinRoot(std::string_view root, std::string_view abs_path);

// Flushes an opened folder, so that a name just renamed into it survives a
// crash. A file system that does not flush folders (EINVAL) is left as it is.
base::Status syncFolder(const OpenedFile& folder);

// 0, or the errno of the failed rename of `from_name` in the folder
// `from_dir` to `to_name` in `to_dir`. Never replaces `to_name`: EEXIST when
// it exists. File systems that refuse RENAME_NOREPLACE get link + unlink,
// which fails with EEXIST as well; a file system without hard links gets a
// plain rename after a check that the name is free (the only case where a
// race could still replace a file).
int renameNoReplaceAt(int from_dir, const std::string& from_name, int to_dir,
                      const std::string& to_name);

}  // namespace fs
