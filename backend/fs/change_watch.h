// Tells, without a system call per question, whether a file may have changed
// since a moment: its content or attributes, what its name names, what the
// names of a few neighbours beside it name, or how the directories on the way
// to it resolve. A caller takes a stamp before it examines the file, keeps
// what it found with the stamp, and while the stamp holds it knows the file
// is as it found it without examining it again.
//
//   std::optional<fs::ChangeStamp> stamp = fs::WatchFile(path, {"x-journal"}, {});
//   ... examine the file, keep the findings with *stamp ...
//   fs::TakeInChanges();                        // later, once per look
//   if (stamp && fs::Unchanged(*stamp)) ...     // the findings still hold
//
// Backed by the kernel's file change notification (inotify) on every
// directory from "/" down to the file and on the file itself, and by the
// mount table's change notification: a mount or unmount anywhere in the
// process's mount namespace counts as a change of every watched file.
//
// What it cannot see, and so refuses to watch: a path with a symbolic link on
// the way (the watched directories would not be the ones the path walks
// through), and a file or directory on a file system whose changes may come
// from elsewhere than this machine's kernel (network and user-space file
// systems); WatchFile gives nullopt then, as it does when the kernel's watch
// limit is reached. It does not see a write made through a shared writable
// memory mapping of the file, which no database library writes through.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace fs {

namespace internal {
struct WatchedPlace;
}

// A moment in the life of a watched file (see WatchFile). Cheap to copy.
struct ChangeStamp {
  std::shared_ptr<internal::WatchedPlace> place;
  uint64_t place_changes = 0;
  uint64_t all_changes = 0;
};

// Watches the regular file at `path` (absolute and clean), the entries named
// `beside` in its directory, and the directories `also_dirs` (absolute and
// clean) with the directories on the way to them, and returns the stamp of
// now: Unchanged(stamp) holds from then on until any of them changes. nullopt
// when they cannot be watched (see above). Costs system calls the first time a
// place is watched and after it changed; none otherwise.
std::optional<ChangeStamp> WatchFile(const std::string& path,
                                     const std::vector<std::string>& beside,
                                     const std::vector<std::string>& also_dirs);

// Takes in the changes notified since the last call by any thread: one system
// call when there were none. A change made before this call began is seen by
// Unchanged after it.
void TakeInChanges();

// Whether nothing that `stamp` watches has changed since it was taken, as far
// as the last TakeInChanges (of any thread) tells.
bool Unchanged(const ChangeStamp& stamp);

}  // namespace fs
