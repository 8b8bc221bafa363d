#include "handlers/repoiso_placement.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "handlers/open_flow_logs.h"
#include "json/json.h"
#include "models/tag.h"
#include "normalization/pipeline.h"
#include "repository/catalogue_lock.h"
#include "repository/file_errors.h"
#include "repository/make_dirs.h"
#include "repository/operation_intent.h"
#include "repository/repo_path.h"
#include "repository/repoiso_file_ops.h"
#include "repository/safe_file.h"
#include "settings/settings.h"

namespace handlers {
namespace {

// The copy this request made into "manual_added"; removed when the request
// fails after making it, unless the name has meanwhile come to hold another
// file (then that file is not ours to remove). Its folder is held open from
// beneath the root, and the name is removed from that folder.
class OwnCopy {
 public:
  OwnCopy() = default;
  OwnCopy(const OwnCopy&) = delete;
  OwnCopy& operator=(const OwnCopy&) = delete;
  ~OwnCopy() {
    if (!at_) return;
    struct stat st;
    const int dir = at_->folder.fd.get();
    if (fstatat(dir, at_->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (st.st_dev != dev_ || st.st_ino != ino_) return;
    unlinkat(dir, at_->name.c_str(), 0);
  }

  void Made(const std::string& root, const std::string& path) {
    base::StatusOr<repository::OpenedParent> at = repository::openParentWithinRoot(root, path);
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
  std::optional<repository::OpenedParent> at_;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

// The answer for a source that failed the regular-file check.
void AnswerSourceCheck(web::Context& ctx, const base::Status& st, const PlacementTexts& texts) {
  if (st.IsNotFound()) return ctx.JSONError(404, "source file not found");
  if (repository::isOutOfRoot(st)) return ctx.JSONError(400, texts.outside_home_error);
  if (repository::isNotRegularFile(st)) return ctx.JSONError(400, "source path is a directory");
  ctx.JSONError(500, "stat source file failed: " + st.message());
}

// Where the file goes: the source itself, or a copy below the root. A copy
// carries its journal entry until the record is inserted (or the copy removed).
struct Target {
  std::string path;
  bool is_copy = false;
  repository::PendingIntent intent;
};

// Where the source goes (the third step of placeRepoISOOrAnswer); answers
// its failures.
std::optional<Target> PlaceOrAnswer(web::Context& ctx, uint64_t repo_id, const std::string& root,
                                    const std::string& source_abs,
                                    const std::string& source_resolved) {
  if (repository::isPathWithinRoot(root, source_abs)) {
    base::StatusOr<bool> resolved_inside =
        repository::isResolvedPathWithinRoot(root, source_resolved);
    if (!resolved_inside.ok()) {
      ctx.JSONError(500, "stat source file failed: " + resolved_inside.status().message());
      return std::nullopt;
    }
    // A link inside the root that leads out of it is copied, not recorded:
    // the record's file must lie in the repository's own tree.
    if (*resolved_inside) return Target{source_abs, false, {}};
  }

  const std::string wished = base::Join({root, kManualAddedFolder, base::Base(source_abs)});
  if (!repository::isPathWithinRoot(root, wished)) {
    ctx.JSONError(400, "target path out of repo root");
    return std::nullopt;
  }
  // "manual_added" may be a link; the copy must still land inside the root.
  if (auto place = repository::checkTargetWithinRoot(root, wished); !place.ok()) {
    if (repository::isOutOfRoot(place.status())) {
      ctx.JSONError(400, "target path out of repo root");
    } else {
      ctx.JSONError(500, "prepare target folder failed: " + place.status().message());
    }
    return std::nullopt;
  }
  if (auto made = repository::makeDirsWithinRoot(root, base::Dir(wished)); !made.ok()) {
    ctx.JSONError(500, "prepare target folder failed: " + made.status().message());
    return std::nullopt;
  }
  // Asked first so that a folder without a free name answers as such; the
  // copy below claims the name (or the next free one) without replacing.
  if (auto free_name = repository::findRepoISOAvailableTargetPath(wished); !free_name.ok()) {
    ctx.JSONError(500, "allocate target path failed: " + free_name.status().message());
    return std::nullopt;
  }
  repository::PendingIntent intent =
      repository::recordAddIntent(repo_id, root, source_resolved, wished);
  // The source is opened again beneath the home root it was checked against,
  // and the copy made in the folder opened beneath the repository root.
  auto copied = repository::copyRepoISOFileToAvailableTarget(settings::Get().HomeRoot(), source_abs,
                                                             root, wished);
  if (!copied.ok()) {
    ctx.JSONError(500, "copy source file failed: " + copied.status().message());
    return std::nullopt;
  }
  return Target{std::move(copied).value(), true, std::move(intent)};
}

// Placement steps 6 to 8 (the caller holds the catalogue lock); answers its failures.
std::optional<models::RepoISO> InsertOrAnswer(web::Context& ctx,
                                              const repository::RepoScopedDB& scoped,
                                              const std::string& target, const std::string& rel,
                                              const PlacementTexts& texts) {
  auto existing = scoped.db->First<models::RepoISO>("path = ?", {rel}, "id ASC");
  if (existing.ok()) {
    if (texts.open_flow) {
      openFlowLogf("conflict existing iso id=%llu rel=%s",
                   static_cast<unsigned long long>(existing->ID), base::Quote(rel).c_str());
    }
    ctx.JSON(409, json::Map({{"error", std::string(texts.conflict_error)}, {"id", existing->ID}}));
    return std::nullopt;
  }
  if (!existing.status().IsNotFound()) {
    if (texts.open_flow) {
      openFlowLogf("query existing repo iso failed rel=%s err=%s", base::Quote(rel).c_str(),
                   existing.status().message().c_str());
    }
    ctx.JSONError(500, "query existing repo iso failed: " + existing.status().message());
    return std::nullopt;
  }

  struct stat st;
  if (stat(target.c_str(), &st) != 0) {
    ctx.JSONError(
        500, "stat target file failed: " + repository::pathError("stat", target, errno).message());
    return std::nullopt;
  }
  models::RepoISO record;
  record.FileName = base::Base(target);
  record.Path = rel;
  record.SizeBytes = static_cast<int64_t>(st.st_size);  // 0 is stored as the unknown size
  record.Tags = models::ExtractTagsFromFileName(record.FileName);
  if (base::Status inserted = scoped.db->Insert(record); !inserted.ok()) {
    if (texts.open_flow) {
      openFlowLogf("create repo iso failed rel=%s err=%s", base::Quote(rel).c_str(),
                   inserted.message().c_str());
    }
    ctx.JSONError(500, "create repo iso failed: " + inserted.message());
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

std::optional<PlacedRepoISO> placeRepoISOOrAnswer(web::Context& ctx, uint64_t repo_id,
                                                  const repository::RepoScopedDB& scoped,
                                                  const repository::InternalSourcePath& source,
                                                  const PlacementTexts& texts) {
  auto checked = repository::checkRegularFileWithinRoot(settings::Get().HomeRoot(), source.abs);
  if (!checked.ok()) {
    AnswerSourceCheck(ctx, checked.status(), texts);
    return std::nullopt;
  }
  if (!hasISOExtension(source.abs)) {
    ctx.JSONError(400, "only .iso files are supported");
    return std::nullopt;
  }

  // The catalogue lock spans the copy and the insert: a re-index scanning
  // between the two would record the copy, which a 409 of this request would
  // then remove from under that record.
  std::unique_lock<std::mutex> catalogue = repository::lockRepoCatalogue(scoped.db_path);
  std::optional<Target> target =
      PlaceOrAnswer(ctx, repo_id, scoped.root, source.abs, checked->resolved);
  if (!target) return std::nullopt;
  OwnCopy own_copy;
  if (target->is_copy) own_copy.Made(scoped.root, target->path);

  auto rel = base::Rel(scoped.root, target->path);
  if (!rel.ok()) {
    ctx.JSONError(500, "resolve repo relative path failed: " + rel.status().message());
    return std::nullopt;
  }
  std::optional<models::RepoISO> record = InsertOrAnswer(ctx, scoped, target->path, *rel, texts);
  if (!record) return std::nullopt;
  own_copy.Keep();

  normalization::StartAsyncPostIndexNormalization(repo_id, scoped.db, scoped.root, {*record});
  return PlacedRepoISO{std::move(*record), !repository::sameRepoISOPath(source.abs, target->path)};
}

}  // namespace handlers
