#include "startup/intent_recovery.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/system_text.h"
#include "base/unique_fd.h"
#include "fs/copy_temporary.h"
#include "fs/repoiso_file_ops.h"
#include "models/repoiso.h"
#include "models/repository.h"
#include "models/tag.h"
#include "orm/db.h"
#include "orm/value.h"
#include "records/operation_intent.h"
#include "records/owned_record_path.h"
#include "records/record_names.h"
#include "repository/repo_runtime_db.h"

namespace startup {
namespace {

using ull = unsigned long long;

// What became of one intent: the outcome word and the details of the line.
// `keep` leaves the intent for a later start.
struct Outcome {
  std::string what;
  std::string details;
  bool keep = false;
};

// A regular file as lstat saw it.
struct FileSeen {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t ctime = 0;
};

std::optional<FileSeen> RegularFileAt(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return FileSeen{st.st_dev, st.st_ino, st.st_size, static_cast<int64_t>(st.st_ctim.tv_sec)};
}

bool SameInode(const FileSeen& a, const FileSeen& b) { return a.dev == b.dev && a.ino == b.ino; }

// Reads up to `len` bytes (less only at the end of the file); -1 on error.
ssize_t ReadFull(int fd, char* buf, size_t len) {
  size_t got = 0;
  while (got < len) {
    const ssize_t n = ::read(fd, buf + got, len - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Whether the two regular files hold the same bytes (false when either
// cannot be read).
bool SameContent(const std::string& a, const std::string& b) {
  const base::UniqueFd fa(::open(a.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  const base::UniqueFd fb(::open(b.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fa.valid() || !fb.valid()) return false;
  struct stat sa, sb;
  if (::fstat(fa.get(), &sa) != 0 || ::fstat(fb.get(), &sb) != 0) return false;
  if (!S_ISREG(sa.st_mode) || !S_ISREG(sb.st_mode) || sa.st_size != sb.st_size) return false;
  constexpr size_t kBlock = size_t{1} << 20;
  std::vector<char> ba(kBlock), bb(kBlock);
  while (true) {
    const ssize_t na = ReadFull(fa.get(), ba.data(), kBlock);
    const ssize_t nb = ReadFull(fb.get(), bb.data(), kBlock);
    if (na < 0 || nb < 0 || na != nb) return false;
    if (na == 0) return true;
    if (std::memcmp(ba.data(), bb.data(), static_cast<size_t>(na)) != 0) return false;
  }
}

// The names of the folder `dir` (no "." and ".."); empty when unreadable.
std::vector<std::string> FolderEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  return names;
}

// One repository of an intent, opened.
struct OpenRepo {
  models::Repository repo;
  repository::RepoDatabase scoped;
  repository::Registry* registry = nullptr;  // the owner checks ask it
};

// Opens the repository `id`; an Outcome when it cannot be: dropped when it
// is no longer registered, kept for a later start when it cannot be opened.
std::optional<Outcome> OpenIntentRepo(repository::Registry& registry, uint64_t id, OpenRepo* out) {
  orm::DB& main_db = registry.Main();
  base::StatusOr<models::Repository> repo = main_db.FindByKey<models::Repository>(id);
  if (!repo.ok()) {
    if (repo.status().IsNotFound()) {
      return Outcome{"dropped", base::StrFormat("missing_repo_id=%llu", static_cast<ull>(id))};
    }
    return Outcome{"deferred", "error=" + repo.status().message(), true};
  }
  base::StatusOr<repository::RepoDatabase> scoped = repository::openRepoScopedDB(registry, *repo);
  if (!scoped.ok()) {
    return Outcome{"deferred",
                   base::StrFormat("repo_id=%llu error=%s", static_cast<ull>(id),
                                   scoped.status().message().c_str()),
                   true};
  }
  out->repo = std::move(repo).value();
  out->scoped = std::move(scoped).value();
  out->registry = &registry;
  return std::nullopt;
}

std::string QuotedPath(const std::string& path) { return "path=" + base::Quote(path); }

// Flags the record `in` names in `repo` missing when its file is not at its
// path; true when it did.
bool FlagWhenFileGone(OpenRepo& repo, const records::OperationIntent& in) {
  base::StatusOr<std::string> file =
      records::resolveRepoISOAbsPath(*repo.registry, repo.scoped.root, in.Path);
  if (!file.ok() || RegularFileAt(*file)) return false;
  base::StatusOr<int64_t> marked =
      repo.scoped.db->Update<models::RepoISO>(in.RecordID, {{"is_missing", orm::ToValue(true)}});
  return marked.ok() && *marked > 0;
}

// Removes the copies of the file `source` (seen as `seen`) that lie in the
// folder `dir` of `repo`, were made after `since` (unix seconds) and no
// record names: a copy placed whose record, or row update, the kill
// prevented. The temporaries are left to their sweep. Their paths relative
// to the root go to *removed; an Outcome when the catalogue cannot be asked.
std::optional<Outcome> RemoveUnnamedCopies(OpenRepo& repo, const std::string& dir,
                                           const std::string& source, const FileSeen& seen,
                                           int64_t since, const std::string& ids,
                                           std::vector<std::string>* removed) {
  for (const std::string& name : FolderEntries(dir)) {
    if (fs::isCopyTemporaryName(name)) continue;  // the sweep of temporaries takes those
    const std::string candidate = base::Join({dir, name});
    std::optional<FileSeen> found = RegularFileAt(candidate);
    // A file older than the intent, or the source itself, is not the copy.
    if (!found || found->size != seen.size || SameInode(*found, seen) || found->ctime + 1 < since) {
      continue;
    }
    base::StatusOr<std::string> rel = base::Rel(repo.scoped.root, candidate);
    if (!rel.ok()) continue;
    base::StatusOr<int64_t> named =
        repo.scoped.db->Count<models::RepoISO>("path = ?", {orm::ToValue(*rel)});
    if (!named.ok()) return Outcome{"deferred", ids + " error=" + named.status().message(), true};
    if (*named > 0 || !SameContent(candidate, source)) continue;
    if (::unlink(candidate.c_str()) == 0) removed->push_back(*rel);
  }
  return std::nullopt;
}

// The target records the transfer `in` wrote: those carrying its token. An
// intent journalled by an older version has none; its records are those
// under its path with its record's uuid (empty for most records, so that
// the caller touches no file such a record may name).
base::StatusOr<std::vector<models::RepoISO>> WrittenTargetRecords(
    orm::DB& target_db, const records::OperationIntent& in) {
  if (!in.Token.empty()) {
    return target_db.Find<models::RepoISO>("intent_token = ?", {orm::ToValue(in.Token)}, "id ASC");
  }
  return target_db.Find<models::RepoISO>(
      "path = ? AND uuid = ?", {orm::ToValue(in.Path), orm::ToValue(in.RecordUUID)}, "id ASC");
}

// Move and merge: finished when the file reached the target name, else
// rolled back.
Outcome RecoverTransfer(repository::Registry& registry, const records::OperationIntent& in) {
  OpenRepo source, target;
  if (auto stop = OpenIntentRepo(registry, in.RepoID, &source)) return *stop;
  if (auto stop = OpenIntentRepo(registry, in.TargetRepoID, &target)) {
    // The target is out of reach (a device not plugged in): until it can be
    // decided, a source record whose file has left is at least flagged.
    if (FlagWhenFileGone(source, in)) stop->details += " flagged_source_missing=true";
    return *stop;
  }
  const std::string ids =
      base::StrFormat("source_repo_id=%llu target_repo_id=%llu source_id=%llu ",
                      static_cast<ull>(in.RepoID), static_cast<ull>(in.TargetRepoID),
                      static_cast<ull>(in.RecordID)) +
      QuotedPath(in.Path);
  base::StatusOr<std::string> source_file =
      records::resolveRepoISOAbsPath(*source.registry, source.scoped.root, in.Path);
  base::StatusOr<std::string> target_file =
      records::resolveRepoISOAbsPath(*target.registry, target.scoped.root, in.Path);
  if (!source_file.ok() || !target_file.ok()) return {"dropped", ids + " error=unresolvable path"};

  orm::DB& target_db = *target.scoped.db;
  orm::DB& source_db = *source.scoped.db;
  base::StatusOr<std::vector<models::RepoISO>> targets = WrittenTargetRecords(target_db, in);
  if (!targets.ok()) return {"deferred", ids + " error=" + targets.status().message(), true};
  if (targets->empty()) return {"unstarted", ids};
  // The source record goes last: without it (its id with its uuid) the
  // transfer had ended, and whatever either path holds now came after it (a
  // merge's batch outlives its ended records).
  base::StatusOr<std::vector<models::RepoISO>> sources = source_db.Find<models::RepoISO>(
      "id = ? AND uuid = ?", {orm::ToValue(in.RecordID), orm::ToValue(in.RecordUUID)},
      "id ASC LIMIT 1");
  if (!sources.ok()) return {"deferred", ids + " error=" + sources.status().message(), true};
  if (sources->empty()) return {"settled", ids};

  const std::optional<FileSeen> at_source = RegularFileAt(*source_file);
  const std::optional<FileSeen> at_target = RegularFileAt(*target_file);
  const bool same_name = fs::sameRepoISOPath(*source_file, *target_file);
  if (in.Token.empty() && at_source && at_target && !same_name) {
    // An intent of an older version names its target record by path alone:
    // the file there may be another operation's, named by its own record.
    // Both files stay, each with its record.
    return {"undecided", ids + " error=both files present"};
  }
  const bool complete =
      at_target && !same_name &&
      (!at_source || SameInode(*at_source, *at_target) || SameContent(*source_file, *target_file));
  if (complete) {
    if (at_source && ::unlink(source_file->c_str()) != 0) {
      return {"deferred", ids + " error=" + base::ErrnoText(errno), true};
    }
    base::StatusOr<int64_t> deleted = source_db.DeleteByKey<models::RepoISO>(in.RecordID);
    if (!deleted.ok()) return {"deferred", ids + " error=" + deleted.status().message(), true};
    return {"completed", ids + base::StrFormat(" target_id=%llu removed_source_file=%s",
                                               static_cast<ull>(targets->front().ID),
                                               base::FormatBool(at_source.has_value()))};
  }
  // The target name holds nothing of this transfer: its records name no file.
  for (const models::RepoISO& row : *targets) {
    base::StatusOr<int64_t> deleted = target_db.DeleteByKey<models::RepoISO>(row.ID);
    if (!deleted.ok()) return {"deferred", ids + " error=" + deleted.status().message(), true};
  }
  const bool flagged = !at_source && FlagWhenFileGone(source, in);
  return {"rolled back", ids + base::StrFormat(" removed_target_records=%zu flagged_missing=%s",
                                               targets->size(), base::FormatBool(flagged))};
}

// After a relocation across mounts whose row names the copy already: the
// source, still the very file the intent saw (`was`) at `old_file`, goes
// when no record names its path and the row's file holds the same bytes.
// True when it went.
bool RemoveLeftSource(OpenRepo& repo, const models::RepoISO& row, const std::string& old_file,
                      const FileSeen& was) {
  const std::optional<FileSeen> at_old = RegularFileAt(old_file);
  if (!at_old || !SameInode(*at_old, was)) return false;
  base::StatusOr<std::string> now_file =
      records::resolveRepoISOAbsPath(*repo.registry, repo.scoped.root, row.Path);
  base::StatusOr<std::string> rel = base::Rel(repo.scoped.root, old_file);
  if (!now_file.ok() || !rel.ok()) return false;
  const std::array<std::string, 2> spellings = records::storedPathSpellings(*rel);
  base::StatusOr<int64_t> named = repo.scoped.db->Count<models::RepoISO>(
      "path = ? OR path = ?", {orm::ToValue(spellings[0]), orm::ToValue(spellings[1])});
  if (!named.ok() || *named > 0 || !SameContent(old_file, *now_file)) return false;
  return ::unlink(old_file.c_str()) == 0;
}

// Relocation: the row follows the file, found by its inode; a copy across
// mounts that the kill left beside a file still in place goes, and so does
// a source left beside the copy its row names already.
Outcome RecoverRelocation(repository::Registry& registry, const records::OperationIntent& in) {
  OpenRepo repo;
  if (auto stop = OpenIntentRepo(registry, in.RepoID, &repo)) return *stop;
  const std::string ids = base::StrFormat("repo_id=%llu id=%llu ", static_cast<ull>(in.RepoID),
                                          static_cast<ull>(in.RecordID)) +
                          "from=" + base::Quote(in.Path);
  orm::DB& db = *repo.scoped.db;
  base::StatusOr<models::RepoISO> row = db.FindByKey<models::RepoISO>(in.RecordID);
  if (!row.ok()) {
    if (row.status().IsNotFound()) return {"dropped", ids + " error=record gone"};
    return {"deferred", ids + " error=" + row.status().message(), true};
  }
  const FileSeen was{static_cast<dev_t>(in.FileDev), static_cast<ino_t>(in.FileIno), 0, 0};
  base::StatusOr<std::string> old_file =
      records::resolveRepoISOAbsPath(*repo.registry, repo.scoped.root, in.Path);
  if (row->Path != in.Path) {
    std::string details = ids + " path=" + base::Quote(row->Path);
    if (old_file.ok() && RemoveLeftSource(repo, *row, *old_file, was)) {
      details += " removed_source_file=true";
    }
    return {"settled", details};
  }
  base::StatusOr<std::string> wished =
      records::resolveRepoISOAbsPath(*repo.registry, repo.scoped.root, in.TargetPath);
  if (!old_file.ok() || !wished.ok()) return {"dropped", ids + " error=unresolvable path"};
  if (auto at_old = RegularFileAt(*old_file); at_old && SameInode(*at_old, was)) {
    // A copy into a folder on another mount may have been placed already.
    std::vector<std::string> removed;
    if (auto stop = RemoveUnnamedCopies(repo, base::Dir(*wished), *old_file, *at_old,
                                        in.CreatedAt.unix_seconds, ids, &removed)) {
      return *stop;
    }
    if (removed.empty()) return {"unmoved", ids};
    return {"unmoved", ids + " removed=" + base::FormatList(removed)};
  }
  const std::string dir = base::Dir(*wished);
  for (const std::string& name : FolderEntries(dir)) {
    const std::string candidate = base::Join({dir, name});
    std::optional<FileSeen> seen = RegularFileAt(candidate);
    if (!seen || !SameInode(*seen, was)) continue;
    base::StatusOr<std::string> rel = base::Rel(repo.scoped.root, candidate);
    if (!rel.ok()) break;
    orm::Assignments sets = {{"path", orm::ToValue(*rel)}, {"file_name", orm::ToValue(name)}};
    if (in.SetTags) sets.push_back({"tags", orm::ToValue(models::ExtractTagsFromFileName(name))});
    if (in.SetIsOS >= 0) sets.push_back({"is_os", orm::ToValue(in.SetIsOS == 1)});
    if (in.SetIsEntertainment >= 0) {
      sets.push_back({"is_entertament", orm::ToValue(in.SetIsEntertainment == 1)});
    }
    base::StatusOr<int64_t> updated = db.Update<models::RepoISO>(in.RecordID, sets);
    if (!updated.ok()) return {"deferred", ids + " error=" + updated.status().message(), true};
    return {"completed", ids + " to=" + base::Quote(*rel)};
  }
  base::StatusOr<int64_t> marked =
      db.Update<models::RepoISO>(in.RecordID, {{"is_missing", orm::ToValue(true)}});
  if (!marked.ok()) return {"deferred", ids + " error=" + marked.status().message(), true};
  return {"flagged missing", ids};
}

// Add: the copy that never got its record goes.
Outcome RecoverAdd(repository::Registry& registry, const records::OperationIntent& in) {
  OpenRepo repo;
  if (auto stop = OpenIntentRepo(registry, in.RepoID, &repo)) return *stop;
  const std::string ids = base::StrFormat("repo_id=%llu ", static_cast<ull>(in.RepoID)) +
                          "source=" + base::Quote(in.SourcePath);
  base::StatusOr<std::string> wished =
      records::resolveRepoISOAbsPath(*repo.registry, repo.scoped.root, in.TargetPath);
  if (!wished.ok()) return {"dropped", ids + " error=unresolvable path"};
  const std::optional<FileSeen> source = RegularFileAt(in.SourcePath);
  if (!source) return {"dropped", ids + " error=source gone"};
  std::vector<std::string> removed;
  if (auto stop = RemoveUnnamedCopies(repo, base::Dir(*wished), in.SourcePath, *source,
                                      in.CreatedAt.unix_seconds, ids, &removed)) {
    return *stop;
  }
  if (removed.empty()) return {"settled", ids};
  return {"rolled back", ids + " removed=" + base::FormatList(removed)};
}

// Deletion: the row goes when its file went.
Outcome RecoverDelete(repository::Registry& registry, const records::OperationIntent& in) {
  OpenRepo repo;
  if (auto stop = OpenIntentRepo(registry, in.RepoID, &repo)) return *stop;
  const std::string ids = base::StrFormat("repo_id=%llu id=%llu ", static_cast<ull>(in.RepoID),
                                          static_cast<ull>(in.RecordID)) +
                          QuotedPath(in.Path);
  base::StatusOr<std::string> file =
      records::resolveRepoISOAbsPath(*repo.registry, repo.scoped.root, in.Path);
  if (!file.ok()) return {"dropped", ids + " error=unresolvable path"};
  struct stat st;
  if (::lstat(file->c_str(), &st) == 0) return {"unstarted", ids};
  base::StatusOr<int64_t> deleted = repo.scoped.db->DeleteByKey<models::RepoISO>(in.RecordID);
  if (!deleted.ok()) return {"deferred", ids + " error=" + deleted.status().message(), true};
  return {*deleted > 0 ? "completed" : "settled", ids};
}

Outcome RecoverOne(repository::Registry& registry, const records::OperationIntent& in) {
  if (in.Kind == records::kIntentMove || in.Kind == records::kIntentMerge)
    return RecoverTransfer(registry, in);
  if (in.Kind == records::kIntentRelocate) return RecoverRelocation(registry, in);
  if (in.Kind == records::kIntentAdd) return RecoverAdd(registry, in);
  if (in.Kind == records::kIntentDelete) return RecoverDelete(registry, in);
  return {"dropped", "error=unknown kind"};
}

}  // namespace

bool RecoverOperationIntents(repository::Registry& registry) {
  orm::DB& main_db = registry.Main();
  if (base::Status migrated = main_db.AutoMigrate<records::OperationIntent>(); !migrated.ok()) {
    base::Log("RecoverOperationIntents: read journal failed error=" + migrated.message());
    return false;
  }
  base::StatusOr<std::vector<records::OperationIntent>> intents =
      main_db.Find<records::OperationIntent>("", {}, "id ASC");
  if (!intents.ok()) {
    base::Log("RecoverOperationIntents: read journal failed error=" + intents.status().message());
  } else {
    for (const records::OperationIntent& in : *intents) {
      const Outcome outcome = RecoverOne(registry, in);
      base::Log(base::StrFormat("RecoverOperationIntents: %s kind=%s id=%llu %s",
                                outcome.what.c_str(), in.Kind.c_str(), static_cast<ull>(in.ID),
                                outcome.details.c_str()));
      if (!outcome.keep) (void)main_db.DeleteByKey<records::OperationIntent>(in.ID);
    }
  }
  return true;
}

}  // namespace startup
