/*
 * Implements the record steps: relocating an image into the folder its repository's rule book
 * names, and backfilling a missing size and MD5 digest. The relocation reads the metadata row's
 * switch, re-reads the record under the catalogue lock, evaluates the bound engine, and hands the
 * move to records::RelocateRecord, which writes the row itself. The backfill steps leave their
 * column updates in row_update for the caller to store, and they reuse the file that PipelineRun
 * opened. The base entry points forward to one another: RowUpdateStep::Process runs
 * ProcessDeferred and then writes, and ProcessDeferred builds a one-off PipelineRun for
 * ProcessInRun.
 */
#include "normalization/pipeline_steps.h"

#include <sys/stat.h>

#include <cerrno>
#include <cinttypes>
#include <memory>

#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "fs/repo_path.h"
#include "fs/repoiso_file_ops.h"
#include "fs/safe_file.h"
#include "models/repo_info.h"
#include "normalization/file_md5.h"
#include "normalization/pipeline_run.h"
#include "normalization/rulebook_binding.h"
#include "normalization/rulebook_engine_cache.h"
#include "normalization/rulebook_spec.h"
#include "orm/db.h"
#include "orm/value.h"
#include "records/catalogue_lock.h"
#include "records/owned_record_path.h"
#include "records/relocation.h"

namespace normalization {
namespace {

// The record's file, checked to be a regular file inside the repository root
// once links are resolved, so that neither a link out of the tree nor a FIFO
// carrying an image's name is measured or read.
base::StatusOr<fs::CheckedFile> checkRecordFile(const std::string& root,
                                                const std::string& abs_path) {
  // Only a not-regular-file failure is reworded; success and every other error pass through as the
  // check gives them.
  base::StatusOr<fs::CheckedFile> checked = fs::checkRegularFileWithinRoot(root, abs_path);
  if (checked.ok() || !fs::isNotRegularFile(checked.status())) return checked;
  struct stat st;
  // A directory gets its own message; this stat follows links, so a link to a directory reports
  // the same.
  if (::stat(abs_path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return base::InvalidError("path is directory");
  }
  return base::InvalidError(abs_path + ": not a regular file");
}

// These are the rule fields shared by the relocation log lines, so each line names the book, the
// version and the rule that decided it.
std::string RuleFields(uint64_t repo_id, uint64_t id, const rulebook::EvalResult& r) {
  return base::StrFormat("repo_id=%" PRIu64 " id=%" PRIu64
                         " type=%s keyword=%s rule_book=%s "
                         "version=%s rule_id=%s",
                         repo_id, id, r.RuleType.c_str(), base::Quote(r.Keyword).c_str(),
                         r.RuleBook.c_str(), r.RuleVersion.c_str(), r.RuleID.c_str());
}

}  // namespace

base::Status writeRowUpdate(orm::Conn& repo_db, uint64_t id, const orm::Assignments& row_update) {
  // An empty update issues no statement, so a step with nothing to fill costs no write.
  if (row_update.empty()) return base::Status::Ok();
  // A row that is gone (deleted, or the catalogue rebuilt under new ids) is
  // no failure: there is nothing left to fill in.
  ASSIGN_OR_RETURN(int64_t affected, repo_db.Update<models::RepoISO>(id, row_update));
  (void)affected;
  return base::Status::Ok();
}

base::StatusOr<bool> repoAutoNormalizeEnabled(orm::Conn& repo_db) {
  base::StatusOr<models::RepoInfo> info =
      repo_db.First<models::RepoInfo>("id = ?", {orm::ToValue(uint64_t{1})}, "id");
  if (!info.ok()) {
    // A repository without a metadata row counts as switched off rather than as an error.
    if (info.status().Is(base::ErrorKind::kNotFound)) return false;
    return info.status();
  }
  return info->AutoNormalize;
}

base::StatusOr<std::string> buildTargetPath(const std::string& root, const std::string& target_dir,
                                            const std::string& file_name) {
  // A target that cleans to "." is cleared, so the file lands directly in the root: root "/r",
  // target ".", name "a.iso" gives "/r/a.iso".
  std::string dir = base::Clean(target_dir);
  if (dir == ".") dir.clear();
  std::string target = base::Join({root, dir, file_name});
  // A target_dir such as "../other" would climb out of the root, and such a target is refused.
  if (!fs::isPathWithinRoot(root, target)) {
    return base::InvalidError("target path out of root");
  }
  return target;
}

base::Status OSRelocationStep::Process(repository::Registry& registry, uint64_t repo_id,
                                       orm::Conn& repo_db, const std::string& root,
                                       models::RepoISO& record) const {
  // Outside a pipeline, a one-off run gives this call its own metadata read and root handle.
  PipelineRun run(registry, root);
  orm::Assignments unused;  // the relocation writes its row itself
  return ProcessInRun(run, repo_id, repo_db, root, record, unused);
}

base::Status OSRelocationStep::ProcessInRun(PipelineRun& run, uint64_t repo_id, orm::Conn& repo_db,
                                            const std::string& root, models::RepoISO& record,
                                            orm::Assignments& row_update) const {
  row_update.clear();
  // One read of the metadata row gives both the switch and the binding.
  const base::StatusOr<models::RepoInfo> info = run.RepoInfo(repo_db);
  if (!info.ok() && !info.status().IsNotFound()) return info.status();
  // A missing metadata row is treated like a switched-off repository: the step succeeds with
  // nothing done.
  if (!info.ok() || !info->AutoNormalize) return base::Status::Ok();

  // The record as stored now, under the catalogue lock to the end of the
  // relocation: the list the pipeline runs over was read before, and another
  // operation may have moved, renamed or deleted the record since. A
  // transaction handle is its caller's to serialise.
  records::CatalogueLock lock;
  // Only a full database handle is locked and re-read; through a transaction, the record as passed
  // is used.
  if (auto* db = dynamic_cast<orm::DB*>(&repo_db)) {
    lock = records::CatalogueLock::Of(run.registry(), db->path());
    base::StatusOr<models::RepoISO> now = db->FindByKey<models::RepoISO>(record.ID);
    // A record deleted since the list was read is skipped without failure.
    if (!now.ok()) return now.status().IsNotFound() ? base::Status::Ok() : now.status();
    // The stored record replaces the caller's copy, so this step and later ones see its current
    // path and flags.
    record = *std::move(now);
  }
  // A record already flagged as both OS and entertainment is left where it is.
  if (record.IsOS && record.IsEntertament) return base::Status::Ok();

  // The trimmed stored file name drives the rule, and a blank one falls back to the last element
  // of the path.
  std::string file_name = base::TrimUnicodeSpace(record.FileName);
  if (file_name.empty()) file_name = base::Base(record.Path);

  // The binding comes from the same metadata read as the switch, and the engine is looked up by
  // repository, book name and version.
  const RuleBookSpec book = ResolveRepoRuleBookBindingOf(repo_id, info);
  const std::shared_ptr<const rulebook::Engine> engine =
      getRuleEngineForBook(repo_id, book.Name, book.Version);
  rulebook::EvalInput input;
  input.FileName = file_name;
  input.IsOS = record.IsOS;
  input.IsEntertainment = record.IsEntertament;
  // An evaluation error fails the step; no match is a success with nothing moved.
  ASSIGN_OR_RETURN(rulebook::EvalResult rule, engine->Evaluate(input));
  if (!rule.Matched) return base::Status::Ok();

  ASSIGN_OR_RETURN(std::string source,
                   records::resolveRepoISOAbsPath(run.registry(), repo_db, root, record));
  // A link stays where it is: moved as the link it would name another file
  // from the rule's folder (fs::checkNotLink).
  if (fs::isLinkToFileWithinRoot(root, source)) return base::Status::Ok();
  // The target is the rule's folder plus the trimmed file name, and a target outside the root
  // fails the step.
  ASSIGN_OR_RETURN(std::string target, buildTargetPath(root, rule.TargetDir, file_name));
  // The is_os column is asked for only when the rule infers OS and the record is not OS yet;
  // otherwise -1 is passed.
  const bool infer_os = rule.InferIsOS && !record.IsOS;
  // The old path is kept for the "relocated" line, because the relocation updates record.Path.
  const std::string old_path = record.Path;
  // The lock is passed only when one was taken (a full database handle), and the journal only when
  // the step was built with one.
  const records::Relocation placed =
      records::RelocateRecord(repo_db, &record,
                              {.repo_id = repo_id,
                               .root = root,
                               .source_abs = source,
                               .target_abs = target,
                               .columns = {.is_os = infer_os ? 1 : -1},
                               .current_name = file_name,
                               .lock = lock.held() ? &lock : nullptr,
                               .journal = journal_ ? &*journal_ : nullptr,
                               .registry = &run.registry()});
  if (placed.failure) {
    const records::RelocationFailure& f = *placed.failure;
    // A failure of the move itself is returned as it is. Failures after the move are followed by
    // an attempt to move the file back.
    if (f.step == records::RelocationStep::kMove) return f.cause;
    // A failed move back is logged with the placed path and the source path, and its message is
    // wrapped into the returned error.
    if (!f.detail.move_back.ok()) {
      base::Log(base::StrFormat("NormalizePipeline: move back failed repo_id=%" PRIu64
                                " id=%" PRIu64 " from=%s to=%s error=%s",
                                repo_id, record.ID, base::Quote(placed.placed.abs_path).c_str(),
                                base::Quote(source).c_str(), f.detail.move_back.message().c_str()));
      return f.cause.Wrap("move back failed: " + f.detail.move_back.message());
    }
    return f.cause;
  }
  // The flag is set in memory even if the record was already OS, so later steps of this record see
  // it.
  if (rule.InferIsOS) record.IsOS = true;

  const std::string fields = RuleFields(repo_id, record.ID, rule);
  // With no change of place, a line is logged only when OS was inferred. A moved file logs where
  // it came from and where it went, and a place change without a move logs the normalised path.
  if (!placed.place_changed) {
    if (infer_os) {
      base::Log("NormalizePipeline: inferred os type " + fields +
                " path=" + base::Quote(record.Path));
    }
  } else if (placed.placed.moved) {
    base::Log("NormalizePipeline: relocated " + fields + " from=" + base::Quote(old_path) +
              " to=" + base::Quote(record.Path));
  } else {
    base::Log("NormalizePipeline: normalized path " + fields + " path=" + base::Quote(record.Path));
  }
  return base::Status::Ok();
}

// The default deferred form has no update to defer: Process does the work and writes itself, and
// row_update stays empty.
base::Status RecordStep::ProcessDeferred(repository::Registry& registry, uint64_t repo_id,
                                         orm::Conn& repo_db, const std::string& root,
                                         models::RepoISO& record,
                                         orm::Assignments& row_update) const {
  row_update.clear();
  return Process(registry, repo_id, repo_db, root, record);
}

base::Status RecordStep::ProcessInRun(PipelineRun& run, uint64_t repo_id, orm::Conn& repo_db,
                                      const std::string& root, models::RepoISO& record,
                                      orm::Assignments& row_update) const {
  return ProcessDeferred(run.registry(), repo_id, repo_db, root, record, row_update);
}

// In standalone use, the step computes the update and then writes it at once through the same
// handle.
base::Status RowUpdateStep::Process(repository::Registry& registry, uint64_t repo_id,
                                    orm::Conn& repo_db, const std::string& root,
                                    models::RepoISO& record) const {
  orm::Assignments sets;
  RETURN_IF_ERROR(ProcessDeferred(registry, repo_id, repo_db, root, record, sets));
  return writeRowUpdate(repo_db, record.ID, sets);
}

base::Status RowUpdateStep::ProcessDeferred(repository::Registry& registry, uint64_t repo_id,
                                            orm::Conn& repo_db, const std::string& root,
                                            models::RepoISO& record,
                                            orm::Assignments& row_update) const {
  // Each call gets a fresh run, so nothing is cached between calls.
  PipelineRun run(registry, root);
  return ProcessInRun(run, repo_id, repo_db, root, record, row_update);
}

base::Status FileSizeBackfillStep::ProcessInRun(PipelineRun& run, uint64_t /*repo_id*/,
                                                orm::Conn& /*repo_db*/, const std::string& root,
                                                models::RepoISO& record,
                                                orm::Assignments& row_update) const {
  row_update.clear();
  // A known positive size is kept; zero or a negative value counts as unknown and is measured.
  if (record.SizeBytes > 0) return base::Status::Ok();
  ASSIGN_OR_RETURN(std::string abs, run.RecordAbsPath(record.Path));
  int64_t size = 0;
  // The descriptor opened beneath the root gives the size through its fstat. Without it, the full
  // examination measures the file, or reports why it cannot.
  if (const fs::OpenedFile* opened = run.OpenRecordFile(abs)) {
    size = static_cast<int64_t>(opened->st.st_size);
  } else {
    ASSIGN_OR_RETURN(fs::CheckedFile file, checkRecordFile(root, abs));
    size = file.size;
  }
  // record.SizeBytes is updated too, so later steps of the same record see the size.
  row_update.push_back({"size_bytes", orm::ToValue(size)});
  record.SizeBytes = size;
  return base::Status::Ok();
}

base::Status MD5BackfillStep::ProcessInRun(PipelineRun& run, uint64_t /*repo_id*/,
                                           orm::Conn& /*repo_db*/, const std::string& root,
                                           models::RepoISO& record,
                                           orm::Assignments& row_update) const {
  row_update.clear();
  // A digest that is only whitespace counts as missing.
  if (!base::TrimUnicodeSpace(record.MD5).empty()) return base::Status::Ok();
  ASSIGN_OR_RETURN(std::string abs, run.RecordAbsPath(record.Path));
  // Hashed from the file opened beneath the root, not by its name again:
  // the descriptor the size step measured when it had work.
  if (const fs::OpenedFile* opened = run.OpenRecordFile(abs)) {
    // On a digest error the step does not fail here; it falls through to the full examination,
    // whose error is the one returned.
    base::StatusOr<std::string> digest = calculateFreshFileMD5(opened->fd.get(), opened->st, abs);
    if (digest.ok()) {
      row_update.push_back({"md5", orm::ToValue(*digest)});
      record.MD5 = std::move(*digest);
      return base::Status::Ok();
    }
  }
  // The full examination, whose failures name the file as they always have.
  ASSIGN_OR_RETURN(fs::CheckedFile file, checkRecordFile(root, abs));
  // The full path checks the file, opens it again beneath the root for reading, and hashes that
  // descriptor.
  ASSIGN_OR_RETURN(fs::OpenedFile opened,
                   fs::openRegularFileWithinRoot(root, abs, fs::OpenFor::kRead));
  ASSIGN_OR_RETURN(std::string digest, calculateOpenFileMD5(opened.fd.get(), file.resolved));
  row_update.push_back({"md5", orm::ToValue(digest)});
  record.MD5 = digest;
  return base::Status::Ok();
}

}  // namespace normalization
