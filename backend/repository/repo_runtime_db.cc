#include "repository/repo_runtime_db.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "base/path.h"
#include "base/strings.h"
#include "fs/external_device.h"
#include "fs/file_errors.h"
#include "fs/make_dirs.h"
#include "fs/repo_path.h"
#include "fs/safe_file.h"
#include "models/repo_info.h"
#include "models/repoiso.h"
#include "orm/value.h"
#include "repository/registry.h"
#include "repository/repo_state_cache.h"
#include "settings/settings.h"

namespace repository {
namespace {

std::string SlashesAndTrim(std::string_view value) {
  std::string s(value);
  std::replace(s.begin(), s.end(), '\\', '/');
  return base::TrimUnicodeSpace(s);
}

// The status of an existing root: not found, stat failure, not a directory.
// `prefix` is "basic repo root" or "repo root".
base::Status CheckRootDirectory(const std::string& root, const std::string& prefix) {
  struct stat st;
  if (stat(root.c_str(), &st) != 0) {
    const int err = errno;
    if (err == ENOENT) return base::NotFoundError(prefix + " not found");
    return fs::pathError("stat", root, err).Wrap("stat " + prefix + " failed");
  }
  if (!S_ISDIR(st.st_mode)) return base::InvalidError(prefix + " is not a directory");
  return base::Status::Ok();
}

// The boundary test with links resolved, after CheckRootDirectory passed.
base::Status CheckResolvedBoundary(const std::string& storage_root, const std::string& root,
                                   const std::string& prefix) {
  // The storage root itself, as CheckRootDirectory found it, lies within
  // itself: nothing to resolve (the basic repository's case).
  if (base::Clean(storage_root) == base::Clean(root)) return base::Status::Ok();
  auto within = fs::isResolvedPathWithinRoot(storage_root, root);
  if (!within.ok()) return within.status().Wrap("stat " + prefix + " failed");
  if (!*within) return base::InvalidError(prefix + " out of boundary");
  return base::Status::Ok();
}

// Whether `repo`'s place is checked before it is opened: a bound
// repository (see RepoDBOpening) not opened for its first database.
bool ChecksOwnPlace(const models::Repository& repo, RepoDBOpening opening) {
  return opening != RepoDBOpening::kFirst && !repo.Basic &&
         !base::TrimUnicodeSpace(repo.RepoUUID).empty();
}

base::Status NotItsPlace() { return base::NotFoundError("repo root not found"); }

// Whether the database `db` holds is `repo`'s as `opening` asks: a metadata
// row, and for kOwn one naming the registry row's uuid. Reads only. A file
// that cannot be read as a database, and a table of metadata rows that
// breaks the one-row rule, are left to the steps after (the migration, the
// ensure of the metadata row), which report them as ever.
base::Status CheckOwnDatabase(orm::Conn& db, const models::Repository& repo,
                              RepoDBOpening opening) {
  base::StatusOr<int64_t> tables =
      db.QueryInt64("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                    {std::string(models::RepoInfo::TableName())});
  if (!tables.ok()) return base::Status::Ok();
  if (*tables == 0) return NotItsPlace();
  base::StatusOr<orm::Rows> rows = db.Query("SELECT repo_uuid FROM repo_info");
  if (!rows.ok()) return base::Status::Ok();
  if (rows->rows.empty()) return NotItsPlace();
  if (opening == RepoDBOpening::kBinding) return base::Status::Ok();
  const std::string own = base::TrimUnicodeSpace(repo.RepoUUID);
  for (const std::vector<orm::Value>& row : rows->rows) {
    std::string uuid;
    if (!row.empty()) orm::ReadValue(row.front(), &uuid);
    if (base::TrimUnicodeSpace(uuid) == own) return base::Status::Ok();
  }
  return NotItsPlace();
}

}  // namespace

std::string deriveBasicRepoRootPath() { return settings::Get().HomeRoot(); }

base::StatusOr<std::string> deriveBasicRepoDBDir(std::string_view main_db_path) {
  const std::string trimmed = base::TrimUnicodeSpace(main_db_path);
  if (trimmed.empty()) return base::InvalidError("discshelf db path is required");
  ASSIGN_OR_RETURN(std::string abs, fs::absolutePath(trimmed));
  return base::Dir(abs);
}

base::StatusOr<std::string> resolveBasicRepoRootAbs(std::string_view stored_root) {
  const std::string s = SlashesAndTrim(stored_root);
  if (s.empty()) return base::InvalidError("basic repo root_path required");
  const std::string root = base::Clean(s);
  if (!base::IsAbs(root)) return base::InvalidError("basic repo root_path must be absolute");
  // The basic repository covers the home files and nothing else: a stored
  // root of "/" or of another tree must not point the service at the host.
  const std::string home = settings::Get().HomeRoot();
  if (!fs::isPathWithinRoot(home, root))
    return base::InvalidError("basic repo root out of boundary");
  RETURN_IF_ERROR(CheckRootDirectory(root, "basic repo root"));
  RETURN_IF_ERROR(CheckResolvedBoundary(home, root, "basic repo root"));
  return root;
}

base::StatusOr<std::string> resolveRepoRootAbs(const models::Repository& repo) {
  if (repo.Basic) return resolveBasicRepoRootAbs(repo.RootPath);
  const settings::Settings& s = settings::Get();
  std::string base_dir;
  std::string boundary;
  if (repo.IsInternal) {
    base_dir = s.HomeRoot();
    boundary = base_dir;
  } else {
    auto device = fs::normalizeExternalDeviceName(repo.ExternalDeviceName);
    if (!device.ok()) return device.status().Wrap("invalid external device");
    boundary = s.MediaRoot();
    base_dir = base::Join({boundary, *device});
    // A device reached through a link is no device: it answers as a
    // missing one does, and nothing is read or written through it.
    if (base::StatusOr<std::string> dir = fs::externalDeviceDir(boundary, *device);
        !dir.ok() && fs::isLinkedDevice(dir.status())) {
      return base::NotFoundError("repo root not found");
    }
  }
  auto rel = fs::normalizeRepoRootPath(repo.RootPath, /*allow_empty=*/false);
  if (!rel.ok()) return rel.status().Wrap("invalid repo root_path");
  const std::string root = *rel == "/" ? base_dir : base::Join({base_dir, *rel});
  if (!fs::isPathWithinRoot(boundary, root)) return base::InvalidError("repo root out of boundary");
  RETURN_IF_ERROR(CheckRootDirectory(root, "repo root"));
  // With links resolved the root must stay on its storage root: the home
  // root, or the device directory of an external repository.
  RETURN_IF_ERROR(CheckResolvedBoundary(base_dir, root, "repo root"));
  return root;
}

std::string repoDBFileName(const models::Repository& repo) {
  const std::string trimmed = base::TrimUnicodeSpace(repo.DBFile);
  if (trimmed.empty()) return kDefaultRepoDBFileName;
  return base::Base(trimmed);
}

base::StatusOr<RepoDBPath> resolveRepoDBPath(const Registry& registry,
                                             const models::Repository& repo) {
  ASSIGN_OR_RETURN(std::string root, resolveRepoRootAbs(repo));
  const std::string name = repoDBFileName(repo);
  const std::string dir = repo.Basic ? registry.BasicDBDir() : root;
  std::string db_path = base::Join({dir, name});
  if (!fs::isPathWithinRoot(dir, db_path)) return base::InvalidError("db file out of boundary");
  return RepoDBPath{std::move(root), std::move(db_path)};
}

base::StatusOr<RepoDatabase> openRepoScopedDB(Registry& registry, const models::Repository& repo,
                                              RepoDBOpening opening) {
  ASSIGN_OR_RETURN(RepoDBPath paths, resolveRepoDBPath(registry, repo));
  return openRepoScopedDBAt(registry, repo, std::move(paths), opening);
}

base::StatusOr<RepoDatabase> openRepoScopedDBAt(Registry& registry, const models::Repository& repo,
                                                RepoDBPath paths, RepoDBOpening opening) {
  const bool own_place_only = ChecksOwnPlace(repo, opening);
  const std::string dir = base::Dir(paths.db_path);
  RETURN_IF_ERROR(fs::makeDirAll(dir).Wrap("prepare repo db directory failed"));

  struct stat st;
  if (lstat(paths.db_path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // A regular file named directly in its directory, not a link: in its
    // directory as it stands.
  } else if (stat(paths.db_path.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT) {
      return fs::pathError("stat", paths.db_path, err).Wrap("stat repo db file failed");
    }
    // No database where a bound repository's should be: not its place.
    if (own_place_only) return NotItsPlace();
    // O_NOFOLLOW: a dangling link at the database name must not create a
    // file wherever it points.
    base::UniqueFd created(
        open(paths.db_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!created.valid()) {
      return fs::pathError("open", paths.db_path, errno).Wrap("create repo db file failed");
    }
    const bool stated = fstat(created.get(), &st) == 0;
    if (const int err = created.reset(); err != 0) {
      return fs::pathError("close", paths.db_path, err).Wrap("close repo db file failed");
    }
    if (!stated) st = {};  // identifies no file: the handle is not kept
  } else {
    // Anything else at the name must be a link to a regular file that stays
    // in the directory: SQLite writes to it and to journals beside it.
    auto checked = fs::checkRegularFileWithinRoot(dir, paths.db_path);
    if (!checked.ok()) {
      if (fs::isOutOfRoot(checked.status())) return base::InvalidError("db file out of boundary");
      if (fs::isNotRegularFile(checked.status())) {
        return base::InvalidError("repo db file is not a regular file");
      }
      return checked.status().Wrap("stat repo db file failed");
    }
  }
  // Still the file that a kept handle was opened on: no open, no migration.
  if (std::shared_ptr<orm::DB> cached = registry.Cache().FindHandle(paths.db_path, st)) {
    if (own_place_only) RETURN_IF_ERROR(CheckOwnDatabase(*cached, repo, opening));
    return RepoDatabase{std::move(cached), std::move(paths.root), std::move(paths.db_path)};
  }

  auto opened = orm::DB::Open(paths.db_path);
  if (!opened.ok()) return opened.status().Wrap("open repo db failed");
  std::shared_ptr<orm::DB> db = std::move(opened).value();
  if (own_place_only) {
    if (base::Status own = CheckOwnDatabase(*db, repo, opening); !own.ok()) {
      db->Close();
      return own;
    }
  }
  base::Status migrated = db->AutoMigrate<models::RepoInfo>();
  if (migrated.ok()) migrated = db->AutoMigrate<models::RepoISO>();
  if (!migrated.ok()) {
    db->Close();
    return migrated.Wrap("migrate repo tables failed");
  }
  // Handles on external devices are not kept: an open descriptor would keep
  // the device busy when it is to be unmounted.
  if ((repo.Basic || repo.IsInternal) && st.st_ino != 0)
    registry.Cache().KeepHandle(paths.db_path, st, db);
  return RepoDatabase{std::move(db), std::move(paths.root), std::move(paths.db_path)};
}

namespace {

constexpr char kJournalSuffix[] = "-journal";

// The directory `rel` (clean, relative, "." for the directory itself) below
// the directory `base_fd`, as a path descriptor, never leaving it: links
// that stay below it are followed, absolute links and ".." out of it refused
// (EXDEV), as are magic links. Holds nothing on any failure.
base::UniqueFd OpenBeneath(int base_fd, const std::string& rel) {
  struct open_how how = {};
  how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  long fd;
  do {
    fd = ::syscall(SYS_openat2, base_fd, rel.c_str(), &how, sizeof(how));
  } while (fd < 0 && errno == EINTR);
  return base::UniqueFd(fd < 0 ? -1 : static_cast<int>(fd));
}

// A plain file name: one element, neither "." nor "..".
bool IsPlainName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace

bool LocatedRepoDB::JournalPresent() const {
  struct stat journal;
  if (::fstatat(dir_fd_, place_->journal_name.c_str(), &journal, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno != ENOENT;
  }
  // An empty journal (one truncated after its commit) holds nothing to roll
  // back.
  return !S_ISREG(journal.st_mode) || journal.st_size > 0;
}

bool LocatedRepoDB::ReadStart(unsigned char* buf, int size) const {
  sqlite3_vfs* vfs = sqlite3_vfs_find(nullptr);
  if (vfs == nullptr || dir_fd_ < 0) return false;
  // The directory as this listing resolved it, not the path again; the
  // name itself must not be a link.
  const std::string path =
      "/proc/self/fd/" + std::to_string(dir_fd_) + "/" + place_->file_name;  // kept till closed
  std::vector<unsigned char> storage(static_cast<size_t>(vfs->szOsFile));
  auto* file = reinterpret_cast<sqlite3_file*>(storage.data());
  int out_flags = 0;
  const int opened =
      vfs->xOpen(vfs, path.c_str(), file,
                 SQLITE_OPEN_READONLY | SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_NOFOLLOW, &out_flags);
  if (opened != SQLITE_OK) {
    if (file->pMethods != nullptr) file->pMethods->xClose(file);
    return false;
  }
  const bool read = file->pMethods->xRead(file, buf, size, 0) == SQLITE_OK;
  file->pMethods->xClose(file);
  if (!read) return false;
  // Still the file stated before, and not changed meanwhile: any new name
  // for it or write to it would have moved its change time.
  struct stat now;
  return ::fstatat(dir_fd_, place_->file_name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
         now.st_dev == st.st_dev && now.st_ino == st.st_ino && now.st_size == st.st_size &&
         now.st_ctim.tv_sec == st.st_ctim.tv_sec && now.st_ctim.tv_nsec == st.st_ctim.tv_nsec &&
         now.st_mtim.tv_sec == st.st_mtim.tv_sec && now.st_mtim.tv_nsec == st.st_mtim.tv_nsec;
}

namespace {

// The lexical part of a repository's location, from its registry row and
// the roots of the platform; nullptr when a step refuses (openRepoScopedDB
// then puts that into words).
std::shared_ptr<const RepoDBPlace> PlaceOf(const models::Repository& repo,
                                           const std::string& home_root,
                                           const std::string& media_root,
                                           const std::string& basic_db_dir) {
  auto place = std::make_shared<RepoDBPlace>();
  std::string root;
  if (repo.Basic) {
    const std::string stored = SlashesAndTrim(repo.RootPath);
    if (stored.empty()) return nullptr;
    root = base::Clean(stored);
    if (!base::IsAbs(root) || !fs::isPathWithinRoot(home_root, root)) return nullptr;
    place->storage = home_root;
  } else {
    if (repo.IsInternal) {
      place->storage = home_root;
    } else {
      base::StatusOr<std::string> device = fs::normalizeExternalDeviceName(repo.ExternalDeviceName);
      if (!device.ok()) return nullptr;
      place->storage = base::Join({media_root, *device});
    }
    base::StatusOr<std::string> rel =
        fs::normalizeRepoRootPath(repo.RootPath, /*allow_empty=*/false);
    if (!rel.ok()) return nullptr;
    root = *rel == "/" ? place->storage : base::Join({place->storage, *rel});
    if (!fs::isPathWithinRoot(repo.IsInternal ? home_root : media_root, root)) return nullptr;
  }
  base::StatusOr<std::string> rel = base::Rel(place->storage, root);
  if (!rel.ok() || *rel == ".." || rel->rfind("../", 0) == 0) return nullptr;
  place->root_rel = std::move(rel).value();

  place->file_name = repoDBFileName(repo);
  if (!IsPlainName(place->file_name)) return nullptr;
  const std::string& dir = repo.Basic ? basic_db_dir : root;
  place->paths.db_path = base::Join({dir, place->file_name});
  if (!fs::isPathWithinRoot(dir, place->paths.db_path)) return nullptr;
  place->journal_name = place->file_name + kJournalSuffix;
  place->paths.root = std::move(root);
  place->basic = repo.Basic;
  return place;
}

}  // namespace

std::optional<fs::ChangeStamp> watchRepoDBPlace(const RepoDBPlace& place) {
  // The root is reached before the database; the basic repository's
  // database lies elsewhere, so its root is watched on its own way.
  std::vector<std::string> root;
  if (base::Dir(place.paths.db_path) != place.paths.root) root.push_back(place.paths.root);
  return fs::WatchFile(place.paths.db_path, {place.journal_name}, root);
}

RepoDBLocator::RepoDBLocator(Registry& registry) : registry_(registry) {
  const settings::Settings& s = settings::Get();
  home_root_ = s.HomeRoot();
  media_root_ = s.MediaRoot();
}

int RepoDBLocator::DirectoryFD(const std::string& dir) {
  for (const auto& [opened, fd] : opened_) {
    if (opened == dir) return fd.get();
  }
  // A device directory is never a link (fs/external_device.h).
  const int no_follow = base::Dir(dir) == base::Clean(media_root_) ? O_NOFOLLOW : 0;
  opened_.emplace_back(
      dir, base::UniqueFd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC | no_follow)));
  return opened_.back().second.get();
}

std::shared_ptr<const RepoDBPlace> RepoDBLocator::PlaceOf(const models::Repository& repo) {
  // Worked out once per row text and roots; a row whose text changed is
  // worked out again.
  const PlaceRoots roots{home_root_, media_root_, registry_.BasicDBDir()};
  RepoStateCache& cache = registry_.Cache();
  if (RepoStateCache::FoundPlace known = cache.FindPlace(repo, roots); known.found) {
    return known.place;
  }
  std::shared_ptr<const RepoDBPlace> place =
      repository::PlaceOf(repo, home_root_, media_root_, registry_.BasicDBDir());
  cache.RememberPlace(repo, roots, place);
  return place;
}

std::optional<LocatedRepoDB> RepoDBLocator::Locate(const models::Repository& repo) {
  std::shared_ptr<const RepoDBPlace> place = PlaceOf(repo);
  if (!place) return std::nullopt;
  const int storage_fd = DirectoryFD(place->storage);
  if (storage_fd < 0) return std::nullopt;
  // A root that is its storage root (the basic repository's, an internal
  // one of "/") is the directory just opened: nothing to resolve beneath it.
  const bool separate_root = place->root_rel != ".";
  base::UniqueFd own_root;
  if (separate_root) {
    own_root = OpenBeneath(storage_fd, place->root_rel);
    if (!own_root.valid()) return std::nullopt;
  }
  LocatedRepoDB out;
  if (place->basic) {
    out.dir_fd_ = DirectoryFD(registry_.BasicDBDir());
    if (out.dir_fd_ < 0) return std::nullopt;
  } else {
    out.dir_fd_ = separate_root ? own_root.get() : storage_fd;
    out.owned_fd_ = std::move(own_root);
  }
  if (::fstatat(out.dir_fd_, place->file_name.c_str(), &out.st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(out.st.st_mode)) {
    return std::nullopt;
  }
  out.place_ = std::move(place);
  return out;
}

}  // namespace repository
