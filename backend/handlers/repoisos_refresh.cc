#include "handlers/repoisos_refresh.h"

#include <optional>
#include <string>
#include <utility>

#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "catalogue/class_relocation.h"
#include "fs/repoiso_file_ops.h"
#include "fs/safe_file.h"
#include "handlers/file_fault_answer.h"
#include "handlers/request_helpers.h"
#include "json/json.h"
#include "models/repo_info.h"
#include "models/repository.h"
#include "normalization/file_md5.h"
#include "orm/value.h"
#include "records/record_file.h"
#include "records/record_path.h"
#include "records/repoiso_missing_flag.h"
#include "repository/repo_info_meta.h"
#include "repository/repo_runtime_db.h"
#include "repository/storage_root.h"

namespace handlers {
namespace {

// The answer that tells the front end the record can go. Given the
// relocation that ran first, it also says that the path moved and which
// rule matched, with its keys sorted.
void answerDeletable(web::Context& ctx, const std::string& message, const models::RepoISO& record,
                     const catalogue::RepoISORelocation* relocation) {
  json::Value reply = json::Map({{"message", message},
                                 {"exists", false},
                                 {"can_delete", true},
                                 {"md5_updated", false},
                                 {"size_updated", false},
                                 {"record", json::ToJson(record)}});
  if (relocation != nullptr) {
    reply["path_moved"] = true;
    reply["move_matched_type"] = relocation->match_type;
    reply["move_matched_keyword"] = relocation->keyword;
    reply = json::SortedKeys(std::move(reply));
  }
  ctx.JSON(200, reply);
}

// Flags the record missing and answers with `message` that it can be
// deleted; `relocation` is the relocation that ran first, if any.
void answerMissing(web::Context& ctx, orm::Conn& repo_db, models::RepoISO& record,
                   const std::string& message, const catalogue::RepoISORelocation* relocation) {
  if (base::Status st = records::updateRepoISOMissingFlag(repo_db, &record, true); !st.ok()) {
    return ctx.JSONError(500, "update missing flag failed: " + st.message());
  }
  answerDeletable(ctx, message, record, relocation);
}

// "<what> is directory", or for a FIFO, device or socket "<what> is not a
// regular file".
std::string notFileMessage(const std::string& what, const records::RecordFileState& file) {
  return what + (file.directory ? " is directory" : " is not a regular file");
}

}  // namespace

void RefreshRepoISORecord(web::Context& ctx) {
  logRequestStart(ctx, "RefreshRepoISORecord");
  const std::string repo_text = base::TrimASCIISpace(ctx.Param("id"));
  const std::string iso_text = base::TrimASCIISpace(ctx.Param("isoId"));
  if (repo_text.empty() || iso_text.empty()) return ctx.JSONError(400, "missing id or isoId");

  std::optional<models::Repository> repo =
      repositoryOrAnswer(ctx, repo_text, {"repo not found", "query repo failed: "});
  if (!repo) return;
  std::optional<repository::RepoDatabase> scoped = openRepoDBOrAnswer(ctx, *repo);
  if (!scoped) return;
  orm::Conn& repo_db = *scoped->db;
  base::StatusOr<models::RepoInfo> info = repository::EnsureRepoInfoFromRepository(repo_db, *repo);
  if (!info.ok()) return ctx.JSONError(500, "load repo info failed: " + info.status().message());
  std::optional<models::RepoISO> loaded = recordOrAnswer(
      ctx, repo_db, iso_text, {"repo iso record not found", "query repo iso failed: "});
  if (!loaded) return;
  models::RepoISO record = std::move(*loaded);

  base::StatusOr<std::string> source = records::resolveRepoISOAbsPath(scoped->root, record.Path);
  if (!source.ok()) return ctx.JSONError(400, "invalid source path: " + source.status().message());
  base::StatusOr<std::string> storage_root = repository::storageRootOf(*repo);
  if (!storage_root.ok()) {
    return ctx.JSONError(500, "stat file failed: " + storage_root.status().message());
  }
  base::StatusOr<records::RecordFileState> file =
      records::examineRecordFile(*storage_root, *source);
  if (!file.ok()) {
    if (answerPathFault(ctx, file.status())) return;
    return ctx.JSONError(500, "stat file failed: " + file.status().message());
  }
  if (file->kind == records::RecordFileState::kAbsent) {
    return answerMissing(ctx, repo_db, record, "file missing; record can be deleted", nullptr);
  }
  if (file->kind == records::RecordFileState::kNotFile) {
    return answerMissing(ctx, repo_db, record,
                         notFileMessage("path", *file) + "; record can be deleted", nullptr);
  }

  const catalogue::RepoISORelocation relocation = catalogue::maybeRelocateRepoISOPathByFlags(
      repo_db, repo->ID, scoped->root, &record, *source, info->AutoNormalize);
  if (!relocation.status.ok()) {
    if (answerPathFault(ctx, relocation.status)) return;
    if (relocation.status.IsNotFound()) return ctx.JSONError(409, kFileGoneMeanwhileText);
    return ctx.JSONError(500, "relocate by flags failed: " + relocation.status.message());
  }
  if (relocation.moved) {
    source = records::resolveRepoISOAbsPath(scoped->root, record.Path);
    if (!source.ok()) {
      return ctx.JSONError(400, "invalid relocated path: " + source.status().message());
    }
    file = records::examineRecordFile(*storage_root, *source);
    if (!file.ok()) {
      return ctx.JSONError(500, "stat relocated file failed: " + file.status().message());
    }
    if (file->kind == records::RecordFileState::kAbsent) {
      return answerMissing(ctx, repo_db, record, "relocated path missing; record can be deleted",
                           &relocation);
    }
    if (file->kind == records::RecordFileState::kNotFile) {
      return answerMissing(ctx, repo_db, record,
                           notFileMessage("relocated path", *file) + "; record can be deleted",
                           &relocation);
    }
  }

  orm::Assignments sets;
  if (record.IsMissing) sets.emplace_back("is_missing", false);
  const bool size_updated = record.SizeBytes <= 0;
  if (size_updated) sets.emplace_back("size_bytes", file->size);
  const bool md5_updated = base::TrimUnicodeSpace(record.MD5).empty();
  if (md5_updated) {
    // Opened beneath the storage root: what was examined is what is read.
    base::StatusOr<std::string> digest =
        normalization::calculateRepoISOFileMD5(*storage_root, *source);
    if (!digest.ok())
      return ctx.JSONError(500, "calculate md5 failed: " + digest.status().message());
    sets.emplace_back("md5", *digest);
  }
  if (!sets.empty()) {
    if (auto updated = repo_db.Update<models::RepoISO>(record.ID, sets); !updated.ok()) {
      return ctx.JSONError(500, "update metadata failed: " + updated.status().message());
    }
    base::StatusOr<models::RepoISO> reloaded = repo_db.FindByKey<models::RepoISO>(record.ID);
    if (!reloaded.ok()) {
      return ctx.JSONError(500, "reload record failed: " + reloaded.status().message());
    }
    record = std::move(reloaded).value();
  }
  ctx.JSON(200, json::Map({{"message", "record metadata refreshed"},
                           {"auto_normalize", info->AutoNormalize},
                           {"exists", true},
                           {"can_delete", false},
                           {"path_moved", relocation.moved},
                           {"move_matched_type", relocation.match_type},
                           {"move_matched_keyword", relocation.keyword},
                           {"md5_updated", md5_updated},
                           {"size_updated", size_updated},
                           {"record", json::ToJson(record)}}));
}

}  // namespace handlers
