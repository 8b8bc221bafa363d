#include "fs/change_watch.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/thread_annotations.h"
#include "base/unique_fd.h"

namespace fs {
namespace {

// The lock of the process's one watcher (Watcher::Get), over its maps and
// the places in them. Outside the watcher, so that a place names it too.
constinit base::Mutex watch_mu;

}  // namespace

namespace internal {

// One watched file with its neighbours and directories, as WatchFile was
// asked for it. `changes` counts the notified changes of any of them.
struct WatchedPlace {
  std::string path DS_GUARDED_BY(watch_mu);
  std::vector<std::string> beside DS_GUARDED_BY(watch_mu);
  std::vector<std::string> also_dirs DS_GUARDED_BY(watch_mu);
  std::atomic<uint64_t> changes{0};
  // Its watches stand on the directories and the file its paths name now:
  // placed when all_changes was `placed_at`, and nothing moved since.
  bool placed DS_GUARDED_BY(watch_mu) = false;
  uint64_t placed_at DS_GUARDED_BY(watch_mu) = 0;
  // (watch, name) it listens to
  std::vector<std::pair<int, std::string>> registrations DS_GUARDED_BY(watch_mu);
};

}  // namespace internal

namespace {

using internal::WatchedPlace;

// What a directory on the way is watched for: its entries coming, going and
// changing attributes, and itself going. A file is watched for its content
// and attributes (a write, a truncation, a new link, a change of mode or
// times) and for going. IN_IGNORED and IN_UNMOUNT come without asking.
constexpr uint32_t kDirMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB |
                              IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
constexpr uint32_t kFileMask = IN_MODIFY | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;
// Events after which a watch may no longer stand on what its path names.
constexpr uint32_t kEntryMoved = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
constexpr uint32_t kWatchGone = IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT;

// File systems whose every change passes through this kernel, where a change
// notification is never missed (network and user-space file systems may be
// changed from elsewhere).
bool IsLocalFileSystem(const std::string& path) {
  struct statfs sfs;
  if (::statfs(path.c_str(), &sfs) != 0) return false;
  switch (static_cast<unsigned long>(sfs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4
    case BTRFS_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
      return true;
    default:
      return false;
  }
}

// A listener of one watch: the place it belongs to and the entry name it
// listens to ("" for the watched directory or file itself); `structural`
// when a new or removed entry of that name moves what the place's path
// resolves to (a directory on the way, the file's own name).
struct Listener {
  WatchedPlace* place;
  std::string name;
  bool structural;
};

class Watcher {
 public:
  static Watcher& Get() {
    static Watcher* watcher = new Watcher();  // lives to the end of the process
    return *watcher;
  }

  bool enabled() const { return inotify_fd_.valid(); }

  std::optional<ChangeStamp> Watch(const std::string& path, const std::vector<std::string>& beside,
                                   const std::vector<std::string>& also_dirs) {
    if (!enabled() || path.empty() || path[0] != '/') return std::nullopt;
    std::string key = path;
    for (const auto* names : {&beside, &also_dirs}) {
      key += '\0';
      for (const std::string& name : *names) key.append(name).push_back('\n');
    }
    base::MutexLock lock(&watch_mu);
    std::shared_ptr<WatchedPlace>& place = places_[key];
    if (!place) {
      place = std::make_shared<WatchedPlace>();
      place->path = path;
      place->beside = beside;
      place->also_dirs = also_dirs;
    }
    // Read before the watches are placed: a move of the mount table while
    // they are leaves this stamp behind.
    const uint64_t all = all_changes_.load();
    if (!place->placed || place->placed_at != all) {
      place->placed = Place(*place);
      place->placed_at = all;
      if (!place->placed) return std::nullopt;
    }
    return ChangeStamp{place, place->changes.load(), all};
  }

  void TakeIn() {
    if (!enabled()) return;
    struct pollfd fds[2] = {{inotify_fd_.get(), POLLIN, 0}, {ThreadMountTableFD(), POLLPRI, 0}};
    if (fds[1].fd < 0) all_changes_.fetch_add(1);  // the mount table cannot be watched now
    const int ready = ::poll(fds, fds[1].fd < 0 ? 1 : 2, 0);
    if (ready > 0 && (fds[1].revents & (POLLPRI | POLLERR)) != 0) all_changes_.fetch_add(1);
    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      base::MutexLock lock(&watch_mu);
      Drain();
    } else if (drains_begun_.load() != drains_ended_.load()) {
      // Another thread has read the queue that this poll found empty and is
      // still counting what it read: its count is waited for.
      base::MutexLock lock(&watch_mu);
    }
  }

  bool Unchanged(const ChangeStamp& stamp) const {
    return stamp.place && all_changes_.load() == stamp.all_changes &&
           stamp.place->changes.load() == stamp.place_changes;
  }

 private:
  Watcher() {
    base::UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify.valid()) return;
    // Without a mount table to watch, a mount over a watched directory would
    // go unseen: nothing is watched then.
    const base::UniqueFd probe(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    if (!probe.valid()) return;
    inotify_fd_ = std::move(inotify);
  }

  // The mount table as this thread polls it. A poll tells a change of the
  // table since that descriptor's last poll, so each thread has its own and
  // sees every change; one opened now has seen none before, which counts as
  // a change. -1 when it cannot be opened.
  int ThreadMountTableFD() {
    thread_local base::UniqueFd held;
    if (!held.valid()) {
      // The table of the thread's own mount namespace, which its path
      // lookups use; a kernel without thread-self has the process's.
      held.reset(::open("/proc/thread-self/mountinfo", O_RDONLY | O_CLOEXEC));
      if (!held.valid()) held.reset(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
      all_changes_.fetch_add(1);
    }
    return held.get();
  }

  // Places the watches of `place` on what its paths name now, replacing the
  // ones it had; false when a path cannot be watched.
  bool Place(WatchedPlace& place) DS_REQUIRES(watch_mu) {
    std::vector<std::pair<int, std::string>> previous = std::move(place.registrations);
    place.registrations.clear();
    const bool ok = PlaceWatches(place);
    for (const auto& [wd, name] : previous) {
      bool kept = false;
      for (const auto& now : place.registrations) {
        kept = kept || (now.first == wd && now.second == name);
      }
      if (!kept) Unlisten(place, wd, name);
    }
    return ok;
  }

  // The watches of `place`, in the order a path walk meets them: the way to
  // the file's directory, the file's name and its neighbours there, the ways
  // to the other directories, the file itself.
  bool PlaceWatches(WatchedPlace& place) DS_REQUIRES(watch_mu) {
    const std::string dir = ParentOf(place.path);
    const int dir_wd = dir.empty() ? -1 : WatchChain(place, dir);
    if (dir_wd < 0) return false;
    Listen(place, dir_wd, place.path.substr(dir.size() == 1 ? 1 : dir.size() + 1), true);
    for (const std::string& name : place.beside) Listen(place, dir_wd, name, false);
    for (const std::string& also : place.also_dirs) {
      if (WatchChain(place, also) < 0) return false;
    }
    const int wd = AddWatch(place.path, kFileMask);
    if (wd < 0) return false;
    Listen(place, wd, "", true);
    return true;
  }

  // Watches every directory from "/" down to `dir` (absolute and clean),
  // each listening to the next one's name; the watch of `dir`, or -1.
  int WatchChain(WatchedPlace& place, const std::string& dir) DS_REQUIRES(watch_mu) {
    if (dir.empty() || dir[0] != '/') return -1;
    std::string prefix = "/";
    int wd = AddWatch(prefix, kDirMask);
    if (wd < 0) return -1;
    Listen(place, wd, "", false);
    size_t at = 1;
    while (at < dir.size()) {
      size_t end = dir.find('/', at);
      if (end == std::string::npos) end = dir.size();
      const std::string name = dir.substr(at, end - at);
      if (name.empty() || name == "." || name == "..") return -1;
      Listen(place, wd, name, true);
      if (prefix.size() > 1) prefix += '/';
      prefix += name;
      wd = AddWatch(prefix, kDirMask);
      if (wd < 0) return -1;
      Listen(place, wd, "", false);
      at = end + 1;
    }
    return wd;
  }

  // A watch on `path` itself (a link there is not followed, and refused for
  // a directory), on a file system whose changes are all seen; -1 otherwise.
  int AddWatch(const std::string& path, uint32_t mask) {
    if (!IsLocalFileSystem(path)) return -1;
    return ::inotify_add_watch(inotify_fd_.get(), path.c_str(),
                               mask | IN_DONT_FOLLOW | IN_MASK_ADD);
  }

  static std::string ParentOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash + 1 == path.size()) return "";
    return slash == 0 ? "/" : path.substr(0, slash);
  }

  void Listen(WatchedPlace& place, int wd, std::string name, bool structural)
      DS_REQUIRES(watch_mu) {
    std::vector<Listener>& listeners = listeners_[wd];
    bool present = false;
    for (Listener& l : listeners) {
      if (l.place == &place && l.name == name) {
        l.structural = l.structural || structural;
        present = true;
      }
    }
    if (!present) listeners.push_back(Listener{&place, name, structural});
    for (const auto& r : place.registrations) {
      if (r.first == wd && r.second == name) return;
    }
    place.registrations.emplace_back(wd, std::move(name));
  }

  void Unlisten(const WatchedPlace& place, int wd, const std::string& name) DS_REQUIRES(watch_mu) {
    auto it = listeners_.find(wd);
    if (it == listeners_.end()) return;
    std::erase_if(it->second,
                  [&](const Listener& l) { return l.place == &place && l.name == name; });
    if (it->second.empty()) {
      // Nothing listens to it any more: the kernel's watch goes too (its
      // IN_IGNORED then finds no listener).
      ::inotify_rm_watch(inotify_fd_.get(), wd);
      listeners_.erase(it);
    }
  }

  // Reads every queued event and counts it against the places listening.
  void Drain() DS_REQUIRES(watch_mu) {
    drains_begun_.fetch_add(1);
    alignas(struct inotify_event) char buf[16384];
    for (;;) {
      const ssize_t n = ::read(inotify_fd_.get(), buf, sizeof(buf));
      if (n <= 0) break;
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const struct inotify_event*>(buf + at);
        Count(*event);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + event->len);
      }
    }
    drains_ended_.fetch_add(1);
  }

  void Count(const struct inotify_event& event) DS_REQUIRES(watch_mu) {
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      // Events were lost: every place counts as changed and is placed anew.
      all_changes_.fetch_add(1);
      return;
    }
    auto it = listeners_.find(event.wd);
    if (it == listeners_.end()) return;
    const std::string_view name =
        event.len == 0 ? std::string_view()
                       : std::string_view(event.name, ::strnlen(event.name, event.len));
    const bool gone = (event.mask & kWatchGone) != 0;
    for (const Listener& l : it->second) {
      if (!gone && l.name != name) continue;
      l.place->changes.fetch_add(1);
      if (gone || (l.structural && (event.mask & kEntryMoved) != 0)) l.place->placed = false;
    }
    if ((event.mask & IN_IGNORED) != 0) {
      for (const Listener& l : it->second) {
        std::erase_if(l.place->registrations, [&](const auto& r) { return r.first == event.wd; });
      }
      listeners_.erase(it);
    }
  }

  base::UniqueFd inotify_fd_;
  std::unordered_map<std::string, std::shared_ptr<WatchedPlace>> places_ DS_GUARDED_BY(watch_mu);
  std::unordered_map<int, std::vector<Listener>> listeners_ DS_GUARDED_BY(watch_mu);
  // Changes that concern every place: a move of the mount table, lost
  // events, a thread that starts watching the mount table.
  std::atomic<uint64_t> all_changes_{0};
  std::atomic<uint64_t> drains_begun_{0};
  std::atomic<uint64_t> drains_ended_{0};
};

}  // namespace

std::optional<ChangeStamp> WatchFile(const std::string& path,
                                     const std::vector<std::string>& beside,
                                     const std::vector<std::string>& also_dirs) {
  return Watcher::Get().Watch(path, beside, also_dirs);
}

void TakeInChanges() { Watcher::Get().TakeIn(); }

bool Unchanged(const ChangeStamp& stamp) { return Watcher::Get().Unchanged(stamp); }

}  // namespace fs
