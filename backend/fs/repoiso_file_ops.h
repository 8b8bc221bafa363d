// The file operations on the files of catalogue records (RepoISO) inside a
// repository root: choosing a free name, moving and copying. None of them logs; every failure is
// returned.
//
// Files are never lost or overwritten:
//   * a move is a rename that never replaces an existing name
//     (renameat2 RENAME_NOREPLACE, or link then unlink where a file system
//     refuses that flag);
//   * across file systems a move copies to a hidden temporary name in the
//     target's folder (".<name>.partial-<random>"), flushes it, renames it
//     into place without replacing, flushes the folder, and only then removes
//     the source;
//   * a copy creates its target exclusively and removes its own partial file
//     when it fails;
//   * the operations that choose a free name (relocateRepoISOFile,
//     copyRepoISOFileToAvailableTarget) take the next free name when a
//     concurrent operation took theirs first.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "fs/beneath_root.h"

namespace fs {

// A name that the free-name search passes over though nothing may be on
// disk there (the path a catalogue record names while its file is missing):
// asked with the absolute candidate path. Empty: no such names.
using NameReserved = std::function<bool(const std::string& abs_path)>;

// Whether the caller may act on the file whose real location is
// `resolved` (the source's folder as opened, its name appended). Empty: any.
using SourceAccepted = std::function<bool(const std::string& resolved)>;

// The detail of a relocation refused because the caller does not accept the
// source as opened (SourceAccepted): the source is treated as absent.
extern const base::ErrorDetail kSourceNotAccepted;
bool isSourceNotAccepted(const base::Status& status);
// kNotFound "open <source>: no such file or directory" carrying
// kSourceNotAccepted: the refused source reads as an absent one.
base::Status sourceNotAcceptedError(const std::string& source);

// True when both paths are byte-equal after lexical cleaning.
bool sameRepoISOPath(std::string_view a, std::string_view b);

// The wished `target` when no file, directory or link of that name exists;
// else the first free name beside it of the form "%s_%d%s" (stem, 1..9999,
// extension from the last "." of the name: "a.ISO" -> "a_1.ISO", ".iso" ->
// "_1.iso", "noext" -> "noext_1", "a.tar.iso" -> "a.tar_1.iso"). A name
// `reserved` says is taken counts as taken. A status failure other than
// non-existence is returned; all taken: kConflict "unable to allocate unique
// target for %q" with the target. The name is only free at the moment of
// the check: use relocateRepoISOFile or StagedCopy::Place to also claim it.
base::StatusOr<std::string> findRepoISOAvailableTargetPath(std::string_view target,
                                                           const NameReserved& reserved = {});

// The detail of a cross-device move whose copy is complete at the target but
// whose source could not be removed: both files are there.
extern const base::ErrorDetail kSourceRemovalFailed;
bool isSourceRemovalFailure(const base::Status& status);

// The detail of a rename that failed with EXDEV: the two names lie on two
// mounts (two file systems, or two bind mounts of one).
extern const base::ErrorDetail kCrossMount;
bool isCrossMount(const base::Status& status);

// Renames `source` (inside `source_root`) to `target` (inside
// `target_root`) without ever replacing an existing `target` (kConflict
// "rename <source> <target>: file exists"), both folders opened beneath
// their roots as moveRepoISOFileWithFallback does; never copies: a rename
// across mounts is the rename's own error, carrying kCrossMount.
base::Status renameRepoISOFile(const std::string& source_root, const std::string& source,
                               const std::string& target_root, const std::string& target);

// renameRepoISOFile between two folders already opened (`from` holding
// `source`, `to` where `target` goes), with its errors: the rename acts on
// the folders that were checked, whatever their paths lead to now.
base::Status renameRepoISOFileAt(const OpenedParent& from, const OpenedParent& to,
                                 const std::string& source, const std::string& target);

// Moves `source` (inside `source_root`) to `target` (inside `target_root`)
// without ever replacing an existing `target` (kConflict "rename <source>
// <target>: file exists"). Both folders are opened beneath their roots
// (fs/beneath_root.h) and the rename acts on the last names in them;
// a folder that leads out of its root is "path out of root", a missing one
// the rename's "no such file or directory". On a cross-device
// error it copies (copyRepoISOFileWithMode) to a temporary name beside the
// target, renames that into place without replacing, and removes the source;
// a failed copy leaves the source and no partial file, and a failure of the
// final removal leaves both files (that error, "remove <source>: <reason>",
// is returned carrying kSourceRemovalFailed). Other errors are the file
// system's.
base::Status moveRepoISOFileWithFallback(const std::string& source_root, const std::string& source,
                                         const std::string& target_root, const std::string& target);

// Copies the regular file `source` to the new file `target`, created
// exclusively (kConflict when the name exists; it is never truncated), with
// exactly the nine permission bits of the source, flushed to disk before it
// returns ok (the bytes are copied as fs/durable_copy.h does). A
// source that is not a regular file is kInvalid "not a regular file". On a
// failure after the target was created, the target is removed.
base::Status copyRepoISOFileWithMode(const std::string& source, const std::string& target);

// A copy of a file made ahead of its placing: written and flushed under a
// hidden temporary name in the folder of its future place, so that the slow
// part (the bytes) can run while nothing is locked, and the placing (one
// rename) later, under the lock of the catalogue it goes into. The
// temporary is removed when the object goes unless it was placed.
class StagedCopy {
 public:
  StagedCopy();
  StagedCopy(StagedCopy&&) noexcept;
  StagedCopy& operator=(StagedCopy&&) noexcept;
  ~StagedCopy();

  // Copies `source`, a regular file inside `source_root` (opened beneath it;
  // kInvalid "not a regular file" otherwise), beside `wished_target`, whose
  // folder must exist inside `target_root` (opened beneath it).
  static base::StatusOr<StagedCopy> Make(const std::string& source_root, const std::string& source,
                                         const std::string& target_root,
                                         const std::string& wished_target);

  // The source as it was opened for the copy (device and inode tell it).
  const struct stat& source_stat() const;

  // Renames the copy, without replacing, to the wished target, or with
  // `next_free` to the first free name beside it (as
  // findRepoISOAvailableTargetPath with `reserved`, taking the next one when
  // another claims it first), and flushes the folder (when that fails the
  // placed copy is removed and the error returned). Gives the final absolute
  // path. A name taken without `next_free` is the rename's kConflict
  // "file exists". A copy that was not placed stays under its temporary
  // name until this goes (let it go once no lock is held: freeing a large
  // file's blocks is slow).
  base::StatusOr<std::string> Place(bool next_free, const NameReserved& reserved = {});

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Copies `source`, a regular file inside `source_root` (opened beneath it),
// into the free name for `wished_target` inside `target_root` (as
// findRepoISOAvailableTargetPath with `reserved`), never replacing a file: a
// StagedCopy made and placed at once. The target's folder must exist. Gives
// the final absolute path.
base::StatusOr<std::string> copyRepoISOFileToAvailableTarget(const std::string& source_root,
                                                             const std::string& source,
                                                             const std::string& target_root,
                                                             const std::string& wished_target,
                                                             const NameReserved& reserved = {});

// What relocateRepoISOFile did. When `status` is not ok, `moved` still tells
// whether the file was moved (it was, when only the final relative path
// could not be computed; then the paths are empty).
struct [[nodiscard]] RelocatedFile {
  base::Status status;
  std::string abs_path;  // final absolute path
  std::string rel_path;  // final path relative to the root, "/"-separated
  bool moved = false;

  bool ok() const { return status.ok(); }
};

// Ok unless the name `at` is a symbolic link, which is kInvalid "not a
// regular file" (fs::notRegularFileError): a record's file that is a link is
// never moved or copied as the link, which from another folder or tree would
// name another file, or the same file from two catalogues.
base::Status checkNotLink(const OpenedParent& at);

// Whether `path` is a symbolic link that leads to a regular file inside
// `root` (links resolved): a record's file that the relocations leave where
// it is (checkNotLink). A link leading elsewhere is not one: the
// relocation's own checks refuse it.
bool isLinkToFileWithinRoot(const std::string& root, const std::string& path);

// Moves a record's file `source` to `target`, or the next free name beside
// it, inside the repository root `root`:
//   1. source and target equal (sameRepoISOPath): nothing happens; gives the
//      target as passed, its path relative to the root, moved = false;
//   2. the source must be a regular file within the root, itself no link
//      (checkNotLink), and the target's place within the root, with links
//      resolved (fs/safe_file.h); `accepted`, when given, is asked of the
//      source's folder as opened (the one the rename acts on), and a source
//      it refuses is kNotFound "open <source>: no such file or directory"
//      carrying kSourceNotAccepted, nothing moved;
//   3. the target's folder is created (0755) beneath the root;
//   4. the file is renamed, without replacing, to the first free name
//      (findRepoISOAvailableTargetPath with `reserved`), taking the next one
//      when another operation claims that name first; across file systems
//      via a flushed temporary copy as moveRepoISOFileWithFallback does;
//   5. gives the final path, its relative path and moved = true.
RelocatedFile relocateRepoISOFile(const std::string& source, const std::string& target,
                                  const std::string& root, const NameReserved& reserved = {},
                                  const SourceAccepted& accepted = {});

}  // namespace fs
