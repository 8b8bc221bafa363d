#include "handlers/repoisos.h"

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "base/strings.h"
#include "fs/repoiso_file_ops.h"
#include "fs/safe_file.h"
#include "handlers/content_disposition.h"
#include "handlers/file_fault_answer.h"
#include "handlers/file_within_root.h"
#include "handlers/record_list_json.h"
#include "handlers/request_helpers.h"
#include "json/decode.h"
#include "json/json.h"
#include "models/repo_info.h"
#include "models/repoiso.h"
#include "records/catalogue_queries.h"
#include "records/deletion.h"
#include "records/owned_record_path.h"
#include "records/record_file.h"
#include "records/repoiso_missing_flag.h"
#include "repository/repo_info_meta.h"
#include "repository/repo_runtime_db.h"
#include "repository/storage_root.h"

namespace handlers {
namespace {

constexpr char kDeleteDisabledText[] = "delete button is disabled for this repository";

struct deleteRepoISORequest {
  bool DeleteFile = false;

  static constexpr auto JsonMembers() {
    return std::make_tuple(json::Member("delete_file", &deleteRepoISORequest::DeleteFile));
  }
};

// The ids of the download and the deletion, trimmed; answers 400 "missing id
// or isoId" when either is empty.
struct RecordIDs {
  std::string repo_id;
  std::string iso_id;
};
std::optional<RecordIDs> recordIDsOrAnswer(web::Context& ctx) {
  RecordIDs ids{base::TrimUnicodeSpace(ctx.Param("id")),
                base::TrimUnicodeSpace(ctx.Param("isoId"))};
  if (ids.repo_id.empty() || ids.iso_id.empty()) {
    ctx.JSONError(400, "missing id or isoId");
    return std::nullopt;
  }
  return ids;
}

// How the download and the deletion answer failed lookups.
const LookupTexts kRepoLookup{"repo not found", "query repo failed: "};
const LookupTexts kRecordLookup{"repo iso record not found", "query repo iso failed: "};

// Rows read per statement by the listing.
constexpr int kListingChunkRows = 2048;

// The catalogue as a JSON array, highest id first, written piece by piece:
// each piece is the JSON of the rows of one statement of kListingChunkRows
// rows with descending ids, each row decoded into one reused record and
// written at once (no list of rows or records is built), so a large
// catalogue never sits in memory whole. No statement stays open between
// pieces, so a slow client holds no lock on the database.
//
// Every record is listed at most once and in descending id order, since each
// statement starts below the last id listed. The listing is not one
// snapshot: a record added while it runs gets a higher id than any before it
// (the key is AUTOINCREMENT) and is not listed; a record deleted meanwhile is
// listed when its piece was read before the deletion; a record changed
// meanwhile is listed as its piece read it. A record present throughout is
// listed exactly once.
class CatalogueListing {
 public:
  CatalogueListing(repository::RepoDatabase scoped, std::string id)
      : scoped_(std::move(scoped)), id_(std::move(id)) {}

  // Appends the next piece to *out; true while more follows (see
  // web::Context::BodyPieces). The last piece logs the listing's success.
  base::StatusOr<bool> Next(std::string* out) {
    if (!opened_) {
      out->push_back('[');
      opened_ = true;
    }
    int rows = 0;
    uint64_t last_id = 0;
    auto write = [&](const models::RepoISO& record) {
      if (total_++ != 0) out->push_back(',');
      appendRecordJSON(record, out);
      last_id = record.ID;
      ++rows;
      return base::Status::Ok();
    };
    base::Status st =
        records::ForEachRecordDescending(*scoped_.db, below_, kListingChunkRows, write);
    if (!st.ok()) {
      // Once the reply has started there is nobody to answer: the line is
      // all that tells why the body was cut.
      if (handed_off_) LogFailure(st);
      return st;
    }
    if (rows == kListingChunkRows) {
      below_ = last_id;
      return true;
    }
    out->push_back(']');
    base::Log(base::StrFormat("GetRepoISOs: success id=%s root=%s db=%s total=%lld", id_.c_str(),
                              base::Quote(scoped_.root).c_str(),
                              base::Quote(scoped_.db_path).c_str(),
                              static_cast<long long>(total_)));
    return false;
  }

  void LogFailure(const base::Status& st) const {
    base::Log(base::StrFormat("GetRepoISOs: query repoisos failed id=%s db=%s error=%s",
                              id_.c_str(), scoped_.db_path.c_str(), st.message().c_str()));
  }

  // From here on the pieces are produced after the handler has returned.
  void HandOff() { handed_off_ = true; }

 private:
  const repository::RepoDatabase scoped_;
  const std::string id_;
  bool opened_ = false;
  bool handed_off_ = false;
  int64_t total_ = 0;
  std::optional<uint64_t> below_;
};

}  // namespace

void GetRepoISOs(web::Context& ctx) {
  logRequestStart(ctx, "GetRepoISOs");
  // The listing takes the segment as it is: " 1" names no repository.
  const std::string id = ctx.Param("id");
  if (id.empty()) return ctx.JSONError(400, "missing id");

  // The log lines show the id as far as a NUL, as the other lines do.
  const std::string logged_id = id.c_str();
  std::optional<models::Repository> repo = repositoryOrAnswer(
      ctx, id,
      {"repo not found", "db query failed: ", "GetRepoISOs: repo not found id=" + logged_id,
       "GetRepoISOs: query failed id=" + logged_id});
  if (!repo) return;

  base::StatusOr<repository::RepoDatabase> scoped = repository::openRepoScopedDB(*repo);
  if (!scoped.ok()) {
    base::Log(base::StrFormat("GetRepoISOs: open scoped db failed id=%s error=%s", id.c_str(),
                              scoped.status().message().c_str()));
    return ctx.JSONError(400, "prepare repo db failed: " + scoped.status().message());
  }

  auto listing = std::make_shared<CatalogueListing>(std::move(*scoped), id);
  base::Status st = ctx.Stream(200, "application/json; charset=utf-8",
                               [listing](std::string* out) { return listing->Next(out); });
  if (!st.ok()) {
    listing->LogFailure(st);
    return ctx.JSONError(500, "query repoisos failed: " + st.message());
  }
  listing->HandOff();
}

void DownloadRepoISO(web::Context& ctx) {
  logRequestStart(ctx, "DownloadRepoISO");
  std::optional<RecordIDs> ids = recordIDsOrAnswer(ctx);
  if (!ids) return;
  std::optional<models::Repository> repo = repositoryOrAnswer(ctx, ids->repo_id, kRepoLookup);
  if (!repo) return;
  std::optional<repository::RepoDatabase> scoped = openRepoDBOrAnswer(ctx, *repo);
  if (!scoped) return;
  orm::Conn& repo_db = *scoped->db;
  std::optional<models::RepoISO> record = recordOrAnswer(ctx, repo_db, ids->iso_id, kRecordLookup);
  if (!record) return;

  base::StatusOr<std::string> abs = records::resolveRepoISOAbsPath(repo_db, scoped->root, *record);
  if (!abs.ok()) return ctx.JSONError(400, "invalid source path: " + abs.status().message());
  base::StatusOr<std::string> storage_root = repository::storageRootOf(*repo);
  if (!storage_root.ok()) {
    return ctx.JSONError(400, "invalid source path: " + storage_root.status().message());
  }

  // Examined and opened at once: the descriptor checked is the one served,
  // so that a link swapped in meanwhile cannot lead elsewhere.
  fs::OpenedFile opened;
  base::StatusOr<records::RecordFileState> found =
      records::openRecordFile(*storage_root, scoped->root, *abs, &opened);
  if (!found.ok()) {
    if (answerPathFault(ctx, found.status())) return;
    return ctx.JSONError(500, "stat file failed: " + found.status().message());
  }
  switch (found->kind) {
    case records::RecordFileState::kAbsent:
      if (base::Status st = records::updateRepoISOMissingFlag(repo_db, &*record, true); !st.ok()) {
        return ctx.JSONError(500, "file not found and update missing flag failed: " + st.message());
      }
      return ctx.JSONError(404, "file not found");
    case records::RecordFileState::kNotFile: {
      const std::string what = found->directory ? "path is a directory" : kPathNotRegularText;
      if (base::Status st = records::updateRepoISOMissingFlag(repo_db, &*record, true); !st.ok()) {
        return ctx.JSONError(500, what + " and update missing flag failed: " + st.message());
      }
      return ctx.JSONError(400, what);
    }
    case records::RecordFileState::kFile:
      if (base::Status st = records::updateRepoISOMissingFlag(repo_db, &*record, false); !st.ok()) {
        return ctx.JSONError(500, "clear missing flag failed: " + st.message());
      }
      break;
  }

  std::string name = base::TrimUnicodeSpace(record->FileName);
  if (name.empty()) name = base::Base(*abs);
  web::FileOptions options;
  options.content_disposition = buildAttachmentContentDisposition(name);
  serveOpenedFile(ctx, std::move(opened), std::move(options));
}

void DeleteRepoISO(web::Context& ctx) {
  std::optional<RecordIDs> ids = recordIDsOrAnswer(ctx);
  if (!ids) return;
  std::optional<models::Repository> repo = repositoryOrAnswer(ctx, ids->repo_id, kRepoLookup);
  if (!repo) return;
  std::optional<repository::RepoDatabase> scoped = openRepoDBOrAnswer(ctx, *repo);
  if (!scoped) return;
  orm::Conn& repo_db = *scoped->db;
  base::StatusOr<models::RepoInfo> info = repository::EnsureRepoInfoFromRepository(repo_db, *repo);
  if (!info.ok()) return ctx.JSONError(500, "load repo info failed: " + info.status().message());
  std::optional<models::RepoISO> record = recordOrAnswer(ctx, repo_db, ids->iso_id, kRecordLookup);
  if (!record) return;

  base::StatusOr<std::string> storage_root = repository::storageRootOf(*repo);
  if (!storage_root.ok()) {
    return ctx.JSONError(500, "stat repo iso file failed: " + storage_root.status().message());
  }

  deleteRepoISORequest req;
  if (!base::TrimUnicodeSpace(ctx.Body()).empty() && !json::DecodeBody(ctx.Body(), &req).ok()) {
    // The delete switch answers before the body; nothing is deleted either way.
    base::StatusOr<bool> allowed =
        records::deletionAllowed(scoped->root, *storage_root, *record, info->DeleteButton);
    if (!allowed.ok()) {
      return ctx.JSONError(500, "stat repo iso file failed: " + allowed.status().message());
    }
    if (!*allowed) return ctx.JSONError(403, kDeleteDisabledText);
    return ctx.JSONError(400, "invalid request");
  }

  const records::Deletion deletion =
      records::DeleteRecord(repo->ID, *scoped, *storage_root, *record,
                            {.with_file = req.DeleteFile, .delete_switch_on = info->DeleteButton});
  if (deletion.failure) {
    const base::Status& failed = deletion.failure->cause;
    const std::string& cause = failed.message();
    if (answerPathFault(ctx, failed)) return;
    switch (deletion.failure->step) {
      case records::DeletionStep::kRecordGone:
        return ctx.JSONError(404, "repo iso record not found");
      case records::DeletionStep::kSwitchOff:
        return ctx.JSONError(403, kDeleteDisabledText);
      case records::DeletionStep::kReadRecord:
        return ctx.JSONError(500, "query repo iso failed: " + cause);
      case records::DeletionStep::kInvalidPath:
        return ctx.JSONError(400, "invalid source path: " + cause);
      case records::DeletionStep::kStatFile:
        return ctx.JSONError(500, "stat repo iso file failed: " + cause);
      case records::DeletionStep::kRemoveFile:
        if (failed.IsNotFound()) return ctx.JSONError(409, kFileGoneMeanwhileText);
        return ctx.JSONError(500, "delete repo iso file failed: " + cause);
      case records::DeletionStep::kDeleteRow:
        return ctx.JSONError(500, "delete repo iso record failed: " + cause);
    }
  }
  const bool file_existed = deletion.file_existed;
  const bool file_missing = deletion.file_missing;
  ctx.JSON(200, json::Map({{"message", "repo iso deleted"},
                           {"repo_id", repo->ID},
                           {"iso_id", record->ID},
                           {"path", record->Path},
                           {"record_deleted", true},
                           {"delete_file", req.DeleteFile},
                           {"file_existed", file_existed},
                           {"file_deleted", file_existed && !deletion.file_shared},
                           {"file_missing", file_missing}}));
}

}  // namespace handlers
