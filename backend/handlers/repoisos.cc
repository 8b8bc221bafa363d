/*
 * HTTP handlers for a repository's catalogue records: list them, download a record's file, and
 * delete a record. Each handler reads the ids from the path, hands the work to a catalogue
 * function, and maps the failing step it reports to one status code and answer text. The texts are
 * defined once in answers. The listing is streamed: CatalogueListing writes the JSON array one
 * page of catalogue::RecordPages at a time, and pieces produced after the handler returns can no
 * longer be answered, only logged.
 */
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
#include "base/step_outcome.h"
#include "base/strings.h"
#include "catalogue/record_deletion.h"
#include "catalogue/record_download.h"
#include "catalogue/record_pages.h"
#include "handlers/content_disposition.h"
#include "handlers/file_fault_answer.h"
#include "handlers/file_within_root.h"
#include "handlers/record_list_json.h"
#include "handlers/request_helpers.h"
#include "json/decode.h"
#include "json/json.h"
#include "models/repoiso.h"
#include "records/deletion.h"

namespace handlers {
// The answer texts of this file, each written once.
namespace {
namespace answers {
constexpr char kMissingID[] = "missing id";
constexpr char kMissingIDs[] = "missing id or isoId";
constexpr char kRepoNotFound[] = "repo not found";
// The listing's query failure has its own prefix, distinct from kQueryRepoFailed used by the
// download and deletion.
constexpr char kListQueryRepoFailed[] = "db query failed: ";
constexpr char kQueryRepoFailed[] = "query repo failed: ";
constexpr char kPrepareDBFailed[] = "prepare repo db failed: ";
constexpr char kQueryRecordsFailed[] = "query repoisos failed: ";
constexpr char kRecordNotFound[] = "repo iso record not found";
constexpr char kQueryRecordFailed[] = "query repo iso failed: ";
constexpr char kInvalidSourcePath[] = "invalid source path: ";
constexpr char kStatFileFailed[] = "stat file failed: ";
constexpr char kFileNotFound[] = "file not found";
constexpr char kPathIsDirectory[] = "path is a directory";
// Starts with a space because it is appended to another text, e.g. "file not found and update
// missing flag failed: <cause>".
constexpr char kUpdateMissingFlagFailed[] = " and update missing flag failed: ";
constexpr char kClearMissingFlagFailed[] = "clear missing flag failed: ";
constexpr char kLoadRepoInfoFailed[] = "load repo info failed: ";
constexpr char kStatRecordFileFailed[] = "stat repo iso file failed: ";
constexpr char kDeleteDisabled[] = "delete button is disabled for this repository";
constexpr char kInvalidRequest[] = "invalid request";
constexpr char kDeleteFileFailed[] = "delete repo iso file failed: ";
constexpr char kDeleteRecordFailed[] = "delete repo iso record failed: ";
constexpr char kRepoISODeleted[] = "repo iso deleted";
}  // namespace answers

// The DeleteRepoISO body; a body without "delete_file" leaves DeleteFile false.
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
// Both ids are trimmed of Unicode whitespace; either one empty answers 400 before any lookup.
std::optional<RecordIDs> recordIDsOrAnswer(web::Context& ctx) {
  RecordIDs ids{base::TrimUnicodeSpace(ctx.Param("id")),
                base::TrimUnicodeSpace(ctx.Param("isoId"))};
  if (ids.repo_id.empty() || ids.iso_id.empty()) {
    ctx.JSONError(400, answers::kMissingIDs);
    return std::nullopt;
  }
  return ids;
}

// How the download and the deletion answer failed lookups.
const LookupTexts kRepoLookup{answers::kRepoNotFound, answers::kQueryRepoFailed};
const LookupTexts kRecordLookup{answers::kRecordNotFound, answers::kQueryRecordFailed};

// The answer of a download that stopped.
void answerDownloadFailure(
    web::Context& ctx,
    const base::StepFailure<catalogue::DownloadStep, catalogue::DownloadDetail>& f) {
  using catalogue::DownloadStep;
  const std::string& cause = f.cause.message();
  // Lookup failures go to answerLookupFailure, which chooses between the not-found and query
  // texts. For kFileAbsent and kNotFile, a non-OK cause means the record's missing flag could not
  // be updated, which turns the 404 or 400 into a 500 naming both problems.
  switch (f.step) {
    case DownloadStep::kRepoLookup:
      return answerLookupFailure(ctx, f.cause, kRepoLookup);
    case DownloadStep::kOpenDB:
      return ctx.JSONError(400, answers::kPrepareDBFailed + cause);
    case DownloadStep::kRecordLookup:
      return answerLookupFailure(ctx, f.cause, kRecordLookup);
    case DownloadStep::kResolvePath:
    case DownloadStep::kStorageRoot:
      return ctx.JSONError(400, answers::kInvalidSourcePath + cause);
    case DownloadStep::kOpenFile:
      // answerPathFault may answer the open failure; only if it does not is the answer a 500 with
      // the stat text.
      if (answerPathFault(ctx, f.cause)) return;
      return ctx.JSONError(500, answers::kStatFileFailed + cause);
    case DownloadStep::kFileAbsent:
      if (!f.cause.ok()) {
        return ctx.JSONError(
            500, std::string(answers::kFileNotFound) + answers::kUpdateMissingFlagFailed + cause);
      }
      return ctx.JSONError(404, answers::kFileNotFound);
    case DownloadStep::kNotFile: {
      // A directory gets its own text; any other non-regular file gets kPathNotRegularText.
      const std::string what = f.detail.directory ? answers::kPathIsDirectory : kPathNotRegularText;
      if (!f.cause.ok())
        return ctx.JSONError(500, what + answers::kUpdateMissingFlagFailed + cause);
      return ctx.JSONError(400, what);
    }
    case DownloadStep::kClearMissing:
      return ctx.JSONError(500, answers::kClearMissingFlagFailed + cause);
  }
}

// The answer of records::DeleteRecord stopped at `step`.
void answerDeleteRecordFailure(web::Context& ctx, records::DeletionStep step,
                               const base::Status& failed) {
  const std::string& cause = failed.message();
  // Path faults are answered first, whichever deletion step reported them.
  if (answerPathFault(ctx, failed)) return;
  switch (step) {
    case records::DeletionStep::kRecordGone:
      return ctx.JSONError(404, answers::kRecordNotFound);
    case records::DeletionStep::kSwitchOff:
      return ctx.JSONError(403, answers::kDeleteDisabled);
    case records::DeletionStep::kReadRecord:
      return ctx.JSONError(500, answers::kQueryRecordFailed + cause);
    case records::DeletionStep::kInvalidPath:
      return ctx.JSONError(400, answers::kInvalidSourcePath + cause);
    case records::DeletionStep::kStatFile:
      return ctx.JSONError(500, answers::kStatRecordFileFailed + cause);
    case records::DeletionStep::kRemoveFile:
      // A file that was already gone when removal ran answers 409, not a server error.
      if (failed.IsNotFound()) return ctx.JSONError(409, kFileGoneMeanwhileText);
      return ctx.JSONError(500, answers::kDeleteFileFailed + cause);
    case records::DeletionStep::kDeleteRow:
      return ctx.JSONError(500, answers::kDeleteRecordFailed + cause);
  }
}

// The answer of a deletion that stopped.
void answerDeletionFailure(
    web::Context& ctx,
    const base::StepFailure<catalogue::RecordDeletionStep, catalogue::RecordDeletionDetail>& f) {
  using catalogue::RecordDeletionStep;
  const std::string& cause = f.cause.message();
  switch (f.step) {
    case RecordDeletionStep::kRepoLookup:
      return answerLookupFailure(ctx, f.cause, kRepoLookup);
    case RecordDeletionStep::kOpenDB:
      return ctx.JSONError(400, answers::kPrepareDBFailed + cause);
    case RecordDeletionStep::kRepoInfo:
      return ctx.JSONError(500, answers::kLoadRepoInfoFailed + cause);
    case RecordDeletionStep::kRecordLookup:
      return answerLookupFailure(ctx, f.cause, kRecordLookup);
    case RecordDeletionStep::kStorageRoot:
    // A failed switch check answers with the same stat text as a failed storage-root lookup.
    case RecordDeletionStep::kSwitchCheck:
      return ctx.JSONError(500, answers::kStatRecordFileFailed + cause);
    case RecordDeletionStep::kSwitchOff:
      return ctx.JSONError(403, answers::kDeleteDisabled);
    case RecordDeletionStep::kInvalidBody:
      return ctx.JSONError(400, answers::kInvalidRequest);
    case RecordDeletionStep::kDelete:
      // A failure inside the deletion is mapped by the inner step that stopped it.
      return answerDeleteRecordFailure(ctx, f.detail.deletion_step, f.cause);
  }
}

// The catalogue as a JSON array, highest id first, written piece by piece:
// each piece is the JSON of one page of catalogue::RecordPages, each record
// written at once (no list of rows or records is built).
class CatalogueListing {
 public:
  CatalogueListing(catalogue::RecordPages pages, std::string id)
      : pages_(std::move(pages)), id_(std::move(id)) {}

  // Appends the next piece to *out; true while more follows (see
  // web::Context::BodyPieces). The last piece logs the listing's success.
  base::StatusOr<bool> Next(std::string* out) {
    // The opening bracket goes only into the first piece.
    if (!opened_) {
      out->push_back('[');
      opened_ = true;
    }
    base::StatusOr<bool> more = pages_.Next([&](const models::RepoISO& record) {
      // total_ counts records across every call, so a comma goes before each record except the
      // very first, including at page boundaries.
      if (total_++ != 0) out->push_back(',');
      appendRecordJSON(record, out);
    });
    if (!more.ok()) {
      // Once the reply has started there is nobody to answer: the line is
      // all that tells why the body was cut.
      if (handed_off_) LogFailure(more.status());
      return more.status();
    }
    // The closing bracket and the success log come only with the last piece. For an empty
    // catalogue that is also the first piece, so the body is "[]".
    if (*more) return true;
    out->push_back(']');
    base::Log(base::StrFormat("GetRepoISOs: success id=%s root=%s db=%s total=%lld", id_.c_str(),
                              base::Quote(pages_.root()).c_str(),
                              base::Quote(pages_.db_path()).c_str(),
                              static_cast<long long>(total_)));
    return false;
  }

  // Also called by GetRepoISOs when Stream fails before the hand-off, so each failure is logged
  // once.
  void LogFailure(const base::Status& st) const {
    base::Log(base::StrFormat("GetRepoISOs: query repoisos failed id=%s db=%s error=%s",
                              id_.c_str(), pages_.db_path().c_str(), st.message().c_str()));
  }

  // From here on the pieces are produced after the handler has returned.
  void HandOff() { handed_off_ = true; }

 private:
  catalogue::RecordPages pages_;
  const std::string id_;
  bool opened_ = false;
  bool handed_off_ = false;
  int64_t total_ = 0;
};

}  // namespace

void GetRepoISOs(web::Context& ctx, const Services& services) {
  logRequestStart(ctx, "GetRepoISOs");
  // The listing takes the segment as it is: " 1" names no repository.
  const std::string id = ctx.Param("id");
  if (id.empty()) return ctx.JSONError(400, answers::kMissingID);

  // The log lines show the id as far as a NUL, as the other lines do.
  const std::string logged_id = id.c_str();
  // Each lookup failure gets its own answer text and log line.
  std::optional<models::Repository> repo = repositoryOrAnswer(
      ctx, services, id,
      {answers::kRepoNotFound, answers::kListQueryRepoFailed,
       "GetRepoISOs: repo not found id=" + logged_id, "GetRepoISOs: query failed id=" + logged_id});
  if (!repo) return;

  base::StatusOr<catalogue::RecordPages> pages =
      catalogue::RecordPages::Open(*services.registry, *repo);
  if (!pages.ok()) {
    base::Log(base::StrFormat("GetRepoISOs: open scoped db failed id=%s error=%s", id.c_str(),
                              pages.status().message().c_str()));
    return ctx.JSONError(400, answers::kPrepareDBFailed + pages.status().message());
  }

  // Shared so the stream callback, which may run after this handler returns, keeps the listing
  // alive.
  auto listing = std::make_shared<CatalogueListing>(std::move(*pages), id);
  base::Status st = ctx.Stream(200, "application/json; charset=utf-8",
                               [listing](std::string* out) { return listing->Next(out); });
  // While handed_off_ is still false, Next does not log its own failures; a failure surfacing here
  // is logged once and answered as a JSON error.
  if (!st.ok()) {
    listing->LogFailure(st);
    return ctx.JSONError(500, answers::kQueryRecordsFailed + st.message());
  }
  // From here on, Next logs any failure itself, because no answer can be sent any more.
  listing->HandOff();
}

void DownloadRepoISO(web::Context& ctx, const Services& services) {
  logRequestStart(ctx, "DownloadRepoISO");
  std::optional<RecordIDs> ids = recordIDsOrAnswer(ctx);
  if (!ids) return;
  catalogue::RecordDownload download =
      catalogue::OpenRecordDownload(*services.registry, ids->repo_id, ids->iso_id);
  if (download.failure) return answerDownloadFailure(ctx, *download.failure);
  // The download name is the record's trimmed file name, or the last element of its absolute path
  // when that is empty.
  std::string name = base::TrimUnicodeSpace(download.record.FileName);
  if (name.empty()) name = base::Base(download.abs_path);
  web::FileOptions options;
  options.content_disposition = buildAttachmentContentDisposition(name);
  serveOpenedFile(ctx, std::move(download.opened), std::move(options));
}

void DeleteRepoISO(web::Context& ctx, const Services& services) {
  std::optional<RecordIDs> ids = recordIDsOrAnswer(ctx);
  if (!ids) return;
  // An empty body deletes the record only; one that cannot be read deletes nothing.
  deleteRepoISORequest req;
  const bool unreadable =
      !base::TrimUnicodeSpace(ctx.Body()).empty() && !json::DecodeBody(ctx.Body(), &req).ok();
  // with_file is nullopt for an unreadable body; otherwise it is the requested flag, which is
  // false for an empty body or one without delete_file.
  const std::optional<bool> with_file =
      unreadable ? std::nullopt : std::optional<bool>(req.DeleteFile);
  const catalogue::RecordDeletion deletion = catalogue::DeleteRecordOnRequest(
      *services.registry, services.journal, ids->repo_id, ids->iso_id, with_file);
  if (deletion.failure) return answerDeletionFailure(ctx, *deletion.failure);
  const bool file_existed = deletion.file_existed;
  // delete_file echoes the request. file_deleted is true only when the file existed and
  // deletion.file_shared is false.
  ctx.JSON(200, json::Map({{"message", answers::kRepoISODeleted},
                           {"repo_id", deletion.repo_id},
                           {"iso_id", deletion.record.ID},
                           {"path", deletion.record.Path},
                           {"record_deleted", true},
                           {"delete_file", req.DeleteFile},
                           {"file_existed", file_existed},
                           {"file_deleted", file_existed && !deletion.file_shared},
                           {"file_missing", deletion.file_missing}}));
}

}  // namespace handlers
