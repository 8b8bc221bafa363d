#include "handlers/repoisos_manual_edit.h"

#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <optional>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "handlers/request_helpers.h"
#include "json/json.h"
#include "models/repo_info.h"
#include "models/repoiso.h"
#include "models/repository.h"
#include "models/tag.h"
#include "normalization/os_rule_guess.h"
#include "orm/value.h"
#include "repository/repo_info_meta.h"
#include "repository/repo_path.h"
#include "repository/repo_runtime_db.h"
#include "repository/repoiso_file_ops.h"
#include "repository/trim_space.h"

namespace handlers {
namespace {

constexpr char kOp[] = "ManualEditRepoISO";

std::string asciiLower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  return s;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && asciiLower(std::string(a)) == asciiLower(std::string(b));
}

std::string slashed(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string trimChars(std::string_view s, char c) {
  const size_t b = s.find_first_not_of(c);
  if (b == std::string_view::npos) return std::string();
  return std::string(s.substr(b, s.find_last_not_of(c) - b + 1));
}

std::vector<std::string> splitSlash(const std::string& s) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    const size_t end = s.find('/', start);
    parts.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return parts;
}

struct ClassFlags {
  bool is_os = false;
  bool is_entertainment = false;
};

ClassFlags classFlagsOf(std::string_view target_type) {
  if (target_type == "os") return {true, false};
  if (target_type == "entertainment") return {false, true};
  return {};
}

// The path, name and tag columns of a record whose file now lies at `rel`.
orm::Assignments placementColumns(const std::string& rel) {
  const std::string name = base::Base(rel);
  return {{"path", rel}, {"file_name", name}, {"tags", models::ExtractTagsFromFileName(name)}};
}

// Everything the two branches share: the request's ids, the repository, its
// database and the record with its file.
struct EditInput {
  std::string repo_text;
  std::string iso_text;
  models::Repository repo;
  repository::RepoScopedDB scoped;
  models::RepoInfo info;
  models::RepoISO record;
  manualEditRepoISORequest req;
  std::string source;  // the record's absolute path
  std::string decided_name;
  ClassFlags flags;
};

void logLine(const std::string& line) { base::Log(std::string(kOp) + ": " + line); }

// Steps 2 to 10: every check before anything changes. Answers and gives
// nullopt on failure.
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

  base::StatusOr<models::Repository> repo = loadRepositoryByIDText(in.repo_text);
  if (!repo.ok()) {
    if (repo.status().IsNotFound()) {
      logLine(base::StrFormat("repo not found id=%s", repo_c));
      ctx.JSONError(404, "repo not found");
    } else {
      logLine(base::StrFormat("query repo failed id=%s error=%s", repo_c,
                              repo.status().message().c_str()));
      ctx.JSONError(500, "db query failed: " + repo.status().message());
    }
    return std::nullopt;
  }
  in.repo = std::move(repo).value();

  base::StatusOr<repository::RepoScopedDB> scoped = repository::openRepoScopedDB(in.repo);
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

  base::StatusOr<models::RepoISO> record = loadRepoISOByIDText(repo_db, in.iso_text);
  if (!record.ok()) {
    if (record.status().IsNotFound()) {
      logLine(base::StrFormat("iso record not found repo=%s iso=%s", repo_c, iso_c));
      ctx.JSONError(404, "repo iso record not found");
    } else {
      logLine(base::StrFormat("query iso failed repo=%s iso=%s error=%s", repo_c, iso_c,
                              record.status().message().c_str()));
      ctx.JSONError(500, "query repo iso failed: " + record.status().message());
    }
    return std::nullopt;
  }
  in.record = std::move(record).value();

  if (base::Status decoded = json::DecodeBody(ctx.Body(), &in.req); !decoded.ok()) {
    logLine(base::StrFormat("invalid request repo=%s iso=%s error=%s", repo_c, iso_c,
                            decoded.message().c_str()));
    ctx.JSONError(400, "invalid request");
    return std::nullopt;
  }
  if (base::Status valid = normalizeManualEditRepoISORequest(&in.req); !valid.ok()) {
    ctx.JSONError(400, valid.message());
    return std::nullopt;
  }

  base::StatusOr<std::string> source =
      repository::resolveRepoISOAbsPath(in.scoped.root, in.record.Path);
  if (!source.ok()) {
    ctx.JSONError(400, "invalid source path: " + source.status().message());
    return std::nullopt;
  }
  in.source = std::move(source).value();
  struct stat st;
  if (::stat(in.source.c_str(), &st) != 0) {
    ctx.JSONError(400, "source file not found");
    return std::nullopt;
  }

  base::StatusOr<std::string> decided =
      decideManualEditTargetFileName(in.req.TargetType, in.req.NameMode, in.req.ManualName,
                                     in.record.Path, currentRepoISOName(in.record));
  if (!decided.ok()) {
    ctx.JSONError(400, decided.status().message());
    return std::nullopt;
  }
  in.decided_name = std::move(decided).value();
  in.flags = classFlagsOf(in.req.TargetType);
  return in;
}

// Updates the record with `sets`; when that fails after the file moved, the
// file goes back to where the record still names it. Gives the update's
// failure, or ok.
base::Status updateOrMoveBack(EditInput& in, const orm::Assignments& sets,
                              const repository::RelocatedFile& relocated) {
  base::StatusOr<int64_t> updated = in.scoped.db->Update<models::RepoISO>(in.record.ID, sets);
  if (updated.ok()) return base::Status::Ok();
  if (relocated.moved) {
    base::Status back = repository::moveRepoISOFileWithFallback(relocated.abs_path, in.source);
    if (!back.ok()) {
      logLine(base::StrFormat("move back failed repo=%s iso=%s file=%s source=%s error=%s",
                              in.repo_text.c_str(), in.iso_text.c_str(),
                              base::Quote(relocated.abs_path).c_str(),
                              base::Quote(in.source).c_str(), back.message().c_str()));
    }
  }
  return updated.status();
}

// Reloads the record; answers 500 and gives nullopt on failure.
std::optional<models::RepoISO> reloadOrAnswer(web::Context& ctx, EditInput& in) {
  base::StatusOr<models::RepoISO> reloaded = in.scoped.db->FindByKey<models::RepoISO>(in.record.ID);
  if (reloaded.ok()) return std::move(reloaded).value();
  logLine(base::StrFormat("reload row failed repo=%s iso=%s error=%s", in.repo_text.c_str(),
                          in.iso_text.c_str(), reloaded.status().message().c_str()));
  ctx.JSONError(500, "reload repo iso failed: " + reloaded.status().message());
  return std::nullopt;
}

void applyWithRelocation(web::Context& ctx, EditInput& in) {
  const char* repo_c = in.repo_text.c_str();
  const char* iso_c = in.iso_text.c_str();
  const ManualEditTargetDir dir = decideManualEditTargetDir(in.req.TargetType, in.decided_name);
  base::StatusOr<std::string> target =
      buildManualEditTargetAbs(in.scoped.root, in.record.Path, dir.dir, in.decided_name);
  if (!target.ok()) return ctx.JSONError(400, "invalid target path: " + target.status().message());

  repository::RelocatedFile relocated =
      repository::relocateRepoISOFile(in.source, *target, in.scoped.root);
  if (!relocated.ok()) {
    logLine(base::StrFormat("move failed repo=%s iso=%s source=%s target=%s error=%s", repo_c,
                            iso_c, base::Quote(in.source).c_str(), base::Quote(*target).c_str(),
                            relocated.status.message().c_str()));
    return ctx.JSONError(500, "move file failed: " + relocated.status.message());
  }

  orm::Assignments sets = placementColumns(relocated.rel_path);
  sets.emplace_back("is_os", in.flags.is_os);
  sets.emplace_back("is_entertament", in.flags.is_entertainment);
  if (base::Status updated = updateOrMoveBack(in, sets, relocated); !updated.ok()) {
    logLine(base::StrFormat("update row failed repo=%s iso=%s error=%s", repo_c, iso_c,
                            updated.message().c_str()));
    return ctx.JSONError(500, "update repo iso failed: " + updated.message());
  }
  std::optional<models::RepoISO> reloaded = reloadOrAnswer(ctx, in);
  if (!reloaded) return;

  logLine(base::StrFormat(
      "done repo=%" PRIu64 " iso=%" PRIu64
      " type=%s mode=%s moved=%s source=%s final=%s db=%s abs=%s matchType=%s keyword=%s",
      in.repo.ID, in.record.ID, in.req.TargetType.c_str(), in.req.NameMode.c_str(),
      base::FormatBool(relocated.moved), base::Quote(in.source).c_str(),
      base::Quote(relocated.rel_path).c_str(), base::Quote(in.scoped.db_path).c_str(),
      base::Quote(relocated.abs_path).c_str(), base::Quote(dir.matched_type).c_str(),
      base::Quote(dir.matched_keyword).c_str()));
  ctx.JSON(200, json::Map({{"message", "manual edit applied"},
                           {"repo_id", in.repo.ID},
                           {"iso_id", in.record.ID},
                           {"auto_normalize", true},
                           {"target_type", in.req.TargetType},
                           {"name_mode", in.req.NameMode},
                           {"target_dir", dir.dir},
                           {"os_matched_type", dir.matched_type},
                           {"os_matched_keyword", dir.matched_keyword},
                           {"moved", relocated.moved},
                           {"record", json::ToJson(*reloaded)}}));
}

void applyFlagsOnly(web::Context& ctx, EditInput& in) {
  const char* repo_c = in.repo_text.c_str();
  const char* iso_c = in.iso_text.c_str();
  orm::Assignments sets = {{"is_os", in.flags.is_os},
                           {"is_entertament", in.flags.is_entertainment}};
  repository::RelocatedFile relocated;
  if (in.req.NameMode == "manual") {
    base::StatusOr<std::string> target =
        buildManualEditTargetAbs(in.scoped.root, in.record.Path, "", in.decided_name);
    if (!target.ok()) {
      return ctx.JSONError(400, "invalid rename target path: " + target.status().message());
    }
    relocated = repository::relocateRepoISOFile(in.source, *target, in.scoped.root);
    if (!relocated.ok()) {
      logLine(base::StrFormat("rename failed repo=%s iso=%s source=%s target=%s error=%s", repo_c,
                              iso_c, base::Quote(in.source).c_str(), base::Quote(*target).c_str(),
                              relocated.status.message().c_str()));
      return ctx.JSONError(500, "rename file failed: " + relocated.status.message());
    }
    for (auto& column : placementColumns(relocated.rel_path)) sets.push_back(std::move(column));
  }
  if (base::Status updated = updateOrMoveBack(in, sets, relocated); !updated.ok()) {
    logLine(base::StrFormat("update flags failed repo=%s iso=%s error=%s", repo_c, iso_c,
                            updated.message().c_str()));
    return ctx.JSONError(500, "update repo iso record failed: " + updated.message());
  }
  std::optional<models::RepoISO> reloaded = reloadOrAnswer(ctx, in);
  if (!reloaded) return;

  logLine(base::StrFormat("skipped auto relocation repo=%" PRIu64 " iso=%" PRIu64
                          " auto_normalize=%s",
                          in.repo.ID, in.record.ID, base::FormatBool(in.info.AutoNormalize)));
  ctx.JSON(200, json::Map({{"message", "manual edit applied"},
                           {"repo_id", in.repo.ID},
                           {"iso_id", in.record.ID},
                           {"auto_normalize", false},
                           {"auto_relocate", false},
                           {"moved", relocated.moved},
                           {"relocate_skipped", true},
                           {"record", json::ToJson(*reloaded)}}));
}

}  // namespace

void ManualEditRepoISO(web::Context& ctx) {
  logLine(base::StrFormat("start method=%s path=%s remote=%s", ctx.Method().c_str(),
                          ctx.Path().c_str(), ctx.ClientIP().c_str()));
  std::optional<EditInput> in = readEditInput(ctx);
  if (!in) return;
  if (in->info.AutoNormalize) return applyWithRelocation(ctx, *in);
  applyFlagsOnly(ctx, *in);
}

base::Status normalizeManualEditRepoISORequest(manualEditRepoISORequest* req) {
  req->TargetType = asciiLower(repository::trimSpace(req->TargetType));
  req->NameMode = asciiLower(repository::trimSpace(req->NameMode));
  req->ManualName = repository::trimSpace(req->ManualName);
  const std::string& type = req->TargetType;
  if (type != "os" && type != "entertainment" && type != "others") {
    return base::InvalidError("target_type must be os, entertainment or others");
  }
  if (req->NameMode.empty()) req->NameMode = "auto";
  if (req->NameMode != "auto" && req->NameMode != "manual") {
    return base::InvalidError("name_mode must be auto or manual");
  }
  if (req->NameMode == "manual") {
    if (req->ManualName.empty()) {
      return base::InvalidError("manual_name required when name_mode is manual");
    }
    const std::string name = sanitizeInputFileName(req->ManualName);
    const size_t dot = name.rfind('.');
    const std::string_view ext =
        dot == std::string::npos ? std::string_view() : std::string_view(name).substr(dot);
    if (!equalsIgnoreCase(ext, ".iso")) return base::InvalidError("manual_name must end with .iso");
  }
  return base::Status::Ok();
}

base::StatusOr<std::string> decideManualEditTargetFileName(std::string_view target_type,
                                                           std::string_view name_mode,
                                                           std::string_view manual_name,
                                                           std::string_view current_rel_path,
                                                           std::string_view current_name) {
  const std::string current = sanitizeInputFileName(current_name);
  if (current.empty()) return base::InvalidError("current file name is empty");
  if (name_mode == "manual") return sanitizeInputFileName(manual_name);
  if (target_type == "entertainment") {
    const std::string prefix = entertainmentPathPrefixForAuto(current_rel_path);
    if (!prefix.empty()) return prefix + "_" + current;
  }
  return current;
}

ManualEditTargetDir decideManualEditTargetDir(std::string_view target_type, std::string_view name) {
  if (target_type == "entertainment") return {"Entertainment", "", ""};
  if (target_type == "os") {
    std::optional<normalization::OSRuleMatch> match = normalization::GuessOSRuleByFileName(name);
    if (match) return {match->TargetDir, match->TypeName, match->Keyword};
    return {"OS", "", ""};
  }
  return {};
}

base::StatusOr<std::string> buildManualEditTargetAbs(std::string_view root,
                                                     std::string_view current_rel_path,
                                                     std::string_view folder,
                                                     std::string_view name) {
  const std::string file = sanitizeInputFileName(name);
  if (file.empty()) return base::InvalidError("target file name is invalid");
  std::string target;
  if (!repository::trimSpace(folder).empty()) {
    target = base::Join({root, folder, file});
  } else {
    std::string current_dir = base::Dir(trimChars(slashed(current_rel_path), '/'));
    if (current_dir == ".") current_dir.clear();
    target = base::Join({root, current_dir, file});
  }
  if (!repository::isPathWithinRoot(root, target)) {
    return base::InvalidError("target path out of repo root");
  }
  return target;
}

std::string entertainmentPathPrefixForAuto(std::string_view current_rel_path) {
  const std::string rel = trimChars(slashed(current_rel_path), '/');
  if (rel.empty()) return std::string();
  std::vector<std::string> parts = splitSlash(rel);
  if (parts.size() < 2) return std::string();
  parts.pop_back();
  if (equalsIgnoreCase(parts.front(), "entertainment")) parts.erase(parts.begin());
  if (parts.empty()) return std::string();
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) joined += "_";
    joined += parts[i];
  }
  std::replace(joined.begin(), joined.end(), ' ', '_');
  return trimChars(joined, '_');
}

std::string sanitizeInputFileName(std::string_view name) {
  const std::string cleaned = repository::trimSpace(slashed(name));
  if (cleaned.empty()) return std::string();
  const std::string base = base::Base(cleaned);
  // "/" is what is left of a name made of slashes only: no file name.
  if (base == "." || base == ".." || base == "/") return std::string();
  return base;
}

}  // namespace handlers
