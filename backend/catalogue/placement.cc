#include "catalogue/placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/path.h"
#include "fs/copy_temporary.h"
#include "fs/file_errors.h"
#include "fs/make_dirs.h"
#include "fs/repo_path.h"
#include "fs/repoiso_file_ops.h"
#include "fs/safe_file.h"
#include "models/tag.h"
#include "normalization/basic_recorded.h"
#include "normalization/pipeline.h"
#include "records/catalogue_lock.h"
#include "records/operation_intent.h"
#include "records/record_names.h"
#include "repository/registration_lock.h"
#include "repository/repo_overlap.h"
#include "settings/settings.h"

namespace catalogue {
namespace {

// The copy this request made into "manual_added"; taken out of its name
// into `aside` when the request fails after making it, unless the name has
// meanwhile come to hold another file (then that file is not ours to
// remove). Its folder is held open from beneath the root, and the name is
// taken from that folder. `aside` outlives the catalogue lock, so that the
// copy's blocks are freed once nothing is locked.
class OwnCopy {
 public:
  explicit OwnCopy(fs::FileSetAside* aside) : aside_(aside) {}
  OwnCopy(const OwnCopy&) = delete;
  OwnCopy& operator=(const OwnCopy&) = delete;
  ~OwnCopy() {
    if (at_) (void)aside_->SetAsideIf(at_->folder.fd.get(), at_->name, dev_, ino_);
  }

  void Made(const std::string& root, const std::string& path) {
    base::StatusOr<fs::OpenedParent> at = fs::openParentWithinRoot(root, path);
    if (!at.ok()) return;  // no folder there to own a name in
    struct stat st;
    if (fstatat(at->folder.fd.get(), at->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    at_ = std::move(at).value();
    dev_ = st.st_dev;
    ino_ = st.st_ino;
  }
  // The request succeeded: the copy is the record's file now.
  void Keep() { at_.reset(); }

 private:
  fs::FileSetAside* aside_;
  std::optional<fs::OpenedParent> at_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// The step a source at `path` that failed the regular-file check stopped at.
PlacementError sourceCheckError(const base::Status& st, const std::string& path) {
  if (st.IsNotFound()) return PlacementError::kSourceNotFound;
  if (fs::isOutOfRoot(st)) return PlacementError::kSourceOutsideHome;
  if (fs::isNotRegularFile(st)) {
    struct stat found;
    const bool directory = ::stat(path.c_str(), &found) == 0 && S_ISDIR(found.st_mode);
    return directory ? PlacementError::kSourceNotRegular : PlacementError::kSourceNotFile;
  }
  return PlacementError::kSourceStat;
}

PlacementFailure failure(PlacementError error, base::Status cause = base::Status::Ok()) {
  return PlacementFailure{error, std::move(cause)};
}

// Whether the source lies in the tree of another registered repository
// (one nested in this root, say): such a file is that repository's, so it is
// copied, never recorded in place by a second catalogue. A registry that
// cannot be read counts as such, since a copy is always safe.
bool liesInAnotherRepository(repository::Registry& registry, uint64_t repo_id,
                             const std::string& source_abs, const std::string& source_resolved) {
  base::StatusOr<std::vector<repository::RegisteredPlace>> others =
      repository::otherRegisteredPlaces(registry, repo_id);
  return !others.ok() || repository::liesInOtherRepository(source_abs, source_resolved, *others);
}

// Where the file goes: the source itself, or a copy below the root. A copy
// is staged (its bytes written under a temporary name) until it is placed
// under `path`, and then carries its journal entry until the record is
// inserted (or the copy removed).
struct Target {
  std::string path;  // the source, the wished place of a staged copy, or the placed copy
  bool is_copy = false;
  std::optional<fs::StagedCopy> staged;
  records::PendingIntent intent;
};

// Whether the source is recorded where it is (the third step of
// PlaceRepoISO): it lies inside the repository root, lexically and with
// links resolved, and in no other registered repository's tree.
base::StatusOr<bool> recordsInPlace(const std::string& root, const std::string& source_abs,
                                    const std::string& source_resolved, bool another_repository) {
  if (!fs::isPathWithinRoot(root, source_abs) || another_repository) return false;
  // A link inside the root that leads out of it is copied, not recorded:
  // the record's file must lie in the repository's own tree.
  return fs::isResolvedPathWithinRoot(root, source_resolved);
}

// Where the source goes: the source itself when it is recorded `in_place`,
// else a copy staged but not placed yet. Runs with no catalogue lock held.
// Sets `failed` and gives nullopt on failure.
std::optional<Target> chooseTarget(const std::string& root, const std::string& source_abs,
                                   bool in_place, std::optional<PlacementFailure>& failed) {
  if (in_place) return Target{source_abs, false, std::nullopt, {}};

  const std::string wished = base::Join({root, kManualAddedFolder, base::Base(source_abs)});
  if (!fs::isPathWithinRoot(root, wished)) {
    failed = failure(PlacementError::kTargetOutOfRoot);
    return std::nullopt;
  }
  // "manual_added" may be a link; the copy must still land inside the root.
  if (auto place = fs::checkTargetWithinRoot(root, wished); !place.ok()) {
    failed = fs::isOutOfRoot(place.status())
                 ? failure(PlacementError::kTargetOutOfRoot)
                 : failure(PlacementError::kPrepareFolder, place.status());
    return std::nullopt;
  }
  if (auto made = fs::makeDirsWithinRoot(root, base::Dir(wished)); !made.ok()) {
    failed = failure(PlacementError::kPrepareFolder, made.status());
    return std::nullopt;
  }
  // The source is opened again beneath the home root it was checked against,
  // and the copy made in the folder opened beneath the repository root.
  base::StatusOr<fs::StagedCopy> staged =
      fs::StagedCopy::Make(settings::Get().HomeRoot(), source_abs, root, wished);
  if (!staged.ok()) {
    failed = failure(PlacementError::kCopy, staged.status());
    return std::nullopt;
  }
  return Target{wished, true, *std::move(staged), {}};
}

// Places the staged copy of `target` under the first free name beside its
// wished place, passing over the names records hold (the caller holds the
// catalogue lock); sets `failed` and gives false on failure.
bool placeCopy(const records::IntentJournal& journal, uint64_t repo_id,
               const repository::RepoDatabase& repo_db, const std::string& source_resolved,
               Target& target, std::optional<PlacementFailure>& failed) {
  // Asked first so that a folder without a free name answers as such; the
  // placing claims the name (or the next free one) without replacing. A
  // name a record holds while its file is gone is the add's refusal
  // (kAlreadyCatalogued, below), as it always was, not another name.
  if (auto free_name = fs::findRepoISOAvailableTargetPath(target.path); !free_name.ok()) {
    failed = failure(PlacementError::kAllocateTarget, free_name.status());
    return false;
  }
  target.intent =
      records::recordAddIntent(&journal, repo_id, repo_db.root, source_resolved, target.path);
  base::StatusOr<std::string> placed = target.staged->Place(/*next_free=*/true);
  if (!placed.ok()) {
    failed = failure(PlacementError::kCopy, placed.status());
    return false;
  }
  target.path = *std::move(placed);
  return true;
}

// The duplicate check and the insert of the record for the file at `target`
// (the caller holds the catalogue lock); sets `failed` and gives nullopt on
// failure.
std::optional<models::RepoISO> insertRecord(const repository::RepoDatabase& repo_db,
                                            const std::string& target, const std::string& rel,
                                            std::optional<PlacementFailure>& failed) {
  auto at_rel = [&rel](PlacementError error, base::Status cause) {
    return PlacementFailure{error, std::move(cause), {rel}};
  };
  // Either spelling of the path is the same file's.
  const std::array<std::string, 2> spellings = records::storedPathSpellings(rel);
  auto existing = repo_db.db->First<models::RepoISO>("path = ? OR path = ?",
                                                     {spellings[0], spellings[1]}, "id ASC");
  if (existing.ok()) {
    failed = PlacementFailure{
        PlacementError::kAlreadyCatalogued, base::Status::Ok(), {rel, existing->ID}};
    return std::nullopt;
  }
  if (!existing.status().IsNotFound()) {
    failed = at_rel(PlacementError::kQueryExisting, existing.status());
    return std::nullopt;
  }

  struct stat st;
  if (stat(target.c_str(), &st) != 0) {
    failed = at_rel(PlacementError::kStatTarget, fs::pathError("stat", target, errno));
    return std::nullopt;
  }
  models::RepoISO record;
  record.FileName = base::Base(target);
  record.Path = rel;
  record.SizeBytes = static_cast<int64_t>(st.st_size);  // 0 is stored as the unknown size
  record.Tags = models::ExtractTagsFromFileName(record.FileName);
  if (base::Status inserted = repo_db.db->Insert(record); !inserted.ok()) {
    failed = at_rel(PlacementError::kInsert, inserted);
    return std::nullopt;
  }
  return record;
}

// U+017F LATIN SMALL LETTER LONG S folds to "s".
constexpr std::string_view kLongS = "\xC5\xBF";

}  // namespace

bool hasISOExtension(std::string_view path) {
  const std::string ext = base::Ext(path);
  if (ext.empty() || ext[0] != '.') return false;
  std::string_view rest = std::string_view(ext).substr(1);
  auto take = [&rest](char lower) {
    if (!rest.empty() && (rest[0] == lower || rest[0] == lower - ('a' - 'A'))) {
      rest.remove_prefix(1);
      return true;
    }
    if (lower == 's' && rest.substr(0, kLongS.size()) == kLongS) {
      rest.remove_prefix(kLongS.size());
      return true;
    }
    return false;
  };
  return take('i') && take('s') && take('o') && rest.empty();
}

Placement PlaceRepoISO(repository::Registry& registry, const records::IntentJournal& journal,
                       uint64_t repo_id, const repository::RepoDatabase& repo_db,
                       const fs::InternalSourcePath& source) {
  Placement placed;
  auto checked = fs::checkRegularFileWithinRoot(settings::Get().HomeRoot(), source.abs);
  if (!checked.ok()) {
    placed.failure = failure(sourceCheckError(checked.status(), source.abs), checked.status());
    return placed;
  }
  if (!hasISOExtension(source.abs)) {
    placed.failure = failure(PlacementError::kNotISO);
    return placed;
  }

  // The registry is read under its placement lock, and a source recorded in
  // place keeps it until its record is inserted: a repository registered
  // over the source's folder meanwhile is either seen here (the source is
  // copied) or registered once the record exists, and its first index then
  // takes this record over (normalization/basic_recorded.h). A copy lets it go before its bytes are
  // written. Taken before the catalogue lock, as nothing holding a catalogue
  // lock ever takes it.
  repository::RegistrationHold registration(registry.Registration());
  const bool another_repository =
      liesInAnotherRepository(registry, repo_id, source.abs, checked->resolved);
  base::StatusOr<bool> in_place =
      recordsInPlace(repo_db.root, source.abs, checked->resolved, another_repository);
  if (!in_place.ok()) {
    // A source removed since it was checked is a missing source.
    placed.failure = failure(in_place.status().IsNotFound() ? PlacementError::kSourceNotFound
                                                            : PlacementError::kSourceStat,
                             in_place.status());
    return placed;
  }
  if (!*in_place) registration.Release();
  std::optional<Target> target = chooseTarget(repo_db.root, source.abs, *in_place, placed.failure);
  if (!target) {
    // A merge's clean-up may have removed the folder the copy was going to:
    // that is its refusal, not a failure of the add.
    if (base::Status open =
            records::CatalogueLock::Of(registry, repo_db.db_path).CheckNotRetired(repo_id);
        !open.ok()) {
      placed.failure = failure(PlacementError::kRepoRetired, open);
    }
    return placed;
  }
  // The catalogue lock spans the placing of the copy and the insert: another
  // operation choosing a name meanwhile would take the copy's, and a refused
  // duplicate removes the copy, which must not be named by a record by then.
  // A copy refused is set aside under the lock and removed after it.
  fs::FileSetAside refused_copy;
  // A file recorded in place may still be named by a basic record made
  // before this repository was registered over it: under both locks that
  // record is handed over to its owner first (normalization/basic_recorded.h)
  // and the add then finds the path catalogued.
  base::StatusOr<std::optional<repository::RepoDatabase>> basic =
      target->is_copy ? std::optional<repository::RepoDatabase>()
                      : normalization::basicCatalogueAround(registry, repo_id, repo_db.root);
  if (!basic.ok()) {
    placed.failure = failure(PlacementError::kQueryExisting, basic.status());
    return placed;
  }
  const records::CatalogueLock catalogue =
      normalization::lockWithBasic(registry, repo_db.db_path, *basic);
  if (base::Status open = catalogue.CheckNotRetired(repo_id); !open.ok()) {
    placed.failure = failure(PlacementError::kRepoRetired, open);
    return placed;
  }
  OwnCopy own_copy(&refused_copy);
  if (target->is_copy) {
    if (!placeCopy(journal, repo_id, repo_db, checked->resolved, *target, placed.failure))
      return placed;
    own_copy.Made(repo_db.root, target->path);
  }
  catalogue.NoteChanged(target->path);

  auto rel = base::Rel(repo_db.root, target->path);
  if (!rel.ok()) {
    placed.failure = failure(PlacementError::kRelativePath, rel.status());
    return placed;
  }
  if (*basic) {
    if (auto handed =
            normalization::handOverBasicRecords(registry, **basic, repo_db, nullptr, *rel);
        !handed.ok()) {
      placed.failure = failure(PlacementError::kQueryExisting, handed.status());
      return placed;
    }
  }
  std::optional<models::RepoISO> record = insertRecord(repo_db, target->path, *rel, placed.failure);
  if (!record) return placed;
  own_copy.Keep();
  registration.Release();

  normalization::StartAsyncPostIndexNormalization(registry, journal, repo_id, repo_db.db,
                                                  repo_db.root, {*record});
  placed.copied = !fs::sameRepoISOPath(source.abs, target->path);
  placed.record = std::move(*record);
  return placed;
}

}  // namespace catalogue
