/*
 * Reads a repository's metadata row and, when binding, normalizes the requested rule book name and
 * version, validates the book file they name, and writes both into the row's flags. readInfo is
 * shared by reading and binding. BindRuleBook keeps the database that readInfo opened, so the flag
 * update runs on that same handle. Each failing step returns the result so far, with that step as
 * its failure.
 */
#include "catalogue/rulebook_binding.h"

#include <nlohmann/json.hpp>
#include <utility>

#include "normalization/rulebook/text.h"
#include "normalization/rulebook_binding.h"
#include "normalization/rulebook_engine_cache.h"
#include "normalization/rulebook_search_path.h"
#include "normalization/rulebook_spec.h"
#include "normalization/rulebook_status.h"
#include "repository/repo_info_flags.h"
#include "repository/repo_info_meta.h"
#include "repository/repo_runtime_db.h"

namespace catalogue {
namespace {

// The metadata row of `repo` opened as `repo_db`, into `out`.
RuleBookBinding readInfo(repository::Registry& registry, const models::Repository& repo,
                         repository::RepoDatabase* repo_db) {
  RuleBookBinding out;
  base::StatusOr<repository::RepoDatabase> opened = repository::openRepoScopedDB(registry, repo);
  // On failure *repo_db is left as the caller passed it, so callers check out.failure before
  // touching it.
  if (!opened.ok()) return base::stoppedAt(std::move(out), BindingStep::kOpenDB, opened.status());
  *repo_db = std::move(opened).value();
  base::StatusOr<models::RepoInfo> info =
      repository::EnsureRepoInfoFromRepository(*repo_db->db, repo);
  if (!info.ok()) return base::stoppedAt(std::move(out), BindingStep::kRepoInfo, info.status());
  out.info = std::move(info).value();
  return out;
}

}  // namespace

base::StatusOr<BindingInput> normalizeBindingInput(std::string_view name,
                                                   std::string_view version) {
  BindingInput out;
  out.name = rulebook::LowerTrim(name);
  // A name that is empty after trimming selects the noop book; for example "  " becomes
  // normalization::kNoopBookName, and the safety check then runs on that default.
  if (out.name.empty()) out.name = normalization::kNoopBookName;
  if (!normalization::IsSafeBookName(out.name)) {
    return base::InvalidError("invalid rulebook_name");
  }
  out.version = rulebook::LowerTrim(version);
  if (out.version.empty()) out.version = normalization::kDefaultBookVersion;
  if (!normalization::IsBookVersion(out.version)) {
    return base::InvalidError("invalid rulebook_version");
  }
  return out;
}

RuleBookBinding ReadRuleBookBinding(repository::Registry& registry,
                                    const models::Repository& repo) {
  repository::RepoDatabase repo_db;
  // The database is needed only inside readInfo here and is dropped when this returns.
  return readInfo(registry, repo, &repo_db);
}

RuleBookBinding BindRuleBook(repository::Registry& registry, const models::Repository& repo,
                             const std::optional<BindingInput>& requested) {
  using Step = BindingStep;
  repository::RepoDatabase repo_db;
  RuleBookBinding out = readInfo(registry, repo, &repo_db);
  // The body is judged only after the metadata row is read, so a database failure is reported
  // ahead of kInvalidBody.
  if (out.failure) return out;
  if (!requested) return base::stoppedAt(std::move(out), Step::kInvalidBody);
  base::StatusOr<BindingInput> input = normalizeBindingInput(requested->name, requested->version);
  if (!input.ok()) return base::stoppedAt(std::move(out), Step::kInvalidInput, input.status());
  out.input = std::move(input).value();

  base::StatusOr<rulebook::RuleBook> book =
      normalization::ValidateRuleBookSpec(out.input.name, out.input.version, &out.book_path);
  if (!book.ok()) return base::stoppedAt(std::move(out), Step::kBookInvalid, book.status());
  out.book_name = book->Name;
  out.rule_count = static_cast<int64_t>(book->Rules.size());

  base::StatusOr<std::string> flags = repository::UpdateRepoInfoFlags(
      *repo_db.db, out.info.ID,
      nlohmann::json{{normalization::kFlagRuleBookName, out.input.name},
                     {normalization::kFlagRuleBookVersion, out.input.version}});
  if (!flags.ok()) return base::stoppedAt(std::move(out), Step::kUpdateFlags, flags.status());
  out.flags_json = std::move(flags).value();
  // Cached engines are dropped only after the flags are stored; a failed update leaves them in
  // place.
  normalization::InvalidateRuleBookEngineCache();
  return out;
}

}  // namespace catalogue
