// The hidden temporaries that copies are written to before they are renamed
// into their place (".<name>.partial-<16 hex digits>" beside the target, the
// name shortened so that the whole stays within NAME_MAX), and
// the clean-up of those that a killed process left behind: a temporary holds
// part of an image under a name no record ever gets, and would otherwise
// take its space for good.
//
// A temporary is known to be in use while its copy runs in two ways: this
// process registers it (CopyTemporaryInUse) from before it is created until
// it has been renamed or removed, and the copy holds an exclusive flock(2) on
// it while writing, which another process (a second instance started on the
// same tree) sees and which the kernel drops when the writer dies.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "base/unique_fd.h"

namespace fs {

// A fresh temporary name for a copy of `name`: at most NAME_MAX bytes, the
// end of a long `name` left out (whole UTF-8 sequences only).
std::string newCopyTemporaryName(std::string_view name);

// The same name in `dir`.
std::string newCopyTemporaryPath(const std::string& dir, const std::string& name);

// Whether the last element of a path has the temporaries' form.
bool isCopyTemporaryName(std::string_view file_name);

// Registers `path` as in use by this process for the object's life (by its
// last element, which is unique to one temporary).
class CopyTemporaryInUse {
 public:
  explicit CopyTemporaryInUse(std::string path);
  ~CopyTemporaryInUse();
  CopyTemporaryInUse(const CopyTemporaryInUse&) = delete;
  CopyTemporaryInUse& operator=(const CopyTemporaryInUse&) = delete;

 private:
  std::string name_;
};

// A file's name taken out of its folder at once, by a rename without
// replacing to a fresh temporary name beside it, so that the removal itself
// (slow for a large file: its blocks are freed) runs later, when nothing is
// locked: the file is removed when this goes. A kill in between leaves a
// temporary that the start-up sweep removes.
class FileSetAside {
 public:
  FileSetAside() = default;
  FileSetAside(FileSetAside&& other) noexcept;
  FileSetAside& operator=(FileSetAside&& other) noexcept;
  FileSetAside(const FileSetAside&) = delete;
  FileSetAside& operator=(const FileSetAside&) = delete;
  ~FileSetAside() { Remove(); }

  // Renames `name` of the open folder `dir` out of the way (a duplicate of
  // `dir` is kept); 0, or the errno of the failure (nothing moved then).
  int SetAside(int dir, const std::string& name);
  // As SetAside, only when what it took is the file of device `dev` and
  // inode `ino` (looked at after the rename, so that nothing renamed onto
  // the name meanwhile is taken); another file is renamed back (ESTALE).
  int SetAsideIf(int dir, const std::string& name, dev_t dev, ino_t ino);
  // Renames the file set aside back to its own name, without replacing; 0
  // (nothing is held any more), or the errno of the failure (the file stays
  // set aside, to be removed).
  int PutBack();
  // Removes the file set aside, if any.
  void Remove();

 private:
  // Lets go of the folder and the names; the file is not touched.
  void Forget();

  base::UniqueFd dir_;
  std::string name_;
  std::string temp_;
};

// Removes every temporary below `root` that no copy is writing: regular
// files of the temporaries' form, not registered in this process, whose
// flock can be taken. Links are not followed (neither to folders nor to
// files); unreadable folders are passed over. Gives the paths removed.
base::StatusOr<std::vector<std::string>> sweepStaleCopyTemporaries(const std::string& root);

}  // namespace fs
