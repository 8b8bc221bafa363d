#include "handlers/repoisos_manual_edit.h"

#include <cinttypes>
#include <optional>
#include <string>
#include <utility>

#include "base/format.h"
#include "base/log.h"
#include "catalogue/manual_edit.h"
#include "handlers/file_fault_answer.h"
#include "handlers/request_helpers.h"
#include "json/json.h"
#include "models/repo_info.h"
#include "models/repoiso.h"
#include "models/repository.h"
#include "repository/repo_info_meta.h"
#include "repository/repo_runtime_db.h"

namespace handlers {
namespace {

using catalogue::ManualEditError;

constexpr char kOp[] = "ManualEditRepoISO";

// What the request names: its ids, the repository, its database and
// metadata row, the record, and the decoded body.
struct EditInput {
  std::string repo_text;
  std::string iso_text;
  models::Repository repo;
  repository::RepoDatabase scoped;
  models::RepoInfo info;
  models::RepoISO record;
  catalogue::manualEditRepoISORequest req;
};

void logLine(const std::string& line) { base::Log(std::string(kOp) + ": " + line); }

// The checks before the edit, in order: the ids, the registry row, the
// repository database and its metadata row, the record, the body. Answers
// and gives nullopt on failure.
std::optional<EditInput> readEditInput(web::Context& ctx) {
  EditInput in;
  in.repo_text = ctx.Param("id");
  in.iso_text = ctx.Param("isoId");
  if (in.repo_text.empty() || in.iso_text.empty()) {
    ctx.JSONError(400, "missing id or isoId");
    return std::nullopt;
  }
  const char* repo_c = in.repo_text.c_str();
  const char* iso_c = in.iso_text.c_str();

  std::optional<models::Repository> repo = repositoryOrAnswer(
      ctx, in.repo_text,
      {"repo not found", "db query failed: ", std::string(kOp) + ": repo not found id=" + repo_c,
       std::string(kOp) + ": query repo failed id=" + repo_c});
  if (!repo) return std::nullopt;
  in.repo = std::move(*repo);

  base::StatusOr<repository::RepoDatabase> scoped = repository::openRepoScopedDB(in.repo);
  if (!scoped.ok()) {
    logLine(base::StrFormat("open scoped db failed repo=%s error=%s", repo_c,
                            scoped.status().message().c_str()));
    ctx.JSONError(400, "prepare repo db failed: " + scoped.status().message());
    return std::nullopt;
  }
  in.scoped = std::move(scoped).value();
  orm::Conn& repo_db = *in.scoped.db;

  base::StatusOr<models::RepoInfo> info =
      repository::EnsureRepoInfoFromRepository(repo_db, in.repo);
  if (!info.ok()) {
    logLine(base::StrFormat("load repo info failed repo=%s error=%s", repo_c,
                            info.status().message().c_str()));
    ctx.JSONError(500, "load repo info failed: " + info.status().message());
    return std::nullopt;
  }
  in.info = std::move(info).value();

  const std::string record_of = std::string("repo=") + repo_c + " iso=" + iso_c;
  std::optional<models::RepoISO> record = recordOrAnswer(
      ctx, repo_db, in.iso_text,
      {"repo iso record not found",
       "query repo iso failed: ", std::string(kOp) + ": iso record not found " + record_of,
       std::string(kOp) + ": query iso failed " + record_of});
  if (!record) return std::nullopt;
  in.record = std::move(record).value();

  if (base::Status decoded = json::DecodeBody(ctx.Body(), &in.req); !decoded.ok()) {
    logLine(base::StrFormat("invalid request repo=%s iso=%s error=%s", repo_c, iso_c,
                            decoded.message().c_str()));
    ctx.JSONError(400, "invalid request");
    return std::nullopt;
  }
  return in;
}

// The answer, after its log lines, to an edit that stopped; the texts differ
// between the branch that relocates and the one that keeps the folder.
void answerFailure(web::Context& ctx, const EditInput& in,
                   const catalogue::ManualEditFailure& failed) {
  const char* repo_c = in.repo_text.c_str();
  const char* iso_c = in.iso_text.c_str();
  const bool relocating = in.info.AutoNormalize;
  const std::string& cause = failed.cause.message();
  if (answerPathFault(ctx, failed.cause)) return;
  switch (failed.step) {
    case ManualEditError::kInvalidRequest:
    case ManualEditError::kInvalidName:
      return ctx.JSONError(400, cause);
    case ManualEditError::kRecordGone:
      return ctx.JSONError(404, "repo iso record not found");
    case ManualEditError::kReadRecord:
      return ctx.JSONError(500, "query repo iso failed: " + cause);
    case ManualEditError::kInvalidSource:
      return ctx.JSONError(400, "invalid source path: " + cause);
    case ManualEditError::kSourceNotFound:
      return ctx.JSONError(400, "source file not found");
    case ManualEditError::kSourceNotFile:
      return ctx.JSONError(400, kSourceNotRegularText);
    case ManualEditError::kInvalidTarget:
      return ctx.JSONError(
          400, (relocating ? "invalid target path: " : "invalid rename target path: ") + cause);
    case ManualEditError::kMove:
      logLine(base::StrFormat("%s failed repo=%s iso=%s source=%s target=%s error=%s",
                              relocating ? "move" : "rename", repo_c, iso_c,
                              base::Quote(failed.detail.source).c_str(),
                              base::Quote(failed.detail.target).c_str(), cause.c_str()));
      if (failed.cause.IsNotFound()) return ctx.JSONError(409, kFileGoneMeanwhileText);
      return ctx.JSONError(500,
                           (relocating ? "move file failed: " : "rename file failed: ") + cause);
    case ManualEditError::kUpdate:
      if (!failed.detail.move_back.ok()) {
        logLine(base::StrFormat("move back failed repo=%s iso=%s file=%s source=%s error=%s",
                                repo_c, iso_c, base::Quote(failed.detail.moved_to).c_str(),
                                base::Quote(failed.detail.source).c_str(),
                                failed.detail.move_back.message().c_str()));
      }
      logLine(base::StrFormat("%s failed repo=%s iso=%s error=%s",
                              relocating ? "update row" : "update flags", repo_c, iso_c,
                              cause.c_str()));
      // Another request deleted the record meanwhile; the file went back.
      if (failed.cause.IsNotFound()) return ctx.JSONError(404, "repo iso record not found");
      return ctx.JSONError(
          500,
          (relocating ? "update repo iso failed: " : "update repo iso record failed: ") + cause);
    case ManualEditError::kReload:
      logLine(base::StrFormat("reload row failed repo=%s iso=%s error=%s", repo_c, iso_c,
                              cause.c_str()));
      return ctx.JSONError(500, "reload repo iso failed: " + cause);
  }
}

void answerRelocated(web::Context& ctx, const EditInput& in,
                     const catalogue::ManualEditResult& done) {
  logLine(base::StrFormat(
      "done repo=%" PRIu64 " iso=%" PRIu64
      " type=%s mode=%s moved=%s source=%s final=%s db=%s abs=%s matchType=%s keyword=%s",
      in.repo.ID, in.record.ID, done.req.TargetType.c_str(), done.req.NameMode.c_str(),
      base::FormatBool(done.moved.moved), base::Quote(done.source).c_str(),
      base::Quote(done.moved.rel_path).c_str(), base::Quote(in.scoped.db_path).c_str(),
      base::Quote(done.moved.abs_path).c_str(), base::Quote(done.dir.matched_type).c_str(),
      base::Quote(done.dir.matched_keyword).c_str()));
  ctx.JSON(200, json::Map({{"message", "manual edit applied"},
                           {"repo_id", in.repo.ID},
                           {"iso_id", in.record.ID},
                           {"auto_normalize", true},
                           {"target_type", done.req.TargetType},
                           {"name_mode", done.req.NameMode},
                           {"target_dir", done.dir.dir},
                           {"os_matched_type", done.dir.matched_type},
                           {"os_matched_keyword", done.dir.matched_keyword},
                           {"moved", done.moved.moved},
                           {"record", json::ToJson(done.record)}}));
}

void answerFlagsOnly(web::Context& ctx, const EditInput& in,
                     const catalogue::ManualEditResult& done) {
  logLine(base::StrFormat("skipped auto relocation repo=%" PRIu64 " iso=%" PRIu64
                          " auto_normalize=%s",
                          in.repo.ID, in.record.ID, base::FormatBool(in.info.AutoNormalize)));
  ctx.JSON(200, json::Map({{"message", "manual edit applied"},
                           {"repo_id", in.repo.ID},
                           {"iso_id", in.record.ID},
                           {"auto_normalize", false},
                           {"auto_relocate", false},
                           {"moved", done.moved.moved},
                           {"relocate_skipped", true},
                           {"record", json::ToJson(done.record)}}));
}

}  // namespace

void ManualEditRepoISO(web::Context& ctx) {
  logRequestStart(ctx, kOp);
  std::optional<EditInput> in = readEditInput(ctx);
  if (!in) return;
  const catalogue::ManualEditResult done = catalogue::ApplyManualEdit(
      in->repo, in->scoped, in->info.AutoNormalize, in->record, std::move(in->req));
  if (done.failure) return answerFailure(ctx, *in, *done.failure);
  if (in->info.AutoNormalize) return answerRelocated(ctx, *in, done);
  answerFlagsOnly(ctx, *in, done);
}

}  // namespace handlers
